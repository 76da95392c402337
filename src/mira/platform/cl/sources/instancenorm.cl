// #include "common.h"
// #include "norm_common.h"

// Instance normalisation: one work-group of BLOCK_SIZE items per (channel c, sample n) slice of
// the (N, K, S) view, each slice a head of `leftover` elements and `mult_of_vector_size`
// vectors: y = (x - mean) / sqrt(var + eps) * weight[c] + bias[c] in COMPUTE_TYPE, with the
// biased variance taken from deviations (norm_common.h). With USE_SHARE_MEMORY the slice is kept
// in local memory between the passes.

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARG __local FVEC *data_local,
#else
#define SHARE_ARG
#endif
#ifdef USE_SCALE
#define SCALE_ARG DECL_TENSOR1D(src1),
#define SCALE_OF(c) LOAD_ONE_F(DTYPE_SCALE, src1_ptr, c)
#else
#define SCALE_ARG
#define SCALE_OF(c) ((COMPUTE_TYPE)1)
#endif
#ifdef USE_BIAS
#define BIAS_ARG DECL_TENSOR1D(src2),
#define BIAS_OF(c) LOAD_ONE_F(DTYPE_BIAS, src2_ptr, c)
#else
#define BIAS_ARG
#define BIAS_OF(c) ((COMPUTE_TYPE)0)
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void instance_norm(
    SHARE_ARG DECL_TENSOR3D(src0), SCALE_ARG BIAS_ARG DECL_TENSOR3D(dst),
    float inv_normalized_size, uint mult_of_vector_size, float eps, int leftover) {
  __local FVEC sum_local[BLOCK_SIZE];
  __local FVEC sum_sq_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int c = get_global_id(1);
  const int count = (int)mult_of_vector_size;
  __global uchar* src_row = src0_ptr + c * src0_stride_y;
  __global uchar* dst_row = dst_ptr + c * dst_stride_y;
#ifndef BATCH_COUNT_ONE
  src_row += get_global_id(2) * src0_stride_z;
  dst_row += get_global_id(2) * dst_stride_z;
#endif
  __global DTYPE* src_main = (__global DTYPE*)src_row + leftover;
  __global DTYPE* dst_main = (__global DTYPE*)dst_row + leftover;

#ifdef USE_SHARE_MEMORY
#define ROW_AT(i) data_local[i]
#define CACHE data_local
#else
#define ROW_AT(i) LOAD_F(DTYPE, src_main, i)
#define CACHE 0
#endif

  const int slice_elements = ROW_ELEMENTS(leftover, count);
  COMPUTE_TYPE shift, var, scale, set_rstd, set_factor;
  const COMPUTE_TYPE offset =
      set_statistics(src_row, 0, 1, count, leftover, CACHE, lid, (COMPUTE_TYPE)slice_elements,
                     INV_COUNT(slice_elements, inv_normalized_size), sum_local, sum_sq_local, eps,
                     &shift, &var, &scale, &set_rstd, &set_factor);
  // Equal values with eps 0 normalise to 0, as in batch normalisation.
  const bool zero = var == (COMPUTE_TYPE)0 && eps == 0.0f;
  const COMPUTE_TYPE rstd = zero ? (COMPUTE_TYPE)0 : set_rstd;
  const COMPUTE_TYPE factor = (zero ? (COMPUTE_TYPE)0 : set_factor) * SCALE_OF(c);
  const COMPUTE_TYPE bias = BIAS_OF(c);

  if (lid == 0 && leftover != 0) {
    const FVEC head = LOAD_F(DTYPE, src_row, 0);
    STORE_HEAD_F(DTYPE, SET_CENTRED(head, shift, offset, scale) * factor + bias, dst_row,
                 leftover);
  }
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    STORE_F(DTYPE, SET_CENTRED(ROW_AT(i), shift, offset, scale) * factor + bias, dst_main, i);
  }
}
