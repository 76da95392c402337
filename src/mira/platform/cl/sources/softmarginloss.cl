// #include "common.h"
// #include "elementwise.h"
// #include "loss.h"

inline FLOAT_VEC exp_with_exp2(FLOAT_VEC z) { return exp2(z * M_LOG2E_F); }

inline FLOAT_VEC softmarginloss_element(FLOAT_VEC x, FLOAT_VEC y) {
  return log(1.0f + exp_with_exp2(-1.0f * y * x));
}

DEFINE_ELEMENTWISE_LOSS(softmarginloss, softmarginloss_element)
