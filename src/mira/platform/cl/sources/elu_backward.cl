// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef ALPHA
#error "Missing ALPHA"
#endif

#define EXP(t) exp2((t) * (VEC_TYPE)(M_LOG2E_F))

FLAT_KERNEL(elu_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(VEC_TYPE, x, g);
  // The framework's choice: alpha at 0, g for NaN.
  VEC_TYPE r = SELECT(g, g * (VEC_TYPE)(ALPHA) * EXP(x), x <= (VEC_TYPE)(0));
  FLAT_STORE(r, DTYPE, out_ptr + offset, i);
}
