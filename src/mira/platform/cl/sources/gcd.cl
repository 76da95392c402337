// Greatest common divisor of the magnitudes of two broadcast integer inputs, one element per work
// item, with the whole geometry compiled in.
// Definitions: IN0_DTYPE, IN1_DTYPE, DTYPE, ACC_DTYPE (unsigned type of the wider input's width),
// FOLDED_SHAPE_k, DIM_SEQUENCE (the output dims from the outermost down to 2), FOLDED_BATCH (the
// product of the output dims 3 and up), IN0_STEP_0, IN1_STEP_0, OUT_STEP_0 and the byte strides
// IN0_STRIDE_i, IN1_STRIDE_i, OUT_STRIDE_i of every grid dimension i.
// #include "static_assert.h"
// #include "nargs.h"
// #include "common.h"

// One step of turning z into the coordinates of the folded output dims.
#define GCD_UNFOLD(unused, index, dim)                 \
  {                                                    \
    const int c = d / FOLDED_SHAPE_##dim;              \
    in0_offset += c * IN0_STRIDE_##dim;                \
    in1_offset += c * IN1_STRIDE_##dim;                \
    out_offset += c * OUT_STRIDE_##dim;                \
    d -= c * FOLDED_SHAPE_##dim;                       \
  }

__kernel void gcd(__global const uchar* in0_ptr, __global const uchar* in1_ptr,
                  __global uchar* out_ptr, int x_size) {
  const int i = get_global_id(0);
  const int j = get_global_id(1);
  const int k = get_global_id(2);
  if (i >= x_size) return;
  // Strides are literals: the terms of the dimensions an operand does not move along vanish.
  int in0_offset = i * IN0_STEP_0 + j * IN0_STRIDE_1;
  int in1_offset = i * IN1_STEP_0 + j * IN1_STRIDE_1;
  int out_offset = i * OUT_STEP_0 + j * OUT_STRIDE_1;
#if FOLDED_BATCH == 1
  in0_offset += k * IN0_STRIDE_2;
  in1_offset += k * IN1_STRIDE_2;
  out_offset += k * OUT_STRIDE_2;
#else
  int d = k;
  FORARGS(unused, GCD_UNFOLD, DIM_SEQUENCE)
#endif
  ACC_DTYPE a = CONVERT(
      abs(VLOAD_TYPED(IN0_DTYPE, 1)(0, (__global const IN0_DTYPE*)(in0_ptr + in0_offset))),
      ACC_DTYPE);
  ACC_DTYPE b = CONVERT(
      abs(VLOAD_TYPED(IN1_DTYPE, 1)(0, (__global const IN1_DTYPE*)(in1_ptr + in1_offset))),
      ACC_DTYPE);
  while (a != 0) {
    ACC_DTYPE r = b % a;
    b = a;
    a = r;
  }
  VSTORE_TYPED(DTYPE, 1)(CONVERT(b, DECL_VEC_TYPE(DTYPE, 1)), 0,
                         (__global DTYPE*)(out_ptr + out_offset));
}
