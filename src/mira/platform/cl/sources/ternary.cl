// a + (b / c) * alpha, a + (b * c) * alpha or a + c * (b - a) of three broadcast inputs of one
// element type (ternary and for-each ternary kernels).
// Definitions: OP (ADDCDIV, ADDCMUL or LERP), IN_DTYPE (inputs), DTYPE (output), VEC_SIZE_IN0..2,
// VEC_SIZE_OUT, IS_FLOAT (floating inputs) and the layout flags.
// #include "common.h"
// #include "broadcast.h"

#define IN_VEC DECL_VEC_TYPE(IN_DTYPE, VEC_SIZE_OUT)
#define IN_SCALAR DECL_VEC_TYPE(IN_DTYPE, 1)
#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE_OUT)

#if IS_FLOAT
#define OP_ADDCDIV(a, b, c) ((a) + ((b) / (c)) * alpha_in)
#else
BCAST_DEFINE_INT_DIV(int_div, IN_VEC, IN_SCALAR)
#define OP_ADDCDIV(a, b, c) ((a) + int_div(b, c) * alpha_in)
#endif
#define OP_ADDCMUL(a, b, c) ((a) + ((b) * (c)) * alpha_in)
#define OP_LERP(a, b, c) ((a) + (c) * ((b) - (a)))
#define APPLY_OP(op, a, b, c) CSTR(OP_, op)(a, b, c)
#define APPLY(op, a, b, c) APPLY_OP(op, a, b, c)

BCAST_KERNEL(ternary,
             (__global const uchar* in0_ptr, __global const uchar* in1_ptr,
              __global const uchar* in2_ptr, __global uchar* out_ptr, __constant uint* in0_strides,
              __constant uint* in1_strides, __constant uint* in2_strides,
              __constant uint* out_strides, __constant uint* fold_shapes, int out_ndim,
              int src0_step_x, int src1_step_x, int src2_step_x, int dst_step_x, float alpha),
             (in0_ptr, in1_ptr, in2_ptr, out_ptr, in0_strides, in1_strides, in2_strides,
              out_strides, fold_shapes, out_ndim, src0_step_x, src1_step_x, src2_step_x, dst_step_x,
              alpha)) {
  BCAST_BEGIN;
  const IN_SCALAR alpha_in = (IN_SCALAR)alpha;
  IN_VEC a = BCAST_LOAD(IN_DTYPE, VEC_SIZE_IN0, in0_ptr, in0_strides, src0_step_x, IN0_FORM);
  IN_VEC b = BCAST_LOAD(IN_DTYPE, VEC_SIZE_IN1, in1_ptr, in1_strides, src1_step_x, IN1_FORM);
  IN_VEC c = BCAST_LOAD(IN_DTYPE, VEC_SIZE_IN2, in2_ptr, in2_strides, src2_step_x, IN2_FORM);
  OUT_VEC result = CONVERT(APPLY(OP, a, b, c), OUT_VEC);
  BCAST_STORE(result, out_ptr, out_strides, dst_step_x);
}
