// Selection of x where a condition is non-zero and of y elsewhere, all three broadcast.
// Definitions: IN0_DTYPE (condition), CON_DTYPE (signed integer type of the values' width),
// IN_DTYPE (x and y), DTYPE (output), VEC_SIZE_IN0..2, VEC_SIZE_OUT and the
// layout flags.
// #include "common.h"
// #include "broadcast.h"

#define PASTE_(a, b) a##b
#define PASTE(a, b) PASTE_(a, b)
#define IS_HALF_half 1
// Half values held as float (no cl_khr_fp16) are selected with a mask of float's width.
#if !defined(MIRA_OPENCL_FP16_ENABLED) && PASTE(IS_HALF_, IN_DTYPE)
#define MASK_DTYPE int
#else
#define MASK_DTYPE CON_DTYPE
#endif

#define IN_VEC DECL_VEC_TYPE(IN_DTYPE, VEC_SIZE_OUT)
#define COND_VEC DECL_VEC_TYPE(IN0_DTYPE, VEC_SIZE_OUT)
#define MASK_VEC DECL_VEC_TYPE(MASK_DTYPE, VEC_SIZE_OUT)
#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE_OUT)

BCAST_KERNEL(where,
             (__global const uchar* in0_ptr, __global const uchar* in1_ptr,
              __global const uchar* in2_ptr, __global uchar* out_ptr, __constant uint* in0_strides,
              __constant uint* in1_strides, __constant uint* in2_strides,
              __constant uint* out_strides, __constant uint* fold_shapes, int out_ndim,
              int src0_step_x, int src1_step_x, int src2_step_x, int dst_step_x),
             (in0_ptr, in1_ptr, in2_ptr, out_ptr, in0_strides, in1_strides, in2_strides,
              out_strides, fold_shapes, out_ndim, src0_step_x, src1_step_x, src2_step_x,
              dst_step_x)) {
  BCAST_BEGIN;
  COND_VEC condition =
      BCAST_LOAD(IN0_DTYPE, VEC_SIZE_IN0, in0_ptr, in0_strides, src0_step_x, IN0_FORM);
  IN_VEC src1 = BCAST_LOAD(IN_DTYPE, VEC_SIZE_IN1, in1_ptr, in1_strides, src1_step_x, IN1_FORM);
  IN_VEC src2 = BCAST_LOAD(IN_DTYPE, VEC_SIZE_IN2, in2_ptr, in2_strides, src2_step_x, IN2_FORM);
  // The condition is tested in its own type; only the outcome takes the values' width.
#if VEC_SIZE_OUT == 1
  IN_VEC dst = condition != 0 ? src1 : src2;
#else
  IN_VEC dst = select(src2, src1, CONVERT(condition != (COND_VEC)0, MASK_VEC));
#endif
  OUT_VEC result = CONVERT(dst, OUT_VEC);
  BCAST_STORE(result, out_ptr, out_strides, dst_step_x);
}
