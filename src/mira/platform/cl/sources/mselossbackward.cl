// #include "common.h"
// #include "elementwise.h"
// #include "loss.h"

// Gradient of the squared difference: (scale * (x - y)) * g.

__kernel void mselossbackward(LOSS_GRAD_ARGS) {
  int i = get_global_id(0);
  if (i >= items) return;
  int e = FLAT_FIRST(i);
  FLOAT_VEC x = LOAD_FLOAT(INPUT_DTYPE, input, e);
  FLOAT_VEC y = LOAD_FLOAT(TARGET_DTYPE, target, e);
  OUT_VEC r = CONVERT((scale * (x - y)) * LOAD_GRAD(e), OUT_VEC);
  FLAT_STORE(r, OUT_DTYPE, out_ptr + e * (int)sizeof(OUT_DTYPE), i);
}
