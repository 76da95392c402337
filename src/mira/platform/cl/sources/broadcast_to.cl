// The input expanded to the output's shape: dimensions of extent 1, and leading dimensions the
// input lacks, are repeated. Definitions: DTYPE, VEC_SIZE_IN0 (1 when the input's row is one
// element), VEC_SIZE_OUT and the layout flags of "broadcast.h".
// #include "common.h"
// #include "broadcast.h"

BCAST_KERNEL(broadcast_to,
             (__global const uchar* in0_ptr, __global uchar* out_ptr, __constant uint* in0_strides,
              __constant uint* out_strides, __constant uint* fold_shapes, int out_ndim,
              int src0_step_x, int dst_step_x),
             (in0_ptr, out_ptr, in0_strides, out_strides, fold_shapes, out_ndim, src0_step_x,
              dst_step_x)) {
  BCAST_BEGIN;
  DECL_VEC_TYPE(DTYPE, VEC_SIZE_OUT)
  data = BCAST_LOAD(DTYPE, VEC_SIZE_IN0, in0_ptr, in0_strides, src0_step_x, IN0_FORM);
  BCAST_STORE(data, out_ptr, out_strides, dst_step_x);
}
