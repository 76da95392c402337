// #include "common.h"
// #include "norm_common.h"

// RMS normalisation of the rows of the (R, N) input: y = x * weight / sqrt(mean(x^2) + eps), in
// float; one work-group of BLOCK_SIZE items per row, the row a head of `leftover` elements
// and `mult_of_vector_size` vectors, kept in local memory between the passes with
// USE_SHARE_MEMORY. USE_SCALE reads the weight of N elements.

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARG __local FVEC *__share_data,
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

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void rmsnorm(
    SHARE_ARG DECL_TENSOR2D(src0), SCALE_ARG DECL_TENSOR2D(dst), float eps,
    float inv_normalized_size, int mult_of_vector_size, int leftover) {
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

  const COMPUTE_TYPE inv_n =
      INV_COUNT(ROW_ELEMENTS(leftover, mult_of_vector_size), inv_normalized_size);
  COMPUTE_TYPE scale = (COMPUTE_TYPE)1;
  COMPUTE_TYPE mean_sq;
  // A second round only for finite rows whose squares overflow (norm_common.h).
  for (int sweep = 0;; ++sweep) {
    FVEC q = (COMPUTE_TYPE)0;
    if (lid == 0 && leftover != 0) {
      FVEC head = LOAD_F(DTYPE, src_row, 0) * scale;
      VEC_LANE0(q) = head_sum(head * head, leftover);
    }
    for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
      if (sweep == 0) __share_data[i] = LOAD_F(DTYPE, src_main, i);
      FVEC x = __share_data[i] * scale;
#else
      FVEC x = LOAD_F(DTYPE, src_main, i) * scale;
#endif
      q += x * x;
    }
    mean_sq = reduce_sum(sum_sq_local, q, lid) * inv_n;
    if (sweep > 0 || isfinite(mean_sq)) break;

    FVEC largest = (COMPUTE_TYPE)0;
    if (lid == 0) largest = MAGNITUDE(LOAD_F(DTYPE, src_row, 0));
    for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
      largest = fmax(largest, MAGNITUDE(__share_data[i]));
#else
      largest = fmax(largest, MAGNITUDE(LOAD_F(DTYPE, src_main, i)));
#endif
    }
    scale = statistics_scale(reduce_max(sum_sq_local, largest, lid));
    if (scale == (COMPUTE_TYPE)1) break;
  }
  const COMPUTE_TYPE factor = scaled_rstd(mean_sq, scale, eps);

  if (lid == 0 && leftover != 0) {
    STORE_HEAD_F(DTYPE, LOAD_F(DTYPE, src_row, 0) * (factor * SCALE_AT(weight, 0)), dst_row,
                 leftover);
  }
  for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
    FVEC x = __share_data[i];
#else
    FVEC x = LOAD_F(DTYPE, src_main, i);
#endif
    STORE_F(DTYPE, x * (factor * SCALE_AT(weight_main, i)), dst_main, i);
  }
}
