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
#define ELU(x) SELECT(alpha * expm1(x), (x), (x) > K(0))
#if CONV_IS_FLOAT
// The sign test keeps the compiler from turning the select into a maximum, which on some targets
// gives +0 for -0.
#define RELU(x) SELECT((x), CONV(0), ((x) < CONV(0)) & signbit(x))
#else
#define RELU(x) RAISE_TO(x, CONV(0))
#endif
#define RELU6(x) CLAMP_TO(x, CONV(0), CONV(6))
// x / (1 / alpha): 1 / alpha is exact for the framework's 1/6 (6), so that a double input gets
// the double x / 6 rather than x times the float nearest 1/6.
#define HARD_SIGMOID(x) KEEP_NAN(x, clamp((x) / K(inv_alpha) + K(beta), K(0), K(1)))
// The factor is at most 1, so that x near the type's limit stays finite.
#define HARD_SWISH(x) ((x) * (clamp((x) + K(3), K(0), K(6)) / K(6)))
#define MISH(x) ((x) * tanh(SOFTPLUS_DEFAULT(x)))
#define HARD_TANH(x) CLAMP_TO(x, K(alpha), K(beta))
#define LEAKY_RELU(x) SELECT(alpha * (x), (x), (x) >= K(0))
#define GELU(x) (K(0.5) * (x) * (K(1) + erf((x) * RSQRT2)))
// 0.5 x (1 + tanh(u)) as x / (1 + exp(-2u)): 1 + tanh(u) cancels where tanh(u) rounds near -1
// and leaves rounding noise times a large x instead of 0.
#define GELUAPPROXIMATETANH(x) \
  ((x) / (K(1) + EXP(K(-2) * SQRT_HALF_PI * ((x) + K(0.044715) * (x) * (x) * (x)))))
#define SILU(x) ((x) * SIGMOID(x))
#define SELU(x) (SELU_SCALE * SELECT(SELU_ALPHA * expm1(x), (x), (x) > K(0)))
#define SWISH(x) ((x) * SIGMOID(alpha * (x)))
#define SRELU(x) SELECT((x) * (x), CONV(0), (x) < K(0))

// The parameters come in double for double data, so that they reach it unrounded.
#define PARAM FLOAT_TYPE(CONV_DTYPE)

__kernel void Activation(DECL_TENSOR1D(in), DECL_TENSOR1D(out), PARAM alpha, PARAM beta,
                         PARAM inv_alpha, PARAM inv_beta, int items) {
  int g = get_global_id(0);
  if (g >= items) return;
  __global uchar* src = in_ptr + in_first_element_offset + FLAT_OFFSET(in, DTYPE, g);
  __global uchar* dst = out_ptr + out_first_element_offset + FLAT_OFFSET(out, OUT_DTYPE, g);
  CONV_VEC x = CONVERT(LOAD_AS(DTYPE, src), CONV_VEC);
  OUT_VEC y = CONVERT(OP(x), OUT_VEC);
  FLAT_STORE(y, OUT_DTYPE, dst, g);
}
