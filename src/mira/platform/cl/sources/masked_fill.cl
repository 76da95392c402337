// y = value where the mask is non-zero, x elsewhere; x and the mask broadcast against y.
// Definitions: IN_DTYPE (x), MASK_DTYPE (mask), DTYPE (y), VEC_SIZE_IN0, VEC_SIZE_IN1,
// VEC_SIZE_OUT and the layout flags.
// #include "common.h"
// #include "broadcast.h"

#define VEC_TYPE DECL_VEC_TYPE(DTYPE, VEC_SIZE_OUT)
#define VEC_IN_TYPE DECL_VEC_TYPE(IN_DTYPE, VEC_SIZE_OUT)
#define VEC_MASK_TYPE DECL_VEC_TYPE(MASK_DTYPE, VEC_SIZE_OUT)

BCAST_KERNEL(masked_fill,
             (__global const uchar* in0_ptr, __global const uchar* in1_ptr, __global uchar* out_ptr,
              __constant uint* in0_strides, __constant uint* in1_strides,
              __constant uint* out_strides, __constant uint* fold_shapes, int out_ndim,
              int src0_step_x, int src1_step_x, int dst_step_x, float value),
             (in0_ptr, in1_ptr, out_ptr, in0_strides, in1_strides, out_strides, fold_shapes,
              out_ndim, src0_step_x, src1_step_x, dst_step_x, value)) {
  BCAST_BEGIN;
  VEC_IN_TYPE x_in =
      BCAST_LOAD(IN_DTYPE, VEC_SIZE_IN0, in0_ptr, in0_strides, src0_step_x, IN0_FORM);
  VEC_MASK_TYPE mask =
      BCAST_LOAD(MASK_DTYPE, VEC_SIZE_IN1, in1_ptr, in1_strides, src1_step_x, IN1_FORM);
  // The mask is tested in y's type, so a NaN mask fills and 0.5 into an integer y does not.
  VEC_TYPE fill = (VEC_TYPE)((DECL_VEC_TYPE(DTYPE, 1))value);
  VEC_TYPE result = (CONVERT(mask, VEC_TYPE) != (VEC_TYPE)0) ? fill : CONVERT(x_in, VEC_TYPE);
  BCAST_STORE(result, out_ptr, out_strides, dst_step_x);
}
