// #include "common.h"
// #include "norm_common.h"

// Batch normalisation in training: one work-group of BLOCK_SIZE items per channel c of the
// [N, C, S] view. The channel's N rows (each a head of VEC_SIZE_LEFTOVER elements and
// `mult_of_vector_size_x` vectors) give the batch mean and biased variance, the latter taken from
// deviations (norm_common.h); every element becomes ((x - mean) * rstd) * weight[c] + bias[c].
// Item 0 stores the batch mean, rstd and the running statistics updated with `momentum` (the
// variance unbiased by `coef_var`). With USE_SHARE_MEMORY the whole channel is kept in local
// memory between the passes. Values are COMPUTE_TYPE (a finite float or half set whose results
// may reach the range is taken again in double where the device has it); a double program takes
// eps and momentum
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

// rstd = 1 / sqrt(var + eps) and the factor rstd / scale for deviations of the values multiplied
// by `scale`, from their variance var_s. Above 1 the variance may lie below the compute type's
// range: eps is scaled with it instead (unless eps then dwarfs it beyond the type's range), and
// the factor is taken directly, finite where rstd itself lies beyond the range.
inline COMPUTE_TYPE train_rstd(COMPUTE_TYPE var_s, COMPUTE_TYPE scale, COMPUTE_TYPE eps,
                               COMPUTE_TYPE* factor) {
  if (scale > (COMPUTE_TYPE)1) {
    const COMPUTE_TYPE eps_s = eps * scale * scale;
    if (!isinf(eps_s)) {
      *factor = rsqrt(var_s + eps_s);
      return *factor * scale;
    }
  }
  const COMPUTE_TYPE rstd = scaled_rstd(var_s, scale, eps);
  *factor = scaled_factor(rstd, scale);
  return rstd;
}

// Flags of a set: lane-wise 1 where `x` holds a value equal to `what`.
#define HAS(x, what) ((x) == (FVEC)(what) ? (FVEC)1 : (FVEC)0)
#define HAS_NAN(x) (isnan(x) ? (FVEC)1 : (FVEC)0)

// The mean of a set whose sum is NaN: NaN where it holds a NaN or infinities of both signs, else
// its infinity (the finite values' sum cannot outweigh it). Returns NaN for a set without
// infinities.
inline COMPUTE_TYPE infinite_mean(__global uchar* first, uint stride, int rows, int count,
                                  __local FVEC* cache, int lid, __local FVEC* buf) {
  FVEC pos = (COMPUTE_TYPE)0;
  FVEC neg = (COMPUTE_TYPE)0;
  FVEC nan_seen = (COMPUTE_TYPE)0;
  for (int j = 0; j < rows; ++j) {
    if (lid == 0) {
      const FVEC x = LOAD_F(NORM_STATISTICS_DTYPE, SET_ROW(first, stride, j), 0);
      pos = fmax(pos, HAS(x, INFINITY));
      neg = fmax(neg, HAS(x, -INFINITY));
      nan_seen = fmax(nan_seen, HAS_NAN(x));
    }
    for (int i = lid; i < count; i += BLOCK_SIZE) {
      const FVEC x = SET_AT(first, stride, j, i);
      pos = fmax(pos, HAS(x, INFINITY));
      neg = fmax(neg, HAS(x, -INFINITY));
      nan_seen = fmax(nan_seen, HAS_NAN(x));
    }
  }
  const bool any_pos = reduce_max(buf, pos, lid) > (COMPUTE_TYPE)0;
  const bool any_neg = reduce_max(buf, neg, lid) > (COMPUTE_TYPE)0;
  const bool any_nan = reduce_max(buf, nan_seen, lid) > (COMPUTE_TYPE)0;
  if (any_nan || any_pos == any_neg) return NAN;
  return any_pos ? (COMPUTE_TYPE)INFINITY : -(COMPUTE_TYPE)INFINITY;
}

#ifdef cl_khr_fp64
DEFINE_REDUCE_SUM(reduce_sum_wide, double)

// The mean of a float set as the framework takes it: the sum in double, in order of the rows and
// of the elements in each, over the count. Computed in parallel where the order cannot move the
// double sum by a float ulp (its typical rounding error lies far below float's), in order by item
// 0 otherwise (a cancellation such as 1e30 - 7.6 - 1e30 - 3.4, which each order rounds
// differently). A half set's double sum is exact in any order (up to 2^13 values, and far within
// float's rounding beyond): its mean is the exact one rounded once, the framework's wherever its
// float sum is exact.
inline double ordered_mean(__global uchar* first, uint stride, int rows, int count, double n,
                           int lid, __local double* buf) {
  double s = 0.0;
  double a = 0.0;
  const int row_elements = ROW_ELEMENTS(count);
  for (int j = 0; j < rows; ++j) {
    for (int e = lid; e < row_elements; e += BLOCK_SIZE) {
      const double x = (double)LOAD_ONE_F(DTYPE_IN, SET_ROW(first, stride, j), e);
      s += x;
      a += fabs(x);
    }
  }
  s = reduce_sum_wide(buf, s, lid);
  a = reduce_sum_wide(buf, a, lid);
  if (sizeof(DTYPE_IN) < sizeof(float) ||
      !(a * sqrt(n) * DBL_EPSILON * 64 > fabs(s) * (double)FLT_EPSILON)) {
    return s / n;
  }
  if (lid == 0) {
    s = 0.0;
    for (int j = 0; j < rows; ++j) {
      for (int e = 0; e < row_elements; ++e) {
        s += (double)LOAD_ONE_F(DTYPE_IN, SET_ROW(first, stride, j), e);
      }
    }
    buf[0] = s;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  s = buf[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return s / n;
}

// The biased variance of a float or half set about its double mean, in double: no square or sum
// of float values leaves double's range, so a variance beyond float's still gives rstd (a
// subnormal float, not 0) and the normalised values.
inline double wide_variance(__global uchar* first, uint stride, int rows, int count, double mean,
                            double n, int lid, __local double* buf) {
  double s = 0.0;
  const int row_elements = ROW_ELEMENTS(count);
  for (int j = 0; j < rows; ++j) {
    for (int e = lid; e < row_elements; e += BLOCK_SIZE) {
      const double d = (double)LOAD_ONE_F(DTYPE_IN, SET_ROW(first, stride, j), e) - mean;
      s += d * d;
    }
  }
  return reduce_sum_wide(buf, s, lid) / n;
}

// Adds x to a sum and the rounding error of that addition to `carry` (two-sum).
inline void add_exactly(double* sum, double* carry, double x) {
  const double t = *sum + x;
  const double z = t - *sum;
  *carry += (*sum - (t - z)) + (x - z);
  *sum = t;
}

// The mean of a double set from a compensated sum of its values times `scale` (the power of two
// that keeps the statistics in range): a small remainder of a cancellation, such as -1e30 beside
// DBL_MAX and -DBL_MAX, survives where a plain sum rounds it away in every order but one.
inline double compensated_mean(__global uchar* first, uint stride, int rows, int count, double n,
                               double scale, int lid, __local double* sums,
                               __local double* carries) {
  double s = 0.0;
  double c = 0.0;
  const int row_elements = ROW_ELEMENTS(count);
  for (int j = 0; j < rows; ++j) {
    for (int e = lid; e < row_elements; e += BLOCK_SIZE) {
      add_exactly(&s, &c, (double)LOAD_ONE_F(DTYPE_IN, SET_ROW(first, stride, j), e) * scale);
    }
  }
  sums[lid] = s;
  carries[lid] = c;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int width = BLOCK_SIZE / 2; width > 0; width >>= 1) {
    if (lid < width) {
      c += carries[lid + width];
      add_exactly(&s, &c, sums[lid + width]);
      sums[lid] = s;
      carries[lid] = c;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const double total = sums[0];
  const double carry = carries[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  // The quotient's remainder corrects it: equal values give themselves back exactly.
  double mean = total / n;
  mean += (fma(-mean, n, total) + carry) / n;
  return mean / scale;
}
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
    float rcp, float coef_var, float momentum, float eps) {
  __local FVEC sum_local[BLOCK_SIZE];
  __local FVEC sqrt_local[BLOCK_SIZE];
#if defined(cl_khr_fp64) && VEC_SIZE == 1
  __local double wide_local[BLOCK_SIZE];
#elif defined(cl_khr_fp64)
  // Vectors of two or more lanes hold a double each: sum_local is free once the statistics are.
  __local double* wide_local = (__local double*)sum_local;
#endif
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

  const COMPUTE_TYPE n = (COMPUTE_TYPE)(channel * ROW_ELEMENTS(count));
  const COMPUTE_TYPE inv_n = INV_COUNT(n, rcp);
  const COMPUTE_TYPE unbias =
      sizeof(COMPUTE_TYPE) == sizeof(float) ? (COMPUTE_TYPE)coef_var : n / (n - (COMPUTE_TYPE)1);
  COMPUTE_TYPE shift, biased_var, scale;
  const COMPUTE_TYPE offset =
      set_statistics(src_ptr + c * src_stride_y, src_stride_z, channel, count, CACHE, lid, n,
                     inv_n, sum_local, sqrt_local, &shift, &biased_var, &scale);
  // The mean is the sum over the count: an infinity among the values gives that infinity (the
  // deviations from it are NaN).
  COMPUTE_TYPE batch_mean = (isnan(offset) ? shift : shift + offset) / scale;
  // A sum that meets infinities of both signs only after it overflowed.
  if (isnan(batch_mean)) {
    batch_mean = infinite_mean(src_ptr + c * src_stride_y, src_stride_z, channel, count, CACHE,
                               lid, sum_local);
  }
#ifdef cl_khr_fp64
  // Float and half input (the framework sums half in float). Uniform across the group: every
  // item holds the same batch_mean.
  // Finite float and half sets take their statistics, output and running statistics in double,
  // each rounded once (x - mean times a float rstd rounded up could pass the largest float where
  // the normalised value times the weight does not).
  // Only where a normalised value (at most sqrt(n) in magnitude) times the weight, plus the
  // bias, may reach the range, or the variance lies beyond it: elsewhere the float form below
  // rounds alike, at the cost of float work.
  const double reach = fabs((double)LOAD_ONE_F(DTYPE_WEIGHT, weight_ptr, c)) * sqrt((double)n) +
                       fabs((double)LOAD_ONE_F(DTYPE_BIAS, bias_ptr, c));
  if (sizeof(DTYPE_IN) <= sizeof(float) && isfinite(batch_mean) &&
      (reach >= 0.5 * (double)FLT_MAX || !isfinite(biased_var / scale / scale))) {
    const double nd = (double)channel * ROW_ELEMENTS(count);
    const double mean_d = ordered_mean(src_ptr + c * src_stride_y, src_stride_z, channel, count,
                                       nd, lid, wide_local);
    const double var_d = wide_variance(src_ptr + c * src_stride_y, src_stride_z, channel, count,
                                       mean_d, nd, lid, wide_local);
    // Equal values with eps 0 normalise to 0 (rstd 0 rather than an infinity).
    const double eps_d = (double)EPS_VALUE;
    const double rstd_d = var_d == 0.0 && eps_d == 0.0 ? 0.0 : 1.0 / sqrt(var_d + eps_d);
    const double w_d = (double)LOAD_ONE_F(DTYPE_WEIGHT, weight_ptr, c);
    const double b_d = (double)LOAD_ONE_F(DTYPE_BIAS, bias_ptr, c);
    const int row_elements = ROW_ELEMENTS(count);
    for (int j = 0; j < channel; ++j) {
      __global uchar* src_row = src_ptr + c * src_stride_y + j * src_stride_z;
      __global uchar* dst_row = dst_ptr + c * dst_stride_y + j * dst_stride_z;
      for (int e = lid; e < row_elements; e += BLOCK_SIZE) {
        const double x = (double)LOAD_ONE_F(DTYPE_IN, src_row, e);
        STORE_ONE_F(DTYPE_OUT, (COMPUTE_TYPE)(((x - mean_d) * rstd_d) * w_d + b_d), dst_row, e);
      }
    }
    if (lid == 0) {
      const double m_d = (double)MOMENTUM_VALUE;
      STORE_ONE_F(DTYPE_SAVE_MEAN, (COMPUTE_TYPE)mean_d, save_mean_ptr, c);
      STORE_ONE_F(DTYPE_SAVE_RSTD, (COMPUTE_TYPE)rstd_d, save_rstd_ptr, c);
      STORE_ONE_F(DTYPE_NEW_MEAN,
                  (COMPUTE_TYPE)(m_d * mean_d +
                                 (1.0 - m_d) * (double)LOAD_ONE_F(DTYPE_MEAN, mean_ptr, c)),
                  new_mean_ptr, c);
      STORE_ONE_F(DTYPE_NEW_VAR,
                  (COMPUTE_TYPE)(m_d * (var_d * nd / (nd - 1.0)) +
                                 (1.0 - m_d) * (double)LOAD_ONE_F(DTYPE_VAR, var_ptr, c)),
                  new_var_ptr, c);
    }
    return;
  }
  if (sizeof(DTYPE_IN) <= sizeof(float) && isfinite(batch_mean)) {
    batch_mean = (COMPUTE_TYPE)ordered_mean(src_ptr + c * src_stride_y, src_stride_z, channel,
                                            count, (double)n, lid, wide_local);
  }
  // Double input: the statistics' arrays (of doubles or wider) are free once batch_mean is set.
  if (sizeof(DTYPE_IN) == sizeof(double) && isfinite(batch_mean)) {
    const double exact =
        compensated_mean(src_ptr + c * src_stride_y, src_stride_z, channel, count, (double)n,
                         (double)scale, lid, (__local double*)sum_local,
                         (__local double*)sqrt_local);
    if (isfinite(exact)) batch_mean = (COMPUTE_TYPE)exact;
  }
#endif
  // Equal values with eps 0 normalise to 0 (rstd 0 rather than an infinity).
  COMPUTE_TYPE factor = (COMPUTE_TYPE)0;
  const COMPUTE_TYPE rstd = biased_var == (COMPUTE_TYPE)0 && EPS_VALUE == 0
                                ? (COMPUTE_TYPE)0
                                : train_rstd(biased_var, scale, EPS_VALUE, &factor);
  const COMPUTE_TYPE w = LOAD_ONE_F(DTYPE_WEIGHT, weight_ptr, c);
  const COMPUTE_TYPE b = LOAD_ONE_F(DTYPE_BIAS, bias_ptr, c);
  const COMPUTE_TYPE m = MOMENTUM_VALUE;

  for (int j = 0; j < channel; ++j) {
    __global uchar* src_row = src_ptr + c * src_stride_y + j * src_stride_z;
    __global uchar* dst_row = dst_ptr + c * dst_stride_y + j * dst_stride_z;
    __global DTYPE_IN* src_main = (__global DTYPE_IN*)src_row + VEC_SIZE_LEFTOVER;
    __global DTYPE_OUT* dst_main = (__global DTYPE_OUT*)dst_row + VEC_SIZE_LEFTOVER;
#if VEC_SIZE_LEFTOVER != 0
    if (lid == 0) {
      STORE_HEAD_F(DTYPE_OUT,
                   (((LOAD_F(DTYPE_IN, src_row, 0) * scale - shift) - offset) * factor) * w + b,
                   dst_row);
    }
#endif
    for (int k = lid; k < count; k += BLOCK_SIZE) {
      STORE_F(DTYPE_OUT, (((ROW_AT(k, j) * scale - shift) - offset) * factor) * w + b, dst_main, k);
    }
  }

  if (lid == 0) {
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
