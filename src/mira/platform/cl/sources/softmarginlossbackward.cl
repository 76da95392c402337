// #include "common.h"
// #include "elementwise.h"
// #include "loss.h"

// Gradient of log(1 + exp(-y x)): ((scale * y) * g) * (sigmoid(y x) - 1).

inline FLOAT_VEC exp_with_exp2(FLOAT_VEC z) { return exp2(z * M_LOG2E_F); }
inline FLOAT_VEC sigmoid(FLOAT_VEC z) { return 1.0f / (1.0f + exp_with_exp2(-1.0f * z)); }

__kernel void softmarginlossbackward(LOSS_GRAD_ARGS) {
  int i = get_global_id(0);
  if (i >= items) return;
  int e = FLAT_FIRST(i);
  FLOAT_VEC x = LOAD_FLOAT(INPUT_DTYPE, input, e);
  FLOAT_VEC y = LOAD_FLOAT(TARGET_DTYPE, target, e);
  OUT_VEC r = CONVERT(((scale * y) * LOAD_GRAD(e)) * (sigmoid(y * x) - 1.0f), OUT_VEC);
  FLAT_STORE(r, OUT_DTYPE, out_ptr + e * (int)sizeof(OUT_DTYPE), i);
}
