// #include "common.h"

// Shared by the softmax and normalisation programs: vectors of VEC_SIZE lanes of the compute type,
// typed loads widened to it and stores narrowed from it, lane sums, the head of a row (its first
// `leftover` elements, taken from the row's first vector), the first element of a column vector,
// and the work-group tree reductions of the row kernels.

#ifndef __MIRA_CL_NORM_COMMON_H__
#define __MIRA_CL_NORM_COMMON_H__

// Unfused products: every device rounds the deviations, their squares and the outputs alike.
#pragma OPENCL FP_CONTRACT OFF

#ifdef cl_khr_fp64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#endif

// The type every value is computed in: double for double elements, float otherwise (half is a
// storage format). Constants are written as (COMPUTE_TYPE) casts of exact values, so that each is
// rounded once, to the compute type.
#ifndef COMPUTE_TYPE
#define COMPUTE_TYPE float
#endif
// The most negative finite value of the compute type.
#define COMPUTE_LOWEST (-COMPUTE_MAX(COMPUTE_TYPE))
#define COMPUTE_MAX(t) COMPUTE_MAX_OF(t)
#define COMPUTE_MAX_OF(t) COMPUTE_MAX_##t
#define COMPUTE_MAX_float FLT_MAX
#define COMPUTE_MAX_double DBL_MAX

// A single compute-type value widened from element i of `type` at the byte address `ptr`.
#define LOAD_ONE_F(type, ptr, i) \
  CONVERT(VLOAD_TYPED(type, 1)(i, (__global type*)(ptr)), COMPUTE_TYPE)
#define STORE_ONE_F(type, v, ptr, i) \
  VSTORE_TYPED(type, 1)(CONVERT(v, DECL_VEC_TYPE(type, 1)), i, (__global type*)(ptr))

#ifdef BLOCK_SIZE
// Defines `name`: the work-group's sum of every item's `value` (`lid` its index in the group) in
// type T, the same in all items; `buf` holds BLOCK_SIZE values and may be reused right after.
#define DEFINE_REDUCE_SUM(name, T)                                  \
  inline T name(__local T* buf, T value, int lid) {                 \
    buf[lid] = value;                                               \
    barrier(CLK_LOCAL_MEM_FENCE);                                   \
    for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {   \
      if (lid < stride) {                                           \
        value += buf[lid + stride];                                 \
        buf[lid] = value;                                           \
      }                                                             \
      barrier(CLK_LOCAL_MEM_FENCE);                                 \
    }                                                               \
    const T total = buf[0];                                         \
    barrier(CLK_LOCAL_MEM_FENCE);                                   \
    return total;                                                   \
  }

DEFINE_REDUCE_SUM(reduce_sum_scalar, COMPUTE_TYPE)
#endif

// The vector part, for programs built with VEC_SIZE. A row's head length, `leftover` (the extent
// modulo VEC_SIZE, 0 unless VEC_SIZE is 4), is a kernel argument, so that one program serves
// every extent.
#ifdef VEC_SIZE

#define FVEC DECL_VEC_TYPE(COMPUTE_TYPE, VEC_SIZE)

// Vector i (VEC_SIZE elements of `type` each) from the byte address `ptr`, widened to the compute
// type.
#define LOAD_F(type, ptr, i) \
  CONVERT(VLOAD_TYPED(type, VEC_SIZE)(i, (__global type*)(ptr)), FVEC)
// Stores the compute-type vector `v` as vector i of `type` from the byte address `ptr`.
#define STORE_F(type, v, ptr, i) \
  VSTORE_TYPED(type, VEC_SIZE)(CONVERT(v, DECL_VEC_TYPE(type, VEC_SIZE)), i, (__global type*)(ptr))
// Stores only the `leftover` head lanes of the compute-type vector `v` as `type` at the byte
// address `ptr`, so that a row's first vector never rewrites elements that its main part still
// reads.
#if VEC_SIZE == 4
#define STORE_HEAD_F(type, v, ptr, leftover)                         \
  do {                                                               \
    const FVEC head_ = (v);                                          \
    STORE_ONE_F(type, head_.s0, ptr, 0);                             \
    if ((leftover) > 1) STORE_ONE_F(type, head_.s1, ptr, 1);         \
    if ((leftover) > 2) STORE_ONE_F(type, head_.s2, ptr, 2);         \
  } while (0)
#else
#define STORE_HEAD_F(type, v, ptr, leftover) ((void)0)
#endif

// The elements of a row of a head and `m` vectors.
#define ROW_ELEMENTS(leftover, m) ((leftover) + (m) * VEC_SIZE)
// 1/N for N elements: the host's float `inv_float` when computing in float, else 1/N rounded once
// to the compute type.
#define INV_COUNT(n, inv_float)                                           \
  (sizeof(COMPUTE_TYPE) == sizeof(float) ? (COMPUTE_TYPE)(inv_float) \
                                         : (COMPUTE_TYPE)1 / (COMPUTE_TYPE)(n))

#define SUM_LANES(v) dot(v, (FVEC)((COMPUTE_TYPE)1))
#if VEC_SIZE == 1
#define MAX_LANES(v) (v)
#elif VEC_SIZE == 2
#define MAX_LANES(v) fmax((v).s0, (v).s1)
#elif VEC_SIZE == 3
#define MAX_LANES(v) fmax(fmax((v).s0, (v).s1), (v).s2)
#else
#define MAX_LANES(v) fmax(fmax((v).s0, (v).s1), fmax((v).s2, (v).s3))
#endif

// Lane 0 of a compute-type vector, which a head's sums go into (the vector itself for one lane).
#if VEC_SIZE == 1
#define VEC_LANE0(v) (v)
#else
#define VEC_LANE0(v) ((v).s0)
#endif

// The sum of the `leftover` (1 to 3) head lanes of a row's first vector, in lane order.
inline COMPUTE_TYPE head_sum(FVEC v, int leftover) {
#if VEC_SIZE == 4
  COMPUTE_TYPE s = v.s0;
  if (leftover > 1) s += v.s1;
  if (leftover > 2) s += v.s2;
  return s;
#else
  return (COMPUTE_TYPE)0;
#endif
}

// First element of column vector i along an inner extent: with a leftover, every vector after
// the first moves back so that the last ends on the extent's last element.
#define VEC_FIRST(i, leftover) max((int)(i) * VEC_SIZE - (VEC_SIZE - (leftover)) % VEC_SIZE, 0)

#ifdef BLOCK_SIZE
// The work-group's sum of every item's `value` (`lid` its index in the group), the same in all
// items. `buf` holds BLOCK_SIZE vectors; it may be reused right after, since every item has
// read the result when this returns.
inline COMPUTE_TYPE reduce_sum(__local FVEC* buf, FVEC value, int lid) {
  buf[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      value += buf[lid + stride];
      buf[lid] = value;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  FVEC total = buf[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return SUM_LANES(total);
}

// The work-group's sums of every item's `a` and of its `b` in one tree, as reduce_sum: returns
// the sum of `b` and leaves that of `a` in *sum_a.
inline COMPUTE_TYPE reduce_sum_pair(__local FVEC* buf_a, __local FVEC* buf_b, FVEC a, FVEC b,
                                    int lid, COMPUTE_TYPE* sum_a) {
  buf_a[lid] = a;
  buf_b[lid] = b;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      a += buf_a[lid + stride];
      b += buf_b[lid + stride];
      buf_a[lid] = a;
      buf_b[lid] = b;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const FVEC total_a = buf_a[0];
  const FVEC total_b = buf_b[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  *sum_a = SUM_LANES(total_a);
  return SUM_LANES(total_b);
}

// Variances are taken from deviations: a first pass gives a shift near the mean (the values' sum
// over their count), a second adds the deviations from it and their squares, and the work-group
// combines those sums. Values close to a large mean have exact deviations, so the mean cannot
// cancel their spread as it does in E[x^2] - E[x]^2.
inline void add_deviations(FVEC x, COMPUTE_TYPE shift, FVEC* sum_d, FVEC* sum_dd) {
  const FVEC d = x - shift;
  *sum_d += d;
  *sum_dd += d * d;
}
// As add_deviations for the `leftover` head lanes of a row's first vector, into lane 0.
inline void add_head_deviations(FVEC head, COMPUTE_TYPE shift, FVEC* sum_d, FVEC* sum_dd,
                                int leftover) {
  const FVEC d = head - shift;
  VEC_LANE0(*sum_d) += head_sum(d, leftover);
  VEC_LANE0(*sum_dd) += head_sum(d * d, leftover);
}

// The mean deviation from `shift` of `count` values, and their biased variance in *variance,
// from each item's sums of deviations from `shift` and of their squares. The mean is shift plus
// this offset; a value is centred as (x - shift) - offset, which keeps the mean's digits beyond
// the compute type, and the offset is divided rather than multiplied by a rounded 1/count, so
// that equal values centre to exactly 0.
inline COMPUTE_TYPE deviation_moments(__local FVEC* buf_d, __local FVEC* buf_dd, FVEC sum_d,
                                      FVEC sum_dd, int lid, COMPUTE_TYPE count,
                                      COMPUTE_TYPE* variance) {
  COMPUTE_TYPE total_d;
  const COMPUTE_TYPE total_dd = reduce_sum_pair(buf_d, buf_dd, sum_d, sum_dd, lid, &total_d);
  const COMPUTE_TYPE offset = total_d / count;
  // Rounding may leave the difference below 0; a NaN stays NaN (fmax would make it 0).
  const COMPUTE_TYPE var = total_dd / count - offset * offset;
  *variance = var < (COMPUTE_TYPE)0 ? (COMPUTE_TYPE)0 : var;
  return offset;
}

// Finite values can still give statistics beyond the compute type's range (a sum, a deviation or
// a square that overflows). Such a set is taken again with every value multiplied by the power of
// two that brings its largest magnitude near 1: exact, and the normalised values do not change.
// The test is of statistics the kernel holds, once per set: ordinary sets pay nothing for it. A
// shift past the range makes every deviation infinite and the variance NaN, so the variance
// alone, the same sum in every item, tells.
inline bool statistics_overflow(COMPUTE_TYPE var) { return !isfinite(var); }
// Magnitudes for that largest one, a NaN counted as an infinity.
#define MAGNITUDE(x) (isnan(x) ? (FVEC)INFINITY : fabs(x))
// The scale for the largest magnitude m: 1 where the set holds NaN or an infinity (its statistics
// are then NaN or infinite, as they should be) or would not overflow.
inline COMPUTE_TYPE statistics_scale(COMPUTE_TYPE m) {
  return isfinite(m) && m > (COMPUTE_TYPE)1 ? ldexp((COMPUTE_TYPE)1, -ilogb(m)) : (COMPUTE_TYPE)1;
}
// 1 / sqrt(var + eps) of the unscaled values, from the variance var_s of the values multiplied by
// `scale`; a variance beyond the compute type leaves eps out.
inline COMPUTE_TYPE scaled_rstd(COMPUTE_TYPE var_s, COMPUTE_TYPE scale, COMPUTE_TYPE eps) {
  const COMPUTE_TYPE var = var_s / scale / scale;
  return isinf(var) ? rsqrt(var_s) * scale : rsqrt(var + eps);
}
// The factor for deviations of the scaled values: rstd / scale, where a scaled set of equal
// values (whose deviations are all 0) takes 0 rather than an overflowing factor; an infinite rstd
// (equal values, eps 0) stays, so that their deviations normalise to NaN as 0 / 0.
inline COMPUTE_TYPE scaled_factor(COMPUTE_TYPE rstd, COMPUTE_TYPE scale) {
  const COMPUTE_TYPE factor = rstd / scale;
  return scale != (COMPUTE_TYPE)1 && isinf(factor) && !isinf(rstd) ? (COMPUTE_TYPE)0 : factor;
}

// The work-group's maximum over every item's `value`, as reduce_sum.
inline COMPUTE_TYPE reduce_max(__local FVEC* buf, FVEC value, int lid) {
  buf[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      value = fmax(value, buf[lid + stride]);
      buf[lid] = value;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  FVEC total = buf[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return MAX_LANES(total);
}

#ifdef NORM_STATISTICS_DTYPE
// Row j of a set of rows of NORM_STATISTICS_DTYPE elements from `first`, `stride` bytes apart,
// and its vectors after the head.
#define SET_ROW(first, stride, j) ((first) + (j) * (stride))
#define SET_MAIN(first, stride, j, leftover) \
  ((__global NORM_STATISTICS_DTYPE*)SET_ROW(first, stride, j) + (leftover))
#ifdef USE_SHARE_MEMORY
#define SET_AT(first, stride, j, i, leftover) cache[(j) * count + (i)]
#else
#define SET_AT(first, stride, j, i, leftover) \
  LOAD_F(NORM_STATISTICS_DTYPE, SET_MAIN(first, stride, j, leftover), i)
#endif

// The statistics of a set whose own overflow (statistics_overflow) with every value multiplied
// by the power of two that brings its largest magnitude near 1, as set_statistics returns them;
// `offset` where the set holds NaN or an infinity (its statistics are then rightly NaN or
// infinite). Each item takes the whole set in order by itself, so that this rare path has no
// barrier and gives every item the same values; its sums are kept in double where the device
// has it, which the order's rounding then does not reach.
#ifdef cl_khr_fp64
#define RESCALE_SUM_TYPE double
#else
#define RESCALE_SUM_TYPE COMPUTE_TYPE
#endif
__attribute__((noinline)) COMPUTE_TYPE rescaled_statistics(__global uchar* first, uint stride,
                                                           int rows, int count, int leftover,
                                                           COMPUTE_TYPE n, COMPUTE_TYPE inv_n,
                                                           COMPUTE_TYPE offset, COMPUTE_TYPE* shift,
                                                           COMPUTE_TYPE* var, COMPUTE_TYPE* scale) {
  const int row_elements = ROW_ELEMENTS(leftover, count);
  const COMPUTE_TYPE x0 = LOAD_ONE_F(NORM_STATISTICS_DTYPE, first, 0);
  COMPUTE_TYPE largest = (COMPUTE_TYPE)0;
  COMPUTE_TYPE spread = (COMPUTE_TYPE)0;
  for (int j = 0; j < rows; ++j) {
    for (int e = 0; e < row_elements; ++e) {
      const COMPUTE_TYPE x = LOAD_ONE_F(NORM_STATISTICS_DTYPE, SET_ROW(first, stride, j), e);
      largest = fmax(largest, isnan(x) ? (COMPUTE_TYPE)INFINITY : fabs(x));
      spread = fmax(spread, fabs(x - x0));
    }
  }
  const COMPUTE_TYPE sc = statistics_scale(largest);
  if (sc == (COMPUTE_TYPE)1) return offset;
  *scale = sc;
  if (spread == (COMPUTE_TYPE)0) {
    // Equal values: exact statistics, where eps, negligible beside the scaled values, would
    // leave the rounding of another round to stand for their spread.
    *shift = x0 * sc;
    *var = (COMPUTE_TYPE)0;
    return (COMPUTE_TYPE)0;
  }
  RESCALE_SUM_TYPE s = 0;
  for (int j = 0; j < rows; ++j) {
    for (int e = 0; e < row_elements; ++e) {
      s += (RESCALE_SUM_TYPE)(LOAD_ONE_F(NORM_STATISTICS_DTYPE, SET_ROW(first, stride, j), e) * sc);
    }
  }
  const COMPUTE_TYPE sh = (COMPUTE_TYPE)(s * (RESCALE_SUM_TYPE)inv_n);
  RESCALE_SUM_TYPE d = 0;
  RESCALE_SUM_TYPE dd = 0;
  for (int j = 0; j < rows; ++j) {
    for (int e = 0; e < row_elements; ++e) {
      const RESCALE_SUM_TYPE x =
          (RESCALE_SUM_TYPE)(LOAD_ONE_F(NORM_STATISTICS_DTYPE, SET_ROW(first, stride, j), e) * sc -
                             sh);
      d += x;
      dd += x * x;
    }
  }
  *shift = sh;
  const RESCALE_SUM_TYPE rescaled_offset = d / (RESCALE_SUM_TYPE)n;
  const RESCALE_SUM_TYPE v = dd / (RESCALE_SUM_TYPE)n - rescaled_offset * rescaled_offset;
  *var = v < 0 ? (COMPUTE_TYPE)0 : (COMPUTE_TYPE)v;
  return (COMPUTE_TYPE)rescaled_offset;
}

// The statistics of a set of `rows` rows, each a head of `leftover` elements and `count` vectors,
// shared by the
// normalisation programs: with USE_SHARE_MEMORY the set is kept in `cache` (row j from vector
// j * count) for the caller's later passes. Returns the mean deviation from *shift of the values
// multiplied by *scale, with their biased variance in *var (deviation_moments), 1 / sqrt of the
// unscaled values' variance plus `eps` in *rstd (scaled_rstd) and the factor of the centred
// values (SET_CENTRED) in *factor (scaled_factor); *scale is 1 unless the set's statistics
// overflow (rescaled_statistics). `buf_a` and `buf_b` hold BLOCK_SIZE vectors each.
inline COMPUTE_TYPE set_statistics(__global uchar* first, uint stride, int rows, int count,
                                   int leftover, __local FVEC* cache, int lid, COMPUTE_TYPE n,
                                   COMPUTE_TYPE inv_n, __local FVEC* buf_a, __local FVEC* buf_b,
                                   COMPUTE_TYPE eps, COMPUTE_TYPE* shift, COMPUTE_TYPE* var,
                                   COMPUTE_TYPE* scale, COMPUTE_TYPE* rstd,
                                   COMPUTE_TYPE* factor) {
  FVEC s = (COMPUTE_TYPE)0;
  for (int j = 0; j < rows; ++j) {
    if (lid == 0 && leftover != 0) {
      VEC_LANE0(s) +=
          head_sum(LOAD_F(NORM_STATISTICS_DTYPE, SET_ROW(first, stride, j), 0), leftover);
    }
    for (int i = lid; i < count; i += BLOCK_SIZE) {
      const FVEC x = LOAD_F(NORM_STATISTICS_DTYPE, SET_MAIN(first, stride, j, leftover), i);
#ifdef USE_SHARE_MEMORY
      cache[j * count + i] = x;
#endif
      s += x;
    }
  }
  const COMPUTE_TYPE sh = reduce_sum(buf_a, s, lid) * inv_n;

  FVEC d = (COMPUTE_TYPE)0;
  FVEC dd = (COMPUTE_TYPE)0;
  for (int j = 0; j < rows; ++j) {
    if (lid == 0 && leftover != 0) {
      add_head_deviations(LOAD_F(NORM_STATISTICS_DTYPE, SET_ROW(first, stride, j), 0), sh, &d,
                          &dd, leftover);
    }
    for (int i = lid; i < count; i += BLOCK_SIZE) {
      add_deviations(SET_AT(first, stride, j, i, leftover), sh, &d, &dd);
    }
  }
  COMPUTE_TYPE v;
  const COMPUTE_TYPE offset = deviation_moments(buf_a, buf_b, d, dd, lid, n, &v);
  *shift = sh;
  *var = v;
  *scale = (COMPUTE_TYPE)1;
  // Of the group's own sums alone: the compiler takes them once for all items.
  *rstd = rsqrt(v + eps);
  *factor = *rstd;
  if (!statistics_overflow(v)) return offset;
  // The rare path writes copies of its own: the caller's statistics, whose addresses never leave
  // it, stay in registers through its later passes.
  COMPUTE_TYPE rescaled_shift = sh;
  COMPUTE_TYPE rescaled_var = v;
  COMPUTE_TYPE rescaled_scale = (COMPUTE_TYPE)1;
  const COMPUTE_TYPE rescaled_offset =
      rescaled_statistics(first, stride, rows, count, leftover, n, inv_n, offset, &rescaled_shift,
                          &rescaled_var, &rescaled_scale);
  *shift = rescaled_shift;
  *var = rescaled_var;
  *scale = rescaled_scale;
  *rstd = scaled_rstd(rescaled_var, rescaled_scale, eps);
  *factor = scaled_factor(*rstd, rescaled_scale);
  return rescaled_offset;
}

// A value x (FVEC) of the set centred on its mean: (x * scale - shift) - offset with the outputs
// of set_statistics, fused, since the power-of-two scale's product is exact: a set of scale 1
// (every ordinary one) pays the one subtraction of x - shift.
#define SET_CENTRED(x, shift, offset, scale) \
  (fma((x), (FVEC)(scale), (FVEC)(-(shift))) - (offset))
#endif  // NORM_STATISTICS_DTYPE
#endif  // BLOCK_SIZE
#endif  // VEC_SIZE

#endif  // __MIRA_CL_NORM_COMMON_H__
