// #include "common.h"

#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif
#ifndef PARAM_DTYPE
#error "Missing PARAM_DTYPE"
#endif

// out[i] = start + step * i, computed in PARAM_DTYPE, for i below items.
__kernel void arange_generic(__global OUT_DTYPE* out, PARAM_DTYPE start, PARAM_DTYPE step,
                             int items) {
  int i = get_global_id(0);
  if (i >= items) return;
  PARAM_DTYPE value = start + step * (PARAM_DTYPE)i;
  VSTORE_TYPED(OUT_DTYPE, 1)(CONVERT(value, DECL_VEC_TYPE(OUT_DTYPE, 1)), i, out);
}
