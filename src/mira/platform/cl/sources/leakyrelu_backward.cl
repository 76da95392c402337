// #include "common.h"
// #include "elementwise.h"

#define OUT_VEC DECL_VEC_TYPE(DOUT_TYPE, VEC_SIZE)

FLAT_KERNEL(leakyrelu_backward,
            (DECL_TENSOR1D(grad), DECL_TENSOR1D(in), DECL_TENSOR1D(out), float negative_slope),
            (TENSOR1D_NAMES(grad), TENSOR1D_NAMES(in), TENSOR1D_NAMES(out), negative_slope)) {
  int i = get_global_id(0);
  if (i >= items) return;
  int offset = FLAT_OFFSET(in, DIN_TYPE, i);
  FLOAT_VEC g = CONVERT(LOAD_AS(DGRAD_TYPE, grad_ptr + offset), FLOAT_VEC);
  FLOAT_VEC x = CONVERT(LOAD_AS(DIN_TYPE, in_ptr + offset), FLOAT_VEC);
  OUT_VEC r = CONVERT(SELECT(g * negative_slope, g, x > 0.0f), OUT_VEC);
  FLAT_STORE(r, DOUT_TYPE, out_ptr + offset, i);
}
