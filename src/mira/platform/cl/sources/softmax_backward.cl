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
#define NON_FINITE(g, y) (!isfinite(g))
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
#define NON_FINITE(g, y) (!isfinite(g) | !isfinite(y))
// Fused as the host library accumulates it: a product's rounding does not decide whether a sum at
// the edge of the range overflows.
#define ACCUMULATE(s, g, y) fma(g, y, s)
#define RESULT(g, y, s) (((g) - (s)) * (y))
#endif

// The row kernel sums a row's products in a tree over its work-group, the host in an order of its
// vector width and of the result's layout: near the top of float's range some orders overflow and
// others do not (an infinite term beside two of -FLT_MAX gives NaN in one order, the infinity in
// another). A float row's sum is held in double there (WIDE_DOT), and only the difference g - sum
// and the product with y round to float, single operations whose overflow is the host's; a
// log-softmax's sum of g rounds to float once, then g - exp(z) * sum as the host.
#ifdef WIDE_DOT
#define DOT_VEC DECL_VEC_TYPE(double, VEC_SIZE)
#define WIDEN(v) CONVERT(v, DOT_VEC)
#ifdef LOG_SOFTMAX_BACKWARD
#define ROW_RESULT(g, z, s) RESULT(g, z, (COMPUTE_TYPE)(s))
#else
#define ROW_RESULT(g, y, s) (CONVERT(WIDEN(g) - (s), FVEC) * (y))
#endif
#else
#define DOT_VEC FVEC
#define WIDEN(v) (v)
#define ROW_RESULT(g, y, s) RESULT(g, y, s)
#endif

// A sum in the compute type keeps its terms from infinite or NaN operands apart: their own sum is
// NaN, an infinity or 0 in any order, and is the answer where it is not 0. Summed with the finite
// terms, which may overflow to the other infinity first ([DBL_MAX, DBL_MAX, -inf] in that order
// gives NaN), it would depend on the order. (A sum in double of float terms cannot overflow.)
#ifndef WIDE_DOT
#define SPLIT_NON_FINITE
#endif
#if VEC_SIZE == 1
#define PICK(a, b, c) ((c) ? (b) : (a))
#else
#define PICK(a, b, c) select(a, b, c)
#endif
// Adds the term of g and y to s, or to q where an operand is not finite.
#define ACCUMULATE_SPLIT(s, q, g, y)                  \
  do {                                                \
    s = PICK(ACCUMULATE(s, g, y), s, NON_FINITE(g, y)); \
    q = PICK(q, (q) + TERM(g, y), NON_FINITE(g, y));    \
  } while (0)
// Partial sums of finite terms may overflow where the whole sum does not (DBL_MAX - DBL_MAX -
// DBL_MAX + 1e30 is -DBL_MAX in that order, -inf in another). Such a sum is taken again over its
// terms times 2^-64, which no count of terms overflows, and scaled back.
#define RESCUE_SCALE ((COMPUTE_TYPE)0x1p-64)
#define RESCUE_UNSCALE ((COMPUTE_TYPE)0x1p64)
#if VEC_SIZE == 1
#define ANY_LANE(c) (c)
#else
#define ANY_LANE(c) any(c)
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

#ifdef WIDE_DOT
DEFINE_REDUCE_SUM(reduce_dot, double)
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
    M_TYPE mult_of_vector_size) {
#ifdef WIDE_DOT
  __local double sum_local[BLOCK_SIZE];
#else
  __local FVEC sum_local[BLOCK_SIZE];
#endif
#ifdef SPLIT_NON_FINITE
  __local FVEC non_finite_local[BLOCK_SIZE];
  FVEC q = (FVEC)(0);
#endif
  const int lid = get_local_id(0);
  const int count = (int)mult_of_vector_size;
  __global uchar* grad_row = grad_ptr + get_global_id(1) * grad_stride_y;
  __global uchar* src_row = src_ptr + get_global_id(1) * src_stride_y;
  __global uchar* dst_row = dst_ptr + get_global_id(1) * dst_stride_y;
  __global G_TYPE* grad_main = (__global G_TYPE*)grad_row + VEC_SIZE_LEFTOVER;
  __global SRC_DTYPE* src_main = (__global SRC_DTYPE*)src_row + VEC_SIZE_LEFTOVER;
  __global DTYPE* dst_main = (__global DTYPE*)dst_row + VEC_SIZE_LEFTOVER;

  DOT_VEC s = (DOT_VEC)(0);
#if VEC_SIZE_LEFTOVER != 0
  if (lid == 0) {
#ifdef SPLIT_NON_FINITE
    const FVEC g = LOAD_F(G_TYPE, grad_row, 0);
    const FVEC y = LOAD_F(SRC_DTYPE, src_row, 0);
    s.s0 = HEAD_SUM(PICK(TERM(g, y), (FVEC)(0), NON_FINITE(g, y)));
    q.s0 = HEAD_SUM(PICK((FVEC)(0), TERM(g, y), NON_FINITE(g, y)));
#else
    s.s0 = HEAD_SUM(
        TERM(WIDEN(LOAD_F(G_TYPE, grad_row, 0)), WIDEN(LOAD_F(SRC_DTYPE, src_row, 0))));
#endif
  }
#endif
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    FVEC g = LOAD_F(G_TYPE, grad_main, i);
#ifdef USE_GRAD_SHARE_MEMORY
    __share_grad[i] = g;
#endif
#if defined(LOG_SOFTMAX_BACKWARD) && defined(SPLIT_NON_FINITE)
    ACCUMULATE_SPLIT(s, q, g, g);
#elif defined(LOG_SOFTMAX_BACKWARD)
    s = ACCUMULATE(s, WIDEN(g), WIDEN(g));
#else
    FVEC y = LOAD_F(SRC_DTYPE, src_main, i);
#ifdef USE_SRC_SHARE_MEMORY
    __share_src[i] = y;
#endif
#ifdef SPLIT_NON_FINITE
    ACCUMULATE_SPLIT(s, q, g, y);
#else
    s = ACCUMULATE(s, WIDEN(g), WIDEN(y));
#endif
#endif
  }
#ifdef WIDE_DOT
  const double total = reduce_dot(sum_local, dot(s, (DOT_VEC)(1.0)), lid);
#else
  COMPUTE_TYPE total;
  const COMPUTE_TYPE non_finite = reduce_sum_pair(sum_local, non_finite_local, s, q, lid, &total);
  if (non_finite != 0) {
    total = non_finite;
  } else if (!isfinite(total)) {  // alike in every item of the group
    s = (FVEC)(0);
#if VEC_SIZE_LEFTOVER != 0
    if (lid == 0) {
      const FVEC g = LOAD_F(G_TYPE, grad_row, 0) * RESCUE_SCALE;
      s.s0 = HEAD_SUM(TERM(g, LOAD_F(SRC_DTYPE, src_row, 0)));
    }
#endif
    for (int i = lid; i < count; i += BLOCK_SIZE) {
#ifdef LOG_SOFTMAX_BACKWARD
      s = ACCUMULATE(s, ROW_G(i) * RESCUE_SCALE, 0);
#else
      s = ACCUMULATE(s, ROW_G(i) * RESCUE_SCALE, ROW_Y(i));
#endif
    }
    total = reduce_sum(sum_local, s, lid) * RESCUE_UNSCALE;
  }
#endif

#if VEC_SIZE_LEFTOVER != 0
  if (lid == 0) {
    FVEC g = LOAD_F(G_TYPE, grad_row, 0);
    FVEC y = LOAD_F(SRC_DTYPE, src_row, 0);
    STORE_HEAD_F(DTYPE, ROW_RESULT(g, y, total), dst_row);
  }
#endif
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    STORE_F(DTYPE, ROW_RESULT(ROW_G(i), ROW_Y(i), total), dst_main, i);
  }
}

__kernel void GENERAL_KERNEL(DECL_TENSOR3D(grad), DECL_TENSOR3D(src), DECL_TENSOR3D(dst),
                             int axis_size, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const int first = VEC_FIRST(x);
  __global uchar* grad_col = grad_ptr + first * (int)sizeof(G_TYPE);
  __global uchar* src_col = src_ptr + first * (int)sizeof(SRC_DTYPE);
  __global uchar* dst_col = dst_ptr + first * (int)sizeof(DTYPE);
#ifndef ONE_OUTER
  grad_col += get_global_id(2) * grad_stride_z;
  src_col += get_global_id(2) * src_stride_z;
  dst_col += get_global_id(2) * dst_stride_z;
#endif

  FVEC s = (COMPUTE_TYPE)0;
#ifdef SPLIT_NON_FINITE
  FVEC q = (COMPUTE_TYPE)0;
#endif
  for (int y = 0; y < axis_size; ++y) {
    const FVEC g = LOAD_F(G_TYPE, grad_col + y * grad_stride_y, 0);
    const FVEC v = LOAD_F(SRC_DTYPE, src_col + y * src_stride_y, 0);
#ifdef SPLIT_NON_FINITE
    ACCUMULATE_SPLIT(s, q, g, v);
#else
    s = ACCUMULATE(s, g, v);
#endif
  }
#ifdef SPLIT_NON_FINITE
  if (ANY_LANE(!isfinite(s) & (q == (FVEC)(0)))) {
    FVEC r = (COMPUTE_TYPE)0;
    for (int y = 0; y < axis_size; ++y) {
      r = ACCUMULATE(r, LOAD_F(G_TYPE, grad_col + y * grad_stride_y, 0) * RESCUE_SCALE,
                     LOAD_F(SRC_DTYPE, src_col + y * src_stride_y, 0));
    }
    s = PICK(s, r * RESCUE_UNSCALE, !isfinite(s));
  }
  s = PICK(s, q, q != (FVEC)(0));
#endif
  for (int y = 0; y < axis_size; ++y) {
    FVEC r = RESULT(LOAD_F(G_TYPE, grad_col + y * grad_stride_y, 0),
                    LOAD_F(SRC_DTYPE, src_col + y * src_stride_y, 0), s);
#if VEC_SIZE_LEFTOVER != 0
    // Item 1 covers lanes VEC_SIZE_LEFTOVER and up of item 0 and may already have stored them.
    if (x == 0) {
      STORE_HEAD_F(DTYPE, r, dst_col + y * dst_stride_y);
      continue;
    }
#endif
    STORE_F(DTYPE, r, dst_col + y * dst_stride_y, 0);
  }
}
