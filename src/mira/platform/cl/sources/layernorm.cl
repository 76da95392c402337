// #include "common.h"
// #include "norm_common.h"

// Layer normalisation of the rows of the (R, N) input: y = ((x - mean) * rstd) * weight + bias,
// rstd = 1 / sqrt(var + EPS) with the biased variance taken from deviations (norm_common.h), in
// COMPUTE_TYPE; one work-group of BLOCK_SIZE items per row. A row is a head of `leftover`
// elements and `mult_of_vector_size` vectors; with USE_SHARE_MEMORY it is kept in local memory
// between the passes. SAVE_MEAN and SAVE_RSTD
// store the row's statistics; USE_SCALE and USE_BIAS read the weight and bias of N elements.

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif
#ifndef EPS
#error "Missing EPS"
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARG __local FVEC *data_local,
#else
#define SHARE_ARG
#endif
#ifdef USE_SCALE
#define SCALE_ARG DECL_TENSOR2D(src1),
#define SCALE_AT(ptr, i) LOAD_F(DTYPE_SCALE, ptr, i)
#else
#define SCALE_ARG
#define SCALE_AT(ptr, i) ((COMPUTE_TYPE)1)
#endif
#ifdef USE_BIAS
#define BIAS_ARG DECL_TENSOR2D(src2),
#define BIAS_AT(ptr, i) LOAD_F(DTYPE_BIAS, ptr, i)
#else
#define BIAS_ARG
#define BIAS_AT(ptr, i) ((COMPUTE_TYPE)0)
#endif
#ifdef SAVE_MEAN
#define MEAN_ARG DECL_TENSOR1D(mean),
#else
#define MEAN_ARG
#endif
#ifdef SAVE_RSTD
#define RSTD_ARG DECL_TENSOR1D(rstd),
#else
#define RSTD_ARG
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void layernorm(
    SHARE_ARG DECL_TENSOR2D(src0), SCALE_ARG BIAS_ARG MEAN_ARG RSTD_ARG DECL_TENSOR2D(dst),
    int mult_of_vector_size, float inv_normalized_size, int leftover) {
  __local FVEC sum_local[BLOCK_SIZE];
  __local FVEC sum_sq_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int row = get_global_id(1);
  __global uchar* src_row = src0_ptr + row * src0_stride_y;
  __global uchar* dst_row = dst_ptr + row * dst_stride_y;
  __global DTYPE* src_main = (__global DTYPE*)src_row + leftover;
  __global DTYPE* dst_main = (__global DTYPE*)dst_row + leftover;
#ifdef USE_SCALE
  __global uchar* weight = src1_ptr;
  __global DTYPE_SCALE* weight_main = (__global DTYPE_SCALE*)src1_ptr + leftover;
#endif
#ifdef USE_BIAS
  __global uchar* bias = src2_ptr;
  __global DTYPE_BIAS* bias_main = (__global DTYPE_BIAS*)src2_ptr + leftover;
#endif
#ifdef USE_SHARE_MEMORY
#define ROW_AT(i) data_local[i]
#define CACHE data_local
#else
#define ROW_AT(i) LOAD_F(DTYPE, src_main, i)
#define CACHE 0
#endif

  const int row_elements = ROW_ELEMENTS(leftover, mult_of_vector_size);
  COMPUTE_TYPE shift, var, scale, rstd_value, factor_value;
  const COMPUTE_TYPE offset = set_statistics(
      src_row, 0, 1, mult_of_vector_size, leftover, CACHE, lid, (COMPUTE_TYPE)row_elements,
      INV_COUNT(row_elements, inv_normalized_size), sum_local, sum_sq_local, EPS, &shift, &var,
      &scale, &rstd_value, &factor_value);
  // Equal values with eps 0 have an infinite rstd and factor: their deviations of 0 normalise to
  // NaN, as 0 / 0, whether or not the row was scaled.
  if (lid == 0) {
#ifdef SAVE_MEAN
    STORE_ONE_F(MEAN_DTYPE, (shift + offset) / scale, mean_ptr, row);
#endif
#ifdef SAVE_RSTD
    STORE_ONE_F(RSTD_DTYPE, rstd_value, rstd_ptr, row);
#endif
  }

  if (lid == 0 && leftover != 0) {
    FVEC xhat = SET_CENTRED(LOAD_F(DTYPE, src_row, 0), shift, offset, scale) * factor_value;
    FVEC y = fma(xhat, (FVEC)SCALE_AT(weight, 0), (FVEC)BIAS_AT(bias, 0));
    STORE_HEAD_F(DTYPE, y, dst_row, leftover);
  }
  for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
    // Normalised first, then weighted: a large weight times rstd alone would overflow. The bias
    // is added fused, as the host library does: a weighted value past the range alone still
    // meets an infinite bias as a finite one.
    FVEC xhat = SET_CENTRED(ROW_AT(i), shift, offset, scale) * factor_value;
    FVEC y = fma(xhat, (FVEC)SCALE_AT(weight_main, i), (FVEC)BIAS_AT(bias_main, i));
    STORE_F(DTYPE, y, dst_main, i);
  }
}
