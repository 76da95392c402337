// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

FLAT_KERNEL(threshold_backward, (GRADIENT_ARGS, float threshold),
            (GRADIENT_NAMES, threshold)) {
  GRADIENT_LOAD(VEC_TYPE, x, g);
  VEC_TYPE r = SELECT(g, (VEC_TYPE)(0), x <= (VEC_TYPE)(threshold));
  FLAT_STORE(r, DTYPE, out_ptr + offset, i);
}
