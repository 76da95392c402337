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

#define CONV_VEC DECL_VEC_TYPE(CONV_DTYPE, VEC_SIZE)
#define OUT_VEC DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)
#define CONV(v) ((CONV_VEC)(v))

#define SQRT_HALF_PI 0.7978845834732056f
#define SELU_ALPHA 1.6732632423543773f
#define SELU_SCALE 1.0507009873554805f
#define RSQRT2 M_SQRT1_2_F
#define INV_LOG2_E (1.0f / M_LOG2E_F)
#define TWO_LOG2_E (2.0f * M_LOG2E_F)

#define EXP(t) exp2((t) * M_LOG2E_F)
#define LOG(t) (log2(t) * INV_LOG2_E)
#define SIGMOID(t) (1.0f / (1.0f + EXP(-(t))))
#define FAST_TANH(t) (2.0f / (1.0f + exp2(-(t) * TWO_LOG2_E)) - 1.0f)
#define SOFTPLUS(t) (inv_beta * LOG(1.0f + EXP(beta * (t))))
#define SOFTPLUS_DEFAULT(t) LOG(1.0f + EXP(t))

#define CELU(x) (max((x), 0.0f) + min(alpha * (EXP((x) * inv_alpha) - 1.0f), 0.0f))
#define ELU(x) SELECT(alpha * (EXP(x) - 1.0f), (x), (x) > 0.0f)
// NaN passes through the clamping activations, as it does through the framework's.
#define IS_NAN(x) ((x) != (x))
#define RELU(x) SELECT(CONV(0), (x), (x) > CONV(0) || IS_NAN(x))
#define RELU6(x) SELECT(clamp((x), CONV(0), CONV(6)), (x), IS_NAN(x))
#define HARD_SIGMOID(x) clamp(alpha * (x) + beta, 0.0f, 1.0f)
#define HARD_SWISH(x) (clamp((x) + 3.0f, 0.0f, 6.0f) * (x) / 6.0f)
#define MISH(x) ((x) * FAST_TANH(SOFTPLUS_DEFAULT(x)))
#define HARD_TANH(x) SELECT(clamp((x), alpha, beta), (x), IS_NAN(x))
#define LEAKY_RELU(x) SELECT(alpha * (x), (x), (x) >= 0.0f)
#define GELU(x) (0.5f * (x) * (1.0f + erf_eval((x) * RSQRT2)))
#define GELUAPPROXIMATETANH(x) \
  (0.5f * (x) * (1.0f + tanh(SQRT_HALF_PI * ((x) + 0.044715f * (x) * (x) * (x)))))
#define SILU(x) ((x) * SIGMOID(x))
#define SELU(x) (SELU_SCALE * SELECT(SELU_ALPHA * (EXP(x) - 1.0f), (x), (x) > 0.0f))
#define SWISH(x) ((x) * SIGMOID(alpha * (x)))
#define SRELU(x) SELECT(CONV(0), (x) * (x), (x) >= 0.0f)

__kernel void Activation(DECL_TENSOR1D(in), DECL_TENSOR1D(out), float alpha, float beta,
                         float inv_alpha, float inv_beta, int items) {
  int g = get_global_id(0);
  if (g >= items) return;
  __global uchar* src = in_ptr + in_first_element_offset + FLAT_OFFSET(in, DTYPE, g);
  __global uchar* dst = out_ptr + out_first_element_offset + FLAT_OFFSET(out, OUT_DTYPE, g);
  CONV_VEC x = CONVERT(LOAD_AS(DTYPE, src), CONV_VEC);
  OUT_VEC y = CONVERT(OP(x), OUT_VEC);
  FLAT_STORE(y, OUT_DTYPE, dst, g);
}
