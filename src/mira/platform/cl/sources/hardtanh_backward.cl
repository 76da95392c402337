// #include "common.h"
// #include "elementwise.h"

#ifndef GRAD_DTYPE
#error "Missing GRAD_DTYPE"
#endif
#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif

#define GRAD_VEC DECL_VEC_TYPE(GRAD_DTYPE, VEC_SIZE)
#define OUT_VEC DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)

FLAT_KERNEL(hardtanh_backward,
            (DECL_TENSOR1D(grad), DECL_TENSOR1D(in), DECL_TENSOR1D(out), float alpha, float beta),
            (TENSOR1D_NAMES(grad), TENSOR1D_NAMES(in), TENSOR1D_NAMES(out), alpha, beta)) {
  int i = get_global_id(0);
  if (i >= items) return;
  int grad_offset = FLAT_OFFSET(grad, GRAD_DTYPE, i);
  int in_offset = FLAT_OFFSET(in, IN_DTYPE, i);
  int out_offset = FLAT_OFFSET(out, OUT_DTYPE, i);
  GRAD_VEC g = LOAD_AS(GRAD_DTYPE, grad_ptr + grad_offset);
  // Compared in the gradient's type, so that the lane masks match the values they select.
  GRAD_VEC x = CONVERT(LOAD_AS(IN_DTYPE, in_ptr + in_offset), GRAD_VEC);
  GRAD_VEC r = SELECT(g, (GRAD_VEC)(0), x <= (GRAD_VEC)(alpha) || x >= (GRAD_VEC)(beta));
  FLAT_STORE(CONVERT(r, OUT_VEC), OUT_DTYPE, out_ptr + out_offset, i);
}
