// #include "common.h"
// #include "elementwise.h"
// #include "loss.h"

inline FLOAT_VEC mseloss_element(FLOAT_VEC x, FLOAT_VEC y) { return (x - y) * (x - y); }

DEFINE_ELEMENTWISE_LOSS(mseloss, mseloss_element)
