// #include "common.h"
// #include "elementwise.h"
// #include "loss.h"

inline FLOAT_VEC l1loss_element(FLOAT_VEC x, FLOAT_VEC y) { return fabs(x - y); }

DEFINE_ELEMENTWISE_LOSS(l1loss, l1loss_element)
