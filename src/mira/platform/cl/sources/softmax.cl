// #include "common.h"
// #include "norm_common.h"
// (log-softmax: "logsoftmax.cl" before this file defines LOG_SOFTMAX)

// Softmax, exp(x - max) / sum exp(x - max), or log-softmax, (x - max) - log sum exp(x - max),
// along one axis, computed in COMPUTE_TYPE.
//   row kernel:     one work-group of BLOCK_SIZE items per row of the (1, outer, A) view; the
//                   row is a head of `leftover` elements and `mult_of_vector_size` vectors.
//                   With USE_SHARE_MEMORY the row is kept in local memory in the compute type.
//   online kernel:  softmax rows without a head: maximum and sum in one pass.
//   general kernel: one item per VEC_SIZE inner positions of one outer index of the
//                   (outer, A, inner) view, each lane an independent softmax.

#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif
#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif

#ifdef LOG_SOFTMAX
#define ROW_KERNEL logsoftmax_x
#define GENERAL_KERNEL logsoftmax
#define M_TYPE int
// The result from the shifted input d = x - max, with `s` the row's sum (log taken once).
#define RESULT(d, s) ((d) - (s))
#define FINISH_SUM(s) log(s)
#else
#define ROW_KERNEL softmax_x
#define GENERAL_KERNEL softmax
#define M_TYPE uint
#define RESULT(d, s) (exp(d) * (s))
#define FINISH_SUM(s) ((COMPUTE_TYPE)1 / (s))
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARG __local FVEC *__share_data,
#else
#define SHARE_ARG
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void ROW_KERNEL(
    SHARE_ARG DECL_TENSOR3D(src), DECL_TENSOR3D(dst), M_TYPE mult_of_vector_size, int leftover) {
  __local FVEC max_local[BLOCK_SIZE];
  __local FVEC sum_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int count = (int)mult_of_vector_size;
  __global uchar* src_row = src_ptr + get_global_id(1) * src_stride_y;
  __global uchar* dst_row = dst_ptr + get_global_id(1) * dst_stride_y;
  __global DTYPE* src_main = (__global DTYPE*)src_row + leftover;
  __global OUT_DTYPE* dst_main = (__global OUT_DTYPE*)dst_row + leftover;

  FVEC m = LOAD_F(DTYPE, src_row, 0);
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    FVEC v = LOAD_F(DTYPE, src_main, i);
#ifdef USE_SHARE_MEMORY
    __share_data[i] = v;
#endif
    m = m > v ? m : v;
  }
  const COMPUTE_TYPE row_max = reduce_max(max_local, m, lid);

  FVEC s = (COMPUTE_TYPE)0;
  if (lid == 0 && leftover != 0) {
    VEC_LANE0(s) = head_sum(exp(LOAD_F(DTYPE, src_row, 0) - row_max), leftover);
  }
  for (int i = lid; i < count; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
    FVEC v = __share_data[i];
#else
    FVEC v = LOAD_F(DTYPE, src_main, i);
#endif
    s += exp(v - row_max);
  }
  const COMPUTE_TYPE total = FINISH_SUM(reduce_sum(sum_local, s, lid));

  if (lid == 0 && leftover != 0) {
    FVEC d = LOAD_F(DTYPE, src_row, 0) - row_max;
    STORE_HEAD_F(OUT_DTYPE, RESULT(d, total), dst_row, leftover);
  }
  for (int i = lid; i < count; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
    FVEC v = __share_data[i];
#else
    FVEC v = LOAD_F(DTYPE, src_main, i);
#endif
    STORE_F(OUT_DTYPE, RESULT(v - row_max, total), dst_main, i);
  }
}

#ifndef LOG_SOFTMAX
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void softmax_x_online(
    SHARE_ARG DECL_TENSOR3D(src), DECL_TENSOR3D(dst), uint mult_of_vector_size, int leftover) {
  __local FVEC max_local[BLOCK_SIZE];
  __local FVEC sum_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int count = (int)mult_of_vector_size;
  __global uchar* src_row = src_ptr + get_global_id(1) * src_stride_y;
  __global uchar* dst_row = dst_ptr + get_global_id(1) * dst_stride_y;

  FVEC m = COMPUTE_LOWEST;
  FVEC s = (COMPUTE_TYPE)0;
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    FVEC v = LOAD_F(DTYPE, src_row, i);
#ifdef USE_SHARE_MEMORY
    __share_data[i] = v;
#endif
    FVEC previous = m;
    m = m > v ? m : v;
    s = s * exp(previous - m) + exp(v - m);
  }
  const COMPUTE_TYPE row_max = reduce_max(max_local, m, lid);
  const COMPUTE_TYPE mult = (COMPUTE_TYPE)1 / reduce_sum(sum_local, s * exp(m - row_max), lid);
  for (int i = lid; i < count; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
    FVEC v = __share_data[i];
#else
    FVEC v = LOAD_F(DTYPE, src_row, i);
#endif
    STORE_F(OUT_DTYPE, exp(v - row_max) * mult, dst_row, i);
  }
}
#endif

__kernel void GENERAL_KERNEL(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int axis_size, int leftover,
                             int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const int first = VEC_FIRST(x, leftover);
  __global uchar* src_col = src_ptr + first * (int)sizeof(DTYPE);
  __global uchar* dst_col = dst_ptr + first * (int)sizeof(OUT_DTYPE);
#ifndef IS_2D_TENSOR
  src_col += get_global_id(2) * src_stride_z;
  dst_col += get_global_id(2) * dst_stride_z;
#endif

  FVEC m = LOAD_F(DTYPE, src_col, 0);
  for (int y = 1; y < axis_size; ++y) {
    FVEC v = LOAD_F(DTYPE, src_col + y * src_stride_y, 0);
    m = m > v ? m : v;
  }
  FVEC s = (COMPUTE_TYPE)0;
  for (int y = 0; y < axis_size; ++y) {
    s += exp(LOAD_F(DTYPE, src_col + y * src_stride_y, 0) - m);
  }
#ifdef LOG_SOFTMAX
  const FVEC total = log(s);
#else
  const FVEC total = (COMPUTE_TYPE)1 / s;
#endif
  for (int y = 0; y < axis_size; ++y) {
    FVEC r = RESULT(LOAD_F(DTYPE, src_col + y * src_stride_y, 0) - m, total);
    // Item 1 covers lanes `leftover` and up of item 0 and may already have stored them.
    if (x == 0 && leftover != 0) {
      STORE_HEAD_F(OUT_DTYPE, r, dst_col + y * dst_stride_y, leftover);
      continue;
    }
    STORE_F(OUT_DTYPE, r, dst_col + y * dst_stride_y, 0);
  }
}
