// #include "common.h"
// #include "norm_common.h"

// Gradients of batch normalisation, one work-group of BLOCK_SIZE items per channel c of the
// [N, C, S] views; element i of the channel is plane position i mod S of sample i / S. With
// dotp = sum((v - mean) * g) and the rstd r (the saved one in training, else
// 1 / sqrt(var[c] + eps)):
//   batch_norm_backward:            dx = g * r * weight.
//   batch_norm_backward_with_train: dx = (g - sum(g) / n - (v - mean) * k) * r * weight,
//                                   k = dotp * r * r / n.
// Both store dweight = dotp * r and dbias = sum(g) where enabled. The operations and their order
// are the framework's: each term, k included, is rounded to the compute type; the sums, and
// dweight and sum(g) / n from them, are kept in ACC_TYPE (double where the device has it, so that
// a float set's sums neither overflow nor lose its small terms) and rounded once. A sum that is
// not finite is taken again in order of i, where the order decides between a value and an
// infinity; an infinite term is kept apart from that order, so that finite terms past the range
// (two of -DBL_MAX) do not meet it as the other infinity: the sum is then that infinity (NaN for
// both). Where the partial sums of finite terms overflow in that order too, the sum is that of
// the terms times 2^-64, which no count of terms overflows, scaled back: an infinity only where
// the whole sum lies past the range. There the channel's mean of g is taken about its first
// finite g (from the scaled sum where that overflows too), products of finite factors past the
// range are summed on a scale of their own, which holds the largest value squared (the
// infinities only beside an infinite term), and a dotp past the range gives dweight and k from
// its scaled sum, so that a mean, dweight, k or dx within the range stays finite. Without a
// wider ACC_TYPE, a training dx whose terms overflow (k among them) is taken again times 2^-64
// and scaled back.
// A dweight or training dx that is not finite in the compute type is taken again wholly in
// ACC_TYPE where that is wider (terms, sums and k), so that a term or sum past the compute type's
// range does not make an infinity or NaN of a gradient within it.
// With USE_SHARE_MEMORY the channel's g and v are kept in local memory between the passes. A
// double program takes eps from EXACT_EPS.

#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif
#ifndef GRAD_DTYPE
#error "Missing GRAD_DTYPE"
#endif
#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef WEIGHT_DTYPE
#error "Missing WEIGHT_DTYPE"
#endif
#ifndef MEAN_DTYPE
#error "Missing MEAN_DTYPE"
#endif
#ifndef VAR_DTYPE
#error "Missing VAR_DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif
#ifndef GRAD_WEIGHT_DTYPE
#error "Missing GRAD_WEIGHT_DTYPE"
#endif
#ifndef GRAD_BIAS_DTYPE
#error "Missing GRAD_BIAS_DTYPE"
#endif

#ifdef cl_khr_fp64
#define ACC_TYPE double
#else
#define ACC_TYPE COMPUTE_TYPE
#endif

#ifdef EXACT_EPS
#define EPS_VALUE EXACT_EPS
#else
#define EPS_VALUE eps
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARGS \
  __local COMPUTE_TYPE *__share_grad_data, __local COMPUTE_TYPE *__share_input_data,
#else
#define SHARE_ARGS
#endif
#ifdef ENABLE_GRAD_WEIGHT
#define GRAD_WEIGHT_ARG DECL_TENSOR1D(grad_weight),
#else
#define GRAD_WEIGHT_ARG
#endif
#ifdef ENABLE_GRAD_BIAS
#define GRAD_BIAS_ARG DECL_TENSOR1D(grad_bias),
#else
#define GRAD_BIAS_ARG
#endif
#ifdef ENABLE_GRAD_INPUT
#define OUT_ARG DECL_TENSOR3D(out),
#else
#define OUT_ARG
#endif

// Byte offset of element i of channel c in a [N, C, S] view.
#define CHANNEL_OFFSET(view, c, i, slice) \
  ((c) * view##_stride_y + ((i) % (slice)) * view##_stride_x + ((i) / (slice)) * view##_stride_z)

// Finite terms whose partial sums overflow are summed again times RESCUE_SCALE.
#define RESCUE_SCALE ((ACC_TYPE)0x1p-64)
#define RESCUE_UNSCALE ((ACC_TYPE)0x1p64)
#define RESCUE_SHIFT 64
// Products of finite factors past the range (up to the largest value squared) are summed times
// PRODUCT_SCALE^2 = 2^-PRODUCT_SHIFT, which leaves the largest of them 2^64 below the top of the
// range and the least of them 2^64 above the bottom of the normal values.
#ifdef cl_khr_fp64
#define PRODUCT_SCALE ((ACC_TYPE)0x1p-544)
#define PRODUCT_SHIFT 1088
#else
#define PRODUCT_SCALE ((ACC_TYPE)0x1p-96)
#define PRODUCT_SHIFT 192
#endif

// The work-group's sums in the accumulation type.
DEFINE_REDUCE_SUM(reduce_sum_acc, ACC_TYPE)

// value * 2^shift * r^power / divisor, from the significands, so that only the result may leave
// the range (value * 2^shift may lie past it).
ACC_TYPE unscaled_times(ACC_TYPE value, int shift, ACC_TYPE r, int power, ACC_TYPE divisor) {
  int value_exp = 0;
  int r_exp = 0;
  ACC_TYPE m = frexp(value, &value_exp);
  const ACC_TYPE r_significand = frexp(r, &r_exp);
  for (int p = 0; p < power; ++p) m *= r_significand;
  return ldexp(m / divisor, value_exp + power * r_exp + shift);
}

// A sum of finite terms (NaN where a term was NaN) with the infinite terms whose signs `infs`
// holds (bit 0 for +inf, bit 1 for -inf).
ACC_TYPE with_infinities(ACC_TYPE finite, int infs) {
  if (isnan(finite) || infs == 3) return (ACC_TYPE)NAN;
  if (infs == 1) return (ACC_TYPE)INFINITY;
  if (infs == 2) return -(ACC_TYPE)INFINITY;
  return finite;
}

inline void batch_norm_backward_body(
#ifdef USE_SHARE_MEMORY
    __local COMPUTE_TYPE* __share_grad_data, __local COMPUTE_TYPE* __share_input_data,
#endif
    __global uchar* grad_ptr, uint grad_stride_x, uint grad_stride_y, uint grad_stride_z,
    __global uchar* in_ptr, uint in_stride_x, uint in_stride_y, uint in_stride_z,
    __global uchar* weight_ptr, __global uchar* mean_ptr, __global uchar* var_ptr,
    __global uchar* grad_weight_ptr, __global uchar* grad_bias_ptr, __global uchar* out_ptr,
    uint out_stride_x, uint out_stride_y, uint out_stride_z, int slice_size, int reduction_size,
    float eps, bool train, __local ACC_TYPE* sum_grad_local, __local ACC_TYPE* sum_mult_local) {
  const int lid = get_local_id(0);
  const int c = get_global_id(1);
  const COMPUTE_TYPE weight_v = LOAD_ONE_F(WEIGHT_DTYPE, weight_ptr, c);
  const COMPUTE_TYPE mean_v = LOAD_ONE_F(MEAN_DTYPE, mean_ptr, c);
  const COMPUTE_TYPE var_v = LOAD_ONE_F(VAR_DTYPE, var_ptr, c);
  const COMPUTE_TYPE inv_std =
      train ? var_v
            : (COMPUTE_TYPE)((ACC_TYPE)1 / sqrt((ACC_TYPE)var_v + (ACC_TYPE)EPS_VALUE));

  // ACC_TYPE wider than the compute type: a dweight or training dx past the latter's range is
  // taken again in ACC_TYPE, from terms of ACC_TYPE.
  const bool widen = sizeof(ACC_TYPE) > sizeof(COMPUTE_TYPE);
  ACC_TYPE sum_grad = (ACC_TYPE)0;
  ACC_TYPE dotp = (ACC_TYPE)0;
  ACC_TYPE dotp_wide = (ACC_TYPE)0;
  for (int i = lid; i < reduction_size; i += BLOCK_SIZE) {
    const COMPUTE_TYPE g =
        LOAD_ONE_F(GRAD_DTYPE, grad_ptr + CHANNEL_OFFSET(grad, c, i, slice_size), 0);
    const COMPUTE_TYPE v = LOAD_ONE_F(IN_DTYPE, in_ptr + CHANNEL_OFFSET(in, c, i, slice_size), 0);
#ifdef USE_SHARE_MEMORY
    __share_grad_data[i] = g;
    __share_input_data[i] = v;
#endif
    sum_grad += (ACC_TYPE)g;
    dotp += (ACC_TYPE)((v - mean_v) * g);
    if (widen) dotp_wide += ((ACC_TYPE)v - (ACC_TYPE)mean_v) * (ACC_TYPE)g;
  }
  sum_grad = reduce_sum_acc(sum_grad_local, sum_grad, lid);
  dotp = reduce_sum_acc(sum_mult_local, dotp, lid);
  if (widen) dotp_wide = reduce_sum_acc(sum_mult_local, dotp_wide, lid);
  // Sums of ACC_TYPE no wider than the compute type may overflow part-way: in order, as the
  // framework adds them, a set whose partial sums stay within the range keeps a finite sum.
  // Where the finite terms' sum of g passes the range, their mean may not: it is taken about a
  // pivot (or from the scaled sum), so that g - mean does not meet an infinity.
  bool retaken = false;
  ACC_TYPE retaken_mean = (ACC_TYPE)0;
  ACC_TYPE scaled_past_dotp = (ACC_TYPE)NAN;
  int past_shift = RESCUE_SHIFT;
  if (sizeof(ACC_TYPE) == sizeof(COMPUTE_TYPE) && !(isfinite(sum_grad) && isfinite(dotp))) {
    if (lid == 0) {
      ACC_TYPE ordered_grad = (ACC_TYPE)0;
      ACC_TYPE ordered_dotp = (ACC_TYPE)0;
      ACC_TYPE scaled_grad = (ACC_TYPE)0;
      ACC_TYPE scaled_dotp = (ACC_TYPE)0;
      ACC_TYPE product_dotp = (ACC_TYPE)0;
      // The mean of g about its first finite value (exact for a channel of one value).
      ACC_TYPE pivot = (ACC_TYPE)0;
      ACC_TYPE spread = (ACC_TYPE)0;
      bool have_pivot = false;
      int product_infs = 0;
      // The signs of the infinite terms met: bit 0 for +inf, bit 1 for -inf.
      int grad_infs = 0;
      int dotp_infs = 0;
      for (int i = 0; i < reduction_size; ++i) {
        const COMPUTE_TYPE g =
            LOAD_ONE_F(GRAD_DTYPE, grad_ptr + CHANNEL_OFFSET(grad, c, i, slice_size), 0);
        const COMPUTE_TYPE v =
            LOAD_ONE_F(IN_DTYPE, in_ptr + CHANNEL_OFFSET(in, c, i, slice_size), 0);
        const COMPUTE_TYPE centred = v - mean_v;
        const ACC_TYPE term = (ACC_TYPE)(centred * g);
        if (isinf(g)) {
          grad_infs |= g > 0 ? 1 : 2;
        } else {
          ordered_grad += (ACC_TYPE)g;
          scaled_grad += (ACC_TYPE)g * RESCUE_SCALE;
          if (!have_pivot) pivot = (ACC_TYPE)g;
          have_pivot = true;
          spread += (ACC_TYPE)g - pivot;
        }
        if (isinf(term) && isfinite(centred) && isfinite(g)) {
          // A product of finite factors past the range: only the sum of such products scaled
          // by PRODUCT_SCALE^2 holds it (beside an infinite term, it is the infinity of its
          // sign, as the framework rounds it).
          product_infs |= term > 0 ? 1 : 2;
          product_dotp += ((ACC_TYPE)centred * PRODUCT_SCALE) * ((ACC_TYPE)g * PRODUCT_SCALE);
        } else if (isinf(term)) {
          dotp_infs |= term > 0 ? 1 : 2;
        } else {
          ordered_dotp += term;
          scaled_dotp += term * RESCUE_SCALE;
        }
      }
      const ACC_TYPE count = (ACC_TYPE)reduction_size;
      ACC_TYPE ordered_mean = ordered_grad / count;
      if (isinf(ordered_grad)) {
        ordered_grad = scaled_grad * RESCUE_UNSCALE;
        ordered_mean = isfinite(spread) ? pivot + spread / count
                                        : scaled_grad / count * RESCUE_UNSCALE;
      }
      // NaN where the finite terms' sum is within the range (or an infinite term decides it);
      // else the sum is past_dotp * 2^past_shift.
      ACC_TYPE past_dotp = (ACC_TYPE)NAN;
      int past_dotp_shift = RESCUE_SHIFT;
      if (dotp_infs != 0) dotp_infs |= product_infs;
      if (isinf(ordered_dotp) || product_infs != 0) {
        ACC_TYPE value = scaled_dotp;
        int shift = RESCUE_SHIFT;
        if (product_dotp != (ACC_TYPE)0) {
          // The other terms, below the range, join the products on their scale (where they
          // underflow there, they are below the products' rounding).
          value = product_dotp + ldexp(scaled_dotp, RESCUE_SHIFT - PRODUCT_SHIFT);
          shift = PRODUCT_SHIFT;
        }
        ordered_dotp = ldexp(value, shift);
        if (isinf(ordered_dotp) && dotp_infs == 0) {
          past_dotp = value;
          past_dotp_shift = shift;
        }
      }
      sum_grad_local[0] = with_infinities(ordered_grad, grad_infs);
      sum_mult_local[0] = with_infinities(ordered_dotp, dotp_infs);
      sum_grad_local[1] = with_infinities(ordered_mean, grad_infs);
      sum_mult_local[1] = past_dotp;
      sum_mult_local[2] = (ACC_TYPE)past_dotp_shift;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    sum_grad = sum_grad_local[0];
    dotp = sum_mult_local[0];
    retaken_mean = sum_grad_local[1];
    scaled_past_dotp = sum_mult_local[1];
    past_shift = (int)sum_mult_local[2];
    retaken = true;
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  // A dotp past the range whose products with rstd are within it: dweight and k from its scaled
  // value, scaled back.
  const bool dotp_past = retaken && !isnan(scaled_past_dotp);
  if (lid == 0) {
#ifdef ENABLE_GRAD_BIAS
    STORE_ONE_F(GRAD_BIAS_DTYPE, (COMPUTE_TYPE)sum_grad, grad_bias_ptr, c);
#endif
#ifdef ENABLE_GRAD_WEIGHT
    COMPUTE_TYPE dweight = (COMPUTE_TYPE)(dotp * (ACC_TYPE)inv_std);
    if (widen && !isfinite(dweight)) dweight = (COMPUTE_TYPE)(dotp_wide * (ACC_TYPE)inv_std);
    if (dotp_past) {
      dweight = (COMPUTE_TYPE)unscaled_times(scaled_past_dotp, past_shift, (ACC_TYPE)inv_std, 1,
                                             (ACC_TYPE)1);
    }
    STORE_ONE_F(GRAD_WEIGHT_DTYPE, dweight, grad_weight_ptr, c);
#endif
  }
#ifdef ENABLE_GRAD_INPUT
  // k from the sum rounded to the compute type, in the compute type (a cancellation in dx keeps
  // its rounding).
  COMPUTE_TYPE k = (COMPUTE_TYPE)dotp * inv_std * inv_std / (COMPUTE_TYPE)reduction_size;
  // k times RESCUE_SCALE (from dotp's own scaled value: k may pass the range where
  // (v - mean) * k does not), for a dx whose terms pass the range where dx does not.
  COMPUTE_TYPE k_scaled = (COMPUTE_TYPE)(dotp * RESCUE_SCALE) * inv_std * inv_std /
                         (COMPUTE_TYPE)reduction_size;
  if (dotp_past) {
    k_scaled = (COMPUTE_TYPE)unscaled_times(scaled_past_dotp, past_shift - RESCUE_SHIFT,
                                            (ACC_TYPE)inv_std, 2, (ACC_TYPE)reduction_size);
    k = (COMPUTE_TYPE)unscaled_times(scaled_past_dotp, past_shift, (ACC_TYPE)inv_std, 2,
                                     (ACC_TYPE)reduction_size);
  }
  const ACC_TYPE grad_mean_acc = retaken ? retaken_mean : sum_grad / (ACC_TYPE)reduction_size;
  const COMPUTE_TYPE grad_mean = (COMPUTE_TYPE)grad_mean_acc;
  const ACC_TYPE k_wide =
      dotp_wide * (ACC_TYPE)inv_std * (ACC_TYPE)inv_std / (ACC_TYPE)reduction_size;
  for (int i = lid; i < reduction_size; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
    const COMPUTE_TYPE g = __share_grad_data[i];
    const COMPUTE_TYPE v = __share_input_data[i];
#else
    const COMPUTE_TYPE g =
        LOAD_ONE_F(GRAD_DTYPE, grad_ptr + CHANNEL_OFFSET(grad, c, i, slice_size), 0);
    const COMPUTE_TYPE v = LOAD_ONE_F(IN_DTYPE, in_ptr + CHANNEL_OFFSET(in, c, i, slice_size), 0);
#endif
    COMPUTE_TYPE dx = train ? (((g - grad_mean) - (v - mean_v) * k) * inv_std) * weight_v
                            : (g * inv_std) * weight_v;
    if (train && widen && !isfinite(dx)) {
      const ACC_TYPE centred = (ACC_TYPE)v - (ACC_TYPE)mean_v;
      dx = (COMPUTE_TYPE)((((ACC_TYPE)g - grad_mean_acc) - centred * k_wide) *
                          (ACC_TYPE)inv_std * (ACC_TYPE)weight_v);
    }
    if (train && !widen && !isfinite(dx) && isfinite(g) && isfinite(v) && isfinite(grad_mean) &&
        isfinite(k_scaled)) {
      const COMPUTE_TYPE scale = (COMPUTE_TYPE)RESCUE_SCALE;
      dx = (((g * scale - grad_mean * scale) - (v - mean_v) * k_scaled) * inv_std) * weight_v *
           (COMPUTE_TYPE)RESCUE_UNSCALE;
    }
    STORE_ONE_F(OUT_DTYPE, dx, out_ptr + CHANNEL_OFFSET(out, c, i, slice_size), 0);
  }
#endif
}

#ifdef USE_SHARE_MEMORY
#define SHARE_PASS __share_grad_data, __share_input_data,
#else
#define SHARE_PASS
#endif
#ifdef ENABLE_GRAD_WEIGHT
#define GRAD_WEIGHT_PASS grad_weight_ptr
#else
#define GRAD_WEIGHT_PASS 0
#endif
#ifdef ENABLE_GRAD_BIAS
#define GRAD_BIAS_PASS grad_bias_ptr
#else
#define GRAD_BIAS_PASS 0
#endif
#ifdef ENABLE_GRAD_INPUT
#define OUT_PASS out_ptr, out_stride_x, out_stride_y, out_stride_z
#else
#define OUT_PASS 0, 0, 0, 0
#endif

#define BATCH_NORM_BACKWARD_KERNEL(function, train)                                              \
  __kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void function(               \
      SHARE_ARGS DECL_TENSOR3D(grad), DECL_TENSOR3D(in), DECL_TENSOR1D(weight),                 \
      DECL_TENSOR1D(mean), DECL_TENSOR1D(var), GRAD_WEIGHT_ARG GRAD_BIAS_ARG OUT_ARG int         \
          slice_size,                                                                            \
      int reduction_size, float norm, float eps) {                                               \
    __local ACC_TYPE sum_grad_local[BLOCK_SIZE];                                                 \
    __local ACC_TYPE sum_mult_local[BLOCK_SIZE];                                                 \
    batch_norm_backward_body(SHARE_PASS grad_ptr, grad_stride_x, grad_stride_y, grad_stride_z,   \
                             in_ptr, in_stride_x, in_stride_y, in_stride_z, weight_ptr,          \
                             mean_ptr, var_ptr, GRAD_WEIGHT_PASS, GRAD_BIAS_PASS, OUT_PASS,      \
                             slice_size, reduction_size, eps, train, sum_grad_local,            \
                             sum_mult_local);                                                    \
  }

BATCH_NORM_BACKWARD_KERNEL(batch_norm_backward, false)
BATCH_NORM_BACKWARD_KERNEL(batch_norm_backward_with_train, true)
