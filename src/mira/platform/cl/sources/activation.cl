// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef OP
#error "Missing OP"
#endif
#ifndef CONV_DTYPE
#error "Missing CONV_DTYPE"
#endif
#ifndef CONV_IS_FLOAT
#error "Missing CONV_IS_FLOAT"
#endif

#define CONV_VEC DECL_VEC_TYPE(CONV_DTYPE, VEC_SIZE)
#define OUT_VEC DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)
#define CONV(v) ((CONV_VEC)(v))

// Constants and arithmetic in the compute type: a double input is computed in double, with
// constants rounded once to it (never through float).
#define K(c) CONV(c)
#define SQRT_HALF_PI K(0.79788456080286535588)
#define SELU_ALPHA K(1.6732632423543772848170429916717)
#define SELU_SCALE K(1.0507009873554804934193349852946)
#define RSQRT2 K(0.70710678118654752440)

#define EXP(t) exp(t)
#define LOG(t) log(t)
#define SIGMOID(t) (K(1) / (K(1) + EXP(-(t))))
#define SOFTPLUS(t) (inv_beta * LOG(K(1) + EXP(beta * (t))))
#define SOFTPLUS_DEFAULT(t) LOG(K(1) + EXP(t))

// NaN passes through the clamping activations, as it does through the framework's: OpenCL's
// clamp, min and max may drop it. Strict comparisons also keep a zero equal to a zero bound as it
// is (relu(-0) is -0), where OpenCL's may give either sign.
#define IS_NAN(x) ((x) != (x))
#define KEEP_NAN(x, r) SELECT((r), (x), IS_NAN(x))
#define RAISE_TO(v, lo) SELECT((v), (lo), (v) < (lo))
#define LOWER_TO(v, hi) SELECT((v), (hi), (v) > (hi))
#define CLAMP_TO(x, lo, hi) LOWER_TO(RAISE_TO(x, lo), hi)
// The negative branches through expm1: exact near 0, and -0 stays -0.
#define CELU(x) SELECT(alpha * expm1((x) * inv_alpha), (x), (x) > K(0))
// As the framework's elu: zeros take the positive branch (their sign then follows scale's), and
// the negative coefficient is alpha * scale rounded in the compute type.
#define ELU_WITH(x, a, s, is) SELECT(expm1((x) * (is)) * ((a) * (s)), (x) * (s), (x) >= K(0))
#define ELU(x) ELU_WITH(x, alpha, scale, input_scale)
#if CONV_IS_FLOAT
// The sign test keeps the compiler from turning the select into a maximum, which on some targets
// gives +0 for -0.
#define RELU(x) SELECT((x), CONV(0), ((x) < CONV(0)) & signbit(x))
#else
#define RELU(x) RAISE_TO(x, CONV(0))
#endif
#define RELU6(x) CLAMP_TO(x, CONV(0), CONV(6))
// (x + beta / alpha) / (1 / alpha), as the framework's (x + 3) / 6: 1 / alpha is exact for its
// 1/6 (6), so that a double input gets the double quotient rather than x times the float nearest
// 1/6; the offset is added before the division, so that near x = -3 the cancellation is exact.
#define HARD_SIGMOID(x) \
  KEEP_NAN(x, clamp(((x) + K(beta) * K(inv_alpha)) / K(inv_alpha), K(0), K(1)))
// The factor is at most 1, so that x near the type's limit stays finite.
#define HARD_SWISH(x) ((x) * (clamp((x) + K(3), K(0), K(6)) / K(6)))
#define MISH(x) ((x) * tanh(SOFTPLUS_DEFAULT(x)))
#define HARD_TANH(x) CLAMP_TO(x, K(alpha), K(beta))
#define LEAKY_RELU(x) SELECT(alpha * (x), (x), (x) >= K(0))
#define GELU(x) gelu_erf(x)
#define GELUAPPROXIMATETANH(x) gelu_tanh(x)
#define SILU(x) ((x) * SIGMOID(x))
#define SELU(x) ELU_WITH(x, SELU_ALPHA, SELU_SCALE, K(1))
#define SWISH(x) ((x) * SIGMOID(alpha * (x)))
#define SRELU(x) SELECT((x) * (x), CONV(0), (x) < K(0))

// The parameters come in double for double data, so that they reach it unrounded.
#define PARAM FLOAT_TYPE(CONV_DTYPE)

#if CONV_IS_FLOAT
#if VEC_SIZE == 1
#define ANY_LANE(c) (c)
#else
#define ANY_LANE(c) any(c)
#endif

// x cdf(x). Below 0, 0.5 (1 + erf(x / sqrt 2)) cancels (from x = -8 in double it is 0 where the
// value is 1e-15); erfc(-x / sqrt 2) / 2 does not, but costs half as much again on vector lanes.
// Down to -2 the cancellation costs at most about ten ulp: in double, erfc for the lanes further
// out, computed only for vectors that hold one (each lane's form its own, whatever its
// neighbours). Float and half keep the framework's cancelling form (its float results, at a
// quarter of the cost).
inline CONV_VEC gelu_erf(CONV_VEC x) {
  CONV_VEC r = K(0.5) * x * (K(1) + erf(x * RSQRT2));
#ifdef COMPUTE_IN_DOUBLE
  if (ANY_LANE(x < K(-2))) r = SELECT(r, K(0.5) * x * erfc(x * -RSQRT2), x < K(-2));
#endif
  return r;
}

// Beyond this |u|, tanh(u) rounds to +-1 in the compute type (1 - |tanh(u)| is about 2 exp(-2|u|),
// below half an ulp of 1 from 13 ln 2 in float, 27.5 ln 2 in double). Said explicitly: some
// vector tanh stop an ulp short of +-1, and the framework's formula is exact there.
#ifdef COMPUTE_IN_DOUBLE
#define TANH_ROUNDS_TO_ONE 19.061547465398494
#else
#define TANH_ROUNDS_TO_ONE 9.010913347279288
#endif

// The tanh form, 0.5 x (1 + tanh(u)) with u = sqrt(2 / pi) (x + 0.044715 x^3), rounded in the
// framework's order.
inline CONV_VEC gelu_tanh(CONV_VEC x) {
  const CONV_VEC u = SQRT_HALF_PI * (x + K(0.044715) * (x * x * x));
  const CONV_VEC t = SELECT(tanh(u), copysign(K(1), u), fabs(u) > K(TANH_ROUNDS_TO_ONE));
  const CONV_VEC framework = K(0.5) * x * (K(1) + t);
  // 1 + tanh(u) cancels where tanh(u) nears -1, into rounding noise that differs between tanh
  // implementations (in double too: at u = -18.9 one gives -1 + 2^-53, another -1):
  // x / (1 + exp(-2u)) does not cancel. Where tanh(u) rounds to -1, the framework's zero (NaN
  // at -inf).
  return SELECT(x / (K(1) + EXP(K(-2) * u)), framework, u < K(-TANH_ROUNDS_TO_ONE));
}
#endif

FLAT_KERNEL(Activation,
            (DECL_TENSOR1D(in), DECL_TENSOR1D(out), PARAM alpha, PARAM beta, PARAM inv_alpha,
             PARAM inv_beta, PARAM scale, PARAM input_scale),
            (TENSOR1D_NAMES(in), TENSOR1D_NAMES(out), alpha, beta, inv_alpha, inv_beta, scale,
             input_scale)) {
  int g = get_global_id(0);
  if (g >= items) return;
  __global uchar* src = in_ptr + in_first_element_offset + FLAT_OFFSET(in, DTYPE, g);
  __global uchar* dst = out_ptr + out_first_element_offset + FLAT_OFFSET(out, OUT_DTYPE, g);
  CONV_VEC x = CONVERT(LOAD_AS(DTYPE, src), CONV_VEC);
  OUT_VEC y = CONVERT(OP(x), OUT_VEC);
  FLAT_STORE(y, OUT_DTYPE, dst, g);
}
