// #include "common.h"

// Binary cross entropy of probabilities `in` against targets, optionally weighted per element:
// -w * (t * ln p + (1 - t) * ln(1 - p)), both p and 1 - p clamped to at least EPSILON so that a
// probability of exactly 0 or 1 gives a finite loss (and 0 where its term's factor is 0).
// With WITH_LOGITS (set by bce_with_logits_loss.cl, which comes first) `in` holds logits x,
// p = sigmoid(x), the logarithms are formed stably from x, and the positive term is scaled by a
// per-element positive weight with WITH_POS_WEIGHT.

#ifndef BCE_NONE
#define BCE_NONE binary_cross_entropy_loss
#define BCE_MEAN bce_mean
#endif

#define EPSILON 1e-12f

#define LOAD1(type, ptr) convert_float(VLOAD_TYPED(type, 1)(0, (__global type*)(ptr)))
#define STORE1(value, type, ptr) \
  VSTORE_TYPED(type, 1)(CONVERT(value, DECL_VEC_TYPE(type, 1)), 0, (__global type*)(ptr))

#if WITH_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#define WEIGHT_AT(i) LOAD1(WEIGHT_DTYPE, weight_ptr + (i) * (int)sizeof(WEIGHT_DTYPE))
#else
#define WEIGHT_ARG
#define WEIGHT_AT(i) 1.0f
#endif

#if WITH_POS_WEIGHT
#define POS_WEIGHT_ARG DECL_TENSOR1D(pos_weight),
#define POS_WEIGHT_AT(i) \
  LOAD1(POS_WEIGHT_DTYPE, pos_weight_ptr + (i) * (int)sizeof(POS_WEIGHT_DTYPE))
#else
#define POS_WEIGHT_ARG
#define POS_WEIGHT_AT(i) 1.0f
#endif

#ifdef WITH_LOGITS
// ln(1 + e^z) without overflow.
inline float Softplus(float z) { return fmax(z, 0.0f) + log1p(exp(-fabs(z))); }

// ln p = -softplus(-x), ln(1 - p) = -softplus(x).
inline float BceLoss(float x, float t, float w, float q) {
  return w * (q * t * Softplus(-x) + (1.0f - t) * Softplus(x));
}
#else
inline float BceLoss(float p, float t, float w, float q) {
  float lp = log(fmax(p, EPSILON));
  float lq = log(fmax(1.0f - p, EPSILON));
  return -w * (q * t * lp + (1.0f - t) * lq);
}
#endif

#define LOSS_AT(i)                                                                        \
  BceLoss(LOAD1(DTYPE, in_ptr + (i) * (int)sizeof(DTYPE)),                                \
          LOAD1(TARGET_DTYPE, target_ptr + (i) * (int)sizeof(TARGET_DTYPE)), WEIGHT_AT(i), \
          POS_WEIGHT_AT(i))

#define BCE_ARGS \
  DECL_TENSOR1D(in), DECL_TENSOR1D(target), WEIGHT_ARG POS_WEIGHT_ARG DECL_TENSOR1D(out)

// One loss per element.
__kernel void BCE_NONE(BCE_ARGS, int n) {
  int i = get_global_id(0);
  if (i >= n) return;
  STORE1(LOSS_AT(i), OUT_DTYPE, out_ptr + i * (int)sizeof(OUT_DTYPE));
}

// One work-group adds every loss in float, in a fixed order, and stores the total times `scale`
// in the first output element.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void BCE_MEAN(BCE_ARGS, int n,
                                                                                float scale) {
  __local float sum_local[BLOCK_SIZE];
  int l = get_local_id(0);
  float acc = 0.0f;
  for (int i = l; i < n; i += BLOCK_SIZE) acc += LOSS_AT(i);
  sum_local[l] = acc;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride /= 2) {
    if (l < stride) sum_local[l] += sum_local[l + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (l == 0) STORE1(sum_local[0] * scale, OUT_DTYPE, out_ptr);
}
