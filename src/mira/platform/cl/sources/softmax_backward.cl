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
// (Where the sum is finite but past float's range, g - exp(z) * sum is taken in double and
// rounded once: a gradient beside such a sum may well be finite.)
#define ROW_RESULT(g, z, s)                                     \
  (isfinite((COMPUTE_TYPE)(s)) || !isfinite(s)                  \
       ? RESULT(g, z, (COMPUTE_TYPE)(s))                        \
       : CONVERT(WIDEN(g) - exp(WIDEN(z)) * (s), FVEC))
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
// terms times 2^-64, which no count of terms overflows, compensated: t + tl, the sum times 2^-64
// to twice the compute type's precision, so that a gradient which cancels against the sum (a row
// of -DBL_MAX beside outputs that sum to a rounding above 1) is its own value, not the sum's
// rounding error, even where the sum itself lies past the range.
#define RESCUE_SCALE ((COMPUTE_TYPE)0x1p-64)
#define RESCUE_UNSCALE ((COMPUTE_TYPE)0x1p64)
#if VEC_SIZE == 1
#define ANY_LANE(c) (c)
#else
#define ANY_LANE(c) any(c)
#endif
#ifdef SPLIT_NON_FINITE
#ifdef LOG_SOFTMAX_BACKWARD
#define RESCUE_FACTOR(y) ((FVEC)(1))
#else
#define RESCUE_FACTOR(y) (y)
#endif
// Adds a * b to the compensated sum hi + lo: the product's rounding and the addition's go to lo.
#define DEFINE_ADD_PRODUCT(name, T)                                 \
  inline void name(T* hi, T* lo, T a, T b) {                        \
    const T p = a * b;                                              \
    const T s = *hi + p;                                            \
    const T bb = s - *hi;                                           \
    *lo += ((*hi - (s - bb)) + (p - bb)) + fma(a, b, -p);           \
    *hi = s;                                                        \
  }
DEFINE_ADD_PRODUCT(add_products, FVEC)
DEFINE_ADD_PRODUCT(add_product, COMPUTE_TYPE)
// The result from a row sum (t + tl) * 2^64. Within the range: the difference with the rounded
// sum, then with its remainder. Past it: the difference taken at the sum's scale (g's bits below
// it are no part of it) and scaled back, or, where that overflows, its product with y.
#ifdef LOG_SOFTMAX_BACKWARD
inline FVEC rescued_result(FVEC g, FVEC z, FVEC t, FVEC tl) {
  const FVEC e = exp(z);
  const FVEC p = e * t;
  const FVEC pl = PICK((FVEC)(0), fma(e, t, -p) + e * tl, isfinite(p));  // p + pl = e * (t + tl)
  const FVEC u = p * RESCUE_UNSCALE;
  return PICK((g - u) - pl * RESCUE_UNSCALE,
              ((g * RESCUE_SCALE - p) - pl) * RESCUE_UNSCALE, !isfinite(u));
}
#else
inline FVEC rescued_result(FVEC g, FVEC y, FVEC t, FVEC tl) {
  const FVEC s = t * RESCUE_UNSCALE;
  const FVEC d = (g * RESCUE_SCALE - t) - tl;
  const FVEC r = d * RESCUE_UNSCALE;
  return PICK(((g - s) - tl * RESCUE_UNSCALE) * y,
              PICK((d * y) * RESCUE_UNSCALE, r * y, isfinite(r)), !isfinite(s));
}
#endif
// The lanes of v added to hi + lo.
inline void add_lanes(COMPUTE_TYPE* hi, COMPUTE_TYPE* lo, FVEC v) {
#if VEC_SIZE == 1
  add_product(hi, lo, v, 1);
#else
  add_product(hi, lo, v.s0, 1);
  add_product(hi, lo, v.s1, 1);
#if VEC_SIZE > 2
  add_product(hi, lo, v.s2, 1);
#endif
#if VEC_SIZE > 3
  add_product(hi, lo, v.s3, 1);
#endif
#endif
}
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
  COMPUTE_TYPE total_lo = 0;  // with total, a rescued sum times 2^-64
  bool rescued = false;
  const COMPUTE_TYPE non_finite = reduce_sum_pair(sum_local, non_finite_local, s, q, lid, &total);
  if (non_finite != 0) {
    total = non_finite;
  } else if (!isfinite(total)) {  // alike in every item of the group
    rescued = true;
    FVEC hi = (FVEC)(0);
    FVEC lo = (FVEC)(0);
    for (int i = lid; i < count; i += BLOCK_SIZE) {
      add_products(&hi, &lo, ROW_G(i) * RESCUE_SCALE, RESCUE_FACTOR(ROW_Y(i)));
    }
    sum_local[lid] = hi;
    non_finite_local[lid] = lo;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {  // the items' sums in one order, compensated
      COMPUTE_TYPE h = 0;
      COMPUTE_TYPE l = 0;
#if VEC_SIZE_LEFTOVER != 0
      const FVEC g = LOAD_F(G_TYPE, grad_row, 0) * RESCUE_SCALE;
      const FVEC y = RESCUE_FACTOR(LOAD_F(SRC_DTYPE, src_row, 0));
      add_product(&h, &l, g.s0, y.s0);
#if VEC_SIZE_LEFTOVER > 1
      add_product(&h, &l, g.s1, y.s1);
#endif
#if VEC_SIZE_LEFTOVER > 2
      add_product(&h, &l, g.s2, y.s2);
#endif
#endif
      for (int j = 0; j < BLOCK_SIZE; ++j) {
        add_lanes(&h, &l, sum_local[j]);
        l += SUM_LANES(non_finite_local[j]);
      }
      sum_local[0] = (FVEC)(h + l);
      non_finite_local[0] = (FVEC)(l - ((h + l) - h));
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    total = LANE0(sum_local[0]);
    total_lo = LANE0(non_finite_local[0]);
  }
#endif
#ifdef WIDE_DOT
#define FINAL_RESULT(g, y) ROW_RESULT(g, y, total)
#else
#define FINAL_RESULT(g, y) \
  (rescued ? rescued_result(g, y, (FVEC)(total), (FVEC)(total_lo)) : ROW_RESULT(g, y, total))
#endif

#if VEC_SIZE_LEFTOVER != 0
  if (lid == 0) {
    FVEC g = LOAD_F(G_TYPE, grad_row, 0);
    FVEC y = LOAD_F(SRC_DTYPE, src_row, 0);
    STORE_HEAD_F(DTYPE, FINAL_RESULT(g, y), dst_row);
  }
#endif
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    STORE_F(DTYPE, FINAL_RESULT(ROW_G(i), ROW_Y(i)), dst_main, i);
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
  // Lanes whose sum is rescued hold it in t + tl (t nonzero there, or the sum is 0), the others 0.
  FVEC t = (COMPUTE_TYPE)0;
  FVEC tl = (COMPUTE_TYPE)0;
  if (ANY_LANE(!isfinite(s) & (q == (FVEC)(0)))) {
    FVEC hi = (COMPUTE_TYPE)0;
    FVEC lo = (COMPUTE_TYPE)0;
    for (int y = 0; y < axis_size; ++y) {
      add_products(&hi, &lo, LOAD_F(G_TYPE, grad_col + y * grad_stride_y, 0) * RESCUE_SCALE,
                   RESCUE_FACTOR(LOAD_F(SRC_DTYPE, src_col + y * src_stride_y, 0)));
    }
    t = PICK((FVEC)(0), hi + lo, !isfinite(s) & (q == (FVEC)(0)));
    tl = PICK((FVEC)(0), lo - ((hi + lo) - hi), !isfinite(s) & (q == (FVEC)(0)));
    s = PICK(s, t * RESCUE_UNSCALE, !isfinite(s));
  }
  s = PICK(s, q, q != (FVEC)(0));
  const bool any_rescued = ANY_LANE(t != (FVEC)(0));
#endif
  for (int y = 0; y < axis_size; ++y) {
    const FVEC g = LOAD_F(G_TYPE, grad_col + y * grad_stride_y, 0);
    const FVEC v = LOAD_F(SRC_DTYPE, src_col + y * src_stride_y, 0);
    FVEC r = RESULT(g, v, s);
#ifdef SPLIT_NON_FINITE
    if (any_rescued) r = PICK(r, rescued_result(g, v, t, tl), t != (FVEC)(0));
#endif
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
