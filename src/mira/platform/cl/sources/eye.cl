// #include "common.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

// Writes 1 at (x, x) for x below items; the host has zeroed the rest of the output.
__kernel void eye(DECL_TENSOR2D(out), int items) {
  int x = get_global_id(0);
  if (x >= items) return;
  __global DTYPE* at = (__global DTYPE*)(out_ptr + x * out_stride_x + x * out_stride_y);
  VSTORE_TYPED(DTYPE, 1)(CONVERT(1, DECL_VEC_TYPE(DTYPE, 1)), 0, at);
}
