// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

__kernel void gelu_backward(GRADIENT_ARGS, int items) {
  GRADIENT_LOAD(FLOAT_VEC, x, g);
  FLOAT_VEC v = (x * x) * -0.5f;
  FLOAT_VEC r = g * (0.5f + 0.5f * erf_eval(x * M_SQRT1_2_F) +
                     x * 0.3989422804014326f * exp2(v * M_LOG2E_F));
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
