// #include "common.h"
// #include "norm_common.h"
// (log-softmax: "log_softmax_backward.cl" before this file defines LOG_SOFTMAX_BACKWARD)

// Gradient of a softmax from the incoming gradient g and its output y, (g - sum(g*y)) * y, or of a
// log-softmax from g and its output z, g - exp(z)*sum(g), along one axis, in COMPUTE_TYPE. Every operand
// is read in its own type (GRAD_DTYPE or GRAD_TYPE, SRC_DTYPE) and the result stored as DTYPE.
//   row kernel:     one work-group of BLOCK_SIZE items per row of the (1, outer, A) views, with
//                   the gradient (and the forward output) kept in local memory when it fits.
//   general kernel: one item per VEC_SIZE inner positions of one outer index of the
//                   (outer, A, inner) views.

#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif
#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef SRC_DTYPE
#error "Missing SRC_DTYPE"
#endif

#ifdef LOG_SOFTMAX_BACKWARD
#ifndef GRAD_TYPE
#error "Missing GRAD_TYPE"
#endif
#define G_TYPE GRAD_TYPE
#define ROW_KERNEL log_softmax_backward_x
#define GENERAL_KERNEL log_softmax_backward
#define M_TYPE int
#ifdef USE_SHARE_MEMORY
#define USE_GRAD_SHARE_MEMORY
#endif
#ifdef GRID_DIM_Z
#define ONE_OUTER
#endif
// The summed term, its accumulation into s, and the result from the gradient g, the forward
// output y and the row's sum.
#define TERM(g, y) (g)
#define ACCUMULATE(s, g, y) ((s) + (g))
#define RESULT(g, z, s) ((g) - exp(z) * (s))
#else
#ifndef GRAD_DTYPE
#error "Missing GRAD_DTYPE"
#endif
#define G_TYPE GRAD_DTYPE
#define ROW_KERNEL softmax_backward_x
#define GENERAL_KERNEL softmax_backward
#define M_TYPE uint
#ifdef GRID_DIM_Z_ONE
#define ONE_OUTER
#endif
#define TERM(g, y) ((g) * (y))
// Fused, and the result as (g - s) * y, as the host library computes them.
#define ACCUMULATE(s, g, y) fma(g, y, s)
#define RESULT(g, y, s) (((g) - (s)) * (y))
#endif

#ifdef USE_GRAD_SHARE_MEMORY
#define GRAD_SHARE_ARG __local FVEC *__share_grad,
#else
#define GRAD_SHARE_ARG
#endif
#ifdef USE_SRC_SHARE_MEMORY
#define SRC_SHARE_ARG __local FVEC *__share_src,
#else
#define SRC_SHARE_ARG
#endif

// Vector i of the row's main part: from the caches once the first sweep has filled them.
#ifdef USE_GRAD_SHARE_MEMORY
#define ROW_G(i) __share_grad[i]
#else
#define ROW_G(i) LOAD_F(G_TYPE, grad_main, i)
#endif
#ifdef USE_SRC_SHARE_MEMORY
#define ROW_Y(i) __share_src[i]
#else
#define ROW_Y(i) LOAD_F(SRC_DTYPE, src_main, i)
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void ROW_KERNEL(
    GRAD_SHARE_ARG SRC_SHARE_ARG DECL_TENSOR3D(grad), DECL_TENSOR3D(src), DECL_TENSOR3D(dst),
    M_TYPE mult_of_vector_size, int leftover) {
  __local FVEC sum_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int count = (int)mult_of_vector_size;
  __global uchar* grad_row = grad_ptr + get_global_id(1) * grad_stride_y;
  __global uchar* src_row = src_ptr + get_global_id(1) * src_stride_y;
  __global uchar* dst_row = dst_ptr + get_global_id(1) * dst_stride_y;
  __global G_TYPE* grad_main = (__global G_TYPE*)grad_row + leftover;
  __global SRC_DTYPE* src_main = (__global SRC_DTYPE*)src_row + leftover;
  __global DTYPE* dst_main = (__global DTYPE*)dst_row + leftover;

  FVEC s = (COMPUTE_TYPE)0;
  if (lid == 0 && leftover != 0) {
    VEC_LANE0(s) =
        head_sum(TERM(LOAD_F(G_TYPE, grad_row, 0), LOAD_F(SRC_DTYPE, src_row, 0)), leftover);
  }
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    FVEC g = LOAD_F(G_TYPE, grad_main, i);
#ifdef USE_GRAD_SHARE_MEMORY
    __share_grad[i] = g;
#endif
#ifdef LOG_SOFTMAX_BACKWARD
    s = ACCUMULATE(s, g, g);
#else
    FVEC y = LOAD_F(SRC_DTYPE, src_main, i);
#ifdef USE_SRC_SHARE_MEMORY
    __share_src[i] = y;
#endif
    s = ACCUMULATE(s, g, y);
#endif
  }
  const COMPUTE_TYPE total = reduce_sum(sum_local, s, lid);

  if (lid == 0 && leftover != 0) {
    FVEC g = LOAD_F(G_TYPE, grad_row, 0);
    FVEC y = LOAD_F(SRC_DTYPE, src_row, 0);
    STORE_HEAD_F(DTYPE, RESULT(g, y, total), dst_row, leftover);
  }
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    STORE_F(DTYPE, RESULT(ROW_G(i), ROW_Y(i), total), dst_main, i);
  }
}

__kernel void GENERAL_KERNEL(DECL_TENSOR3D(grad), DECL_TENSOR3D(src), DECL_TENSOR3D(dst),
                             int axis_size, int leftover, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const int first = VEC_FIRST(x, leftover);
  __global uchar* grad_col = grad_ptr + first * (int)sizeof(G_TYPE);
  __global uchar* src_col = src_ptr + first * (int)sizeof(SRC_DTYPE);
  __global uchar* dst_col = dst_ptr + first * (int)sizeof(DTYPE);
#ifndef ONE_OUTER
  grad_col += get_global_id(2) * grad_stride_z;
  src_col += get_global_id(2) * src_stride_z;
  dst_col += get_global_id(2) * dst_stride_z;
#endif

  FVEC s = (COMPUTE_TYPE)0;
  for (int y = 0; y < axis_size; ++y) {
    s = ACCUMULATE(s, LOAD_F(G_TYPE, grad_col + y * grad_stride_y, 0),
                   LOAD_F(SRC_DTYPE, src_col + y * src_stride_y, 0));
  }
  for (int y = 0; y < axis_size; ++y) {
    FVEC r = RESULT(LOAD_F(G_TYPE, grad_col + y * grad_stride_y, 0),
                    LOAD_F(SRC_DTYPE, src_col + y * src_stride_y, 0), s);
    // Item 1 covers lanes `leftover` and up of item 0 and may already have stored them.
    if (x == 0 && leftover != 0) {
      STORE_HEAD_F(DTYPE, r, dst_col + y * dst_stride_y, leftover);
      continue;
    }
    STORE_F(DTYPE, r, dst_col + y * dst_stride_y, 0);
  }
}
