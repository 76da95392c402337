// #include "common.h"
// #include "norm_common.h"

// Batch normalisation in training: one work-group of BLOCK_SIZE items per channel c of the
// [N, C, S] view. The channel's N rows (each a head of `leftover` elements and
// `mult_of_vector_size_x` vectors) give the batch mean and biased variance, the latter taken from
// deviations (norm_common.h); every element becomes ((x - mean) * rstd) * weight[c] + bias[c].
// Item 0 stores the batch mean, rstd and the running statistics updated with `momentum` (the
// variance unbiased by `coef_var`). With USE_SHARE_MEMORY the whole channel is kept in local
// memory between the passes. Values are COMPUTE_TYPE; a double program takes eps and momentum
// from EXACT_EPS and EXACT_MOMENTUM and derives 1/n and n/(n-1) itself, so that none is rounded
// to float.

#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif
#ifndef DTYPE_IN
#error "Missing DTYPE_IN"
#endif
#ifndef DTYPE_MEAN
#error "Missing DTYPE_MEAN"
#endif
#ifndef DTYPE_VAR
#error "Missing DTYPE_VAR"
#endif
#ifndef DTYPE_WEIGHT
#error "Missing DTYPE_WEIGHT"
#endif
#ifndef DTYPE_BIAS
#error "Missing DTYPE_BIAS"
#endif
#ifndef DTYPE_SAVE_MEAN
#error "Missing DTYPE_SAVE_MEAN"
#endif
#ifndef DTYPE_SAVE_RSTD
#error "Missing DTYPE_SAVE_RSTD"
#endif
#ifndef DTYPE_NEW_MEAN
#error "Missing DTYPE_NEW_MEAN"
#endif
#ifndef DTYPE_NEW_VAR
#error "Missing DTYPE_NEW_VAR"
#endif
#ifndef DTYPE_OUT
#error "Missing DTYPE_OUT"
#endif

#ifdef EXACT_EPS
#define EPS_VALUE EXACT_EPS
#else
#define EPS_VALUE eps
#endif
#ifdef EXACT_MOMENTUM
#define MOMENTUM_VALUE EXACT_MOMENTUM
#else
#define MOMENTUM_VALUE momentum
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARG __local FVEC *__share_data,
#else
#define SHARE_ARG
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void BatchNormTrain(
    SHARE_ARG DECL_TENSOR3D(src), DECL_TENSOR1D(mean), DECL_TENSOR1D(var), DECL_TENSOR1D(weight),
    DECL_TENSOR1D(bias), DECL_TENSOR3D(dst), DECL_TENSOR1D(save_mean), DECL_TENSOR1D(save_rstd),
    DECL_TENSOR1D(new_mean), DECL_TENSOR1D(new_var), int mult_of_vector_size_x, int channel,
    float rcp, float coef_var, float momentum, float eps, int leftover) {
  __local FVEC sum_local[BLOCK_SIZE];
  __local FVEC sqrt_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int c = get_global_id(1);
  const int count = mult_of_vector_size_x;

#ifdef USE_SHARE_MEMORY
#define ROW_AT(k, j) __share_data[(j) * count + (k)]
#define CACHE __share_data
#else
#define ROW_AT(k, j) LOAD_F(DTYPE_IN, src_main, k)
#define CACHE 0
#endif

  const COMPUTE_TYPE n = (COMPUTE_TYPE)(channel * ROW_ELEMENTS(leftover, count));
  const COMPUTE_TYPE inv_n = INV_COUNT(n, rcp);
  COMPUTE_TYPE shift, biased_var, scale, set_rstd, set_factor;
  const COMPUTE_TYPE offset =
      set_statistics(src_ptr + c * src_stride_y, src_stride_z, channel, count, leftover, CACHE,
                     lid, n,
                     inv_n, sum_local, sqrt_local, EPS_VALUE, &shift, &biased_var, &scale,
                     &set_rstd, &set_factor);
  // Equal values with eps 0 normalise to 0 (rstd 0 rather than an infinity), as the framework.
  COMPUTE_TYPE factor = (COMPUTE_TYPE)0;
  COMPUTE_TYPE rstd = (COMPUTE_TYPE)0;
  if (biased_var != (COMPUTE_TYPE)0 || EPS_VALUE != 0) {
    rstd = set_rstd;
    factor = set_factor;
  }
  const COMPUTE_TYPE w = LOAD_ONE_F(DTYPE_WEIGHT, weight_ptr, c);
  const COMPUTE_TYPE b = LOAD_ONE_F(DTYPE_BIAS, bias_ptr, c);
  const COMPUTE_TYPE m = MOMENTUM_VALUE;

  for (int j = 0; j < channel; ++j) {
    __global uchar* src_row = src_ptr + c * src_stride_y + j * src_stride_z;
    __global uchar* dst_row = dst_ptr + c * dst_stride_y + j * dst_stride_z;
    __global DTYPE_IN* src_main = (__global DTYPE_IN*)src_row + leftover;
    __global DTYPE_OUT* dst_main = (__global DTYPE_OUT*)dst_row + leftover;
    if (lid == 0 && leftover != 0) {
      const FVEC head = LOAD_F(DTYPE_IN, src_row, 0);
      STORE_HEAD_F(DTYPE_OUT, (SET_CENTRED(head, shift, offset, scale) * factor) * w + b,
                   dst_row, leftover);
    }
    for (int k = lid; k < count; k += BLOCK_SIZE) {
      STORE_F(DTYPE_OUT, (SET_CENTRED(ROW_AT(k, j), shift, offset, scale) * factor) * w + b,
              dst_main, k);
    }
  }

  if (lid == 0) {
    // An infinity among the values is the mean (the deviations from it are NaN).
    const COMPUTE_TYPE batch_mean = (isnan(offset) ? shift : shift + offset) / scale;
    const COMPUTE_TYPE unbias =
        sizeof(COMPUTE_TYPE) == sizeof(float) ? (COMPUTE_TYPE)coef_var : n / (n - (COMPUTE_TYPE)1);
    STORE_ONE_F(DTYPE_SAVE_MEAN, batch_mean, save_mean_ptr, c);
    STORE_ONE_F(DTYPE_SAVE_RSTD, rstd, save_rstd_ptr, c);
    STORE_ONE_F(DTYPE_NEW_MEAN,
                m * batch_mean + ((COMPUTE_TYPE)1 - m) * LOAD_ONE_F(DTYPE_MEAN, mean_ptr, c),
                new_mean_ptr, c);
    // The momentum first: a momentum of 0 keeps the running variance even where the batch's
    // lies beyond the compute type.
    STORE_ONE_F(DTYPE_NEW_VAR,
                m * unbias * biased_var / scale / scale +
                    ((COMPUTE_TYPE)1 - m) * LOAD_ONE_F(DTYPE_VAR, var_ptr, c),
                new_var_ptr, c);
  }
}
