// #include "common.h"
// #include "elementwise.h"

// Gradient of the negative log likelihood, out[n, c, r]: -g * w[c] where target[n, r] is c,
// else 0. A target outside [0, M) or equal to ignore_index matches no class and is never used
// as an offset. Work item (x, c, n) covers VEC_SIZE positions r.

#define LOAD1(type, ptr) VLOAD_TYPED(type, 1)(0, (__global type*)(ptr))
#define OUT_VEC DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)
#define INT_VEC DECL_VEC_TYPE(int, VEC_SIZE)
#define EPS 1e-9f

#ifdef IS_NONE
#define GRAD_DECL DECL_TENSOR2D(grad)
#else
#define GRAD_DECL DECL_TENSOR1D(grad)
#endif
#ifdef WITH_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#else
#define WEIGHT_ARG
#endif

__kernel void nlllossbackward(GRAD_DECL, DECL_TENSOR2D(target), WEIGHT_ARG
                              DECL_TENSOR1D(total_weight), DECL_TENSOR3D(out), int ignore_index,
                              int items) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  int z = get_global_id(2);
  if (x >= items) return;
  int e = FLAT_FIRST(x);
  INT_VEC t = CONVERT(LOAD_AS(TARGET_DTYPE, target_ptr + e * (int)sizeof(TARGET_DTYPE) +
                                                z * target_stride_y),
                      INT_VEC);
  FLOAT_VEC o = SELECT((FLOAT_VEC)(0.0f), (FLOAT_VEC)(-1.0f), t == y && t != ignore_index);
#ifdef IS_NONE
  FLOAT_VEC g = CONVERT(
      LOAD_AS(GRAD_DTYPE, grad_ptr + e * (int)sizeof(GRAD_DTYPE) + z * grad_stride_y), FLOAT_VEC);
#else
  FLOAT_VEC g = (FLOAT_VEC)(convert_float(LOAD1(GRAD_DTYPE, grad_ptr)));
#endif
#ifdef IS_MEAN
  g = g / (convert_float(LOAD1(TOTAL_WEIGHT_DTYPE, total_weight_ptr)) + EPS);
#endif
#ifdef WITH_WEIGHT
  g = g * convert_float(LOAD1(WEIGHT_DTYPE, weight_ptr + y * weight_stride_x));
#endif
  OUT_VEC r = CONVERT(o * g, OUT_VEC);
  FLAT_STORE(r, OUT_DTYPE,
             out_ptr + e * (int)sizeof(OUT_DTYPE) + y * out_stride_y + z * out_stride_z, x);
}
