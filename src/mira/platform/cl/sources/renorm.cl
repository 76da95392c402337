// #include "common.h"
// #include "norm_common.h"

// Renorm: every sub-tensor j (the elements whose coordinate along the normalised dimension is j)
// whose p-norm exceeds `max_norm` is scaled by max_norm / norm; the others are copied, in float.
//   ENABLE_AXIS_X: renorm_x, one item per sub-tensor (column j of the (outer, D) view).
//   otherwise:     renorm, one work-group of BLOCK_SIZE items per sub-tensor j of the
//                  (outer, D, inner) view, which is kept in local memory with USE_SHARE_MEMORY.
// Every sub-tensor is read whole before any of it is written, so input and output may be one.

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif

#if defined(NORM_ONE)
#define TERM(v) fabs(v)
#define NORM(sum) (sum)
#elif defined(NORM_TWO)
#define TERM(v) ((v) * (v))
#define NORM(sum) sqrt(sum)
#else
#define TERM(v) exp2(p * log2(fabs(v)))
#define NORM(sum) exp2(inv_p * log2(fabs(sum)))
#endif

// The factor of a sub-tensor whose terms add up to `sum`.
inline float renorm_factor(float sum, float p, float inv_p, float max_norm) {
  const float norm = NORM(sum);
  return norm > max_norm ? max_norm / norm : 1.0f;
}

#ifdef USE_SHARE_MEMORY
#define SHARE_ARG __local float *__share_data,
#else
#define SHARE_ARG
#endif

#ifdef ENABLE_AXIS_X
__kernel void renorm_x(SHARE_ARG DECL_TENSOR2D(src), DECL_TENSOR2D(dst), float p, float inv_p,
                       float max_norm, int inner_size, int reduction_size, int items) {
  const int j = get_global_id(0);
  if (j >= items) return;
  __global uchar* src_col = src_ptr + j * src_stride_x;
  __global uchar* dst_col = dst_ptr + j * dst_stride_x;
  float sum = 0.0f;
  for (int y = 0; y < reduction_size; ++y) {
    sum += TERM(LOAD_ONE_F(DTYPE, src_col + y * src_stride_y, 0));
  }
  const float factor = renorm_factor(sum, p, inv_p, max_norm);
  for (int y = 0; y < reduction_size; ++y) {
    STORE_ONE_F(DTYPE, LOAD_ONE_F(DTYPE, src_col + y * src_stride_y, 0) * factor,
                dst_col + y * dst_stride_y, 0);
  }
}
#else
// Byte offset of element i of sub-tensor j in a (outer, D, inner) view.
#ifdef OUTER_SIZE_ONE
#define ELEMENT_OFFSET(view, j, i) ((j) * view##_stride_y + (i) * view##_stride_x)
#else
#define ELEMENT_OFFSET(view, j, i)                                              \
  ((j) * view##_stride_y + ((i) / inner_size) * view##_stride_z + \
   ((i) % inner_size) * view##_stride_x)
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void renorm(
    SHARE_ARG DECL_TENSOR3D(src), DECL_TENSOR3D(dst), float p, float inv_p, float max_norm,
    int inner_size, int reduction_size) {
  __local float __share_sum[BLOCK_SIZE];
  const int lx = get_local_id(0);
  const int j = get_global_id(1);
  float partial = 0.0f;
  for (int i = lx; i < reduction_size; i += BLOCK_SIZE) {
    const float v = LOAD_ONE_F(DTYPE, src_ptr + ELEMENT_OFFSET(src, j, i), 0);
#ifdef USE_SHARE_MEMORY
    __share_data[i] = v;
#endif
    partial += TERM(v);
  }
  const float factor =
      renorm_factor(reduce_sum_scalar(__share_sum, partial, lx), p, inv_p, max_norm);
  for (int i = lx; i < reduction_size; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
    const float v = __share_data[i];
#else
    const float v = LOAD_ONE_F(DTYPE, src_ptr + ELEMENT_OFFSET(src, j, i), 0);
#endif
    STORE_ONE_F(DTYPE, v * factor, dst_ptr + ELEMENT_OFFSET(dst, j, i), 0);
  }
}
#endif
