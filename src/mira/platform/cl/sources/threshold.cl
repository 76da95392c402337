// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif


FLAT_KERNEL(Threshold, (DECL_TENSOR1D(in), DECL_TENSOR1D(out), float threshold, float value),
            (TENSOR1D_NAMES(in), TENSOR1D_NAMES(out), threshold, value)) {
  int i = get_global_id(0);
  if (i >= items) return;
  __global uchar* src = in_ptr + in_first_element_offset + FLAT_OFFSET(in, DTYPE, i);
#ifdef INPLACE
  __global uchar* dst = src;
#else
  __global uchar* dst = out_ptr + out_first_element_offset + FLAT_OFFSET(out, DTYPE, i);
#endif
  VEC_TYPE x = LOAD_AS(DTYPE, src);
  VEC_TYPE r = SELECT(x, (VEC_TYPE)(value), x <= (VEC_TYPE)(threshold));
  FLAT_STORE(r, DTYPE, dst, i);
}
