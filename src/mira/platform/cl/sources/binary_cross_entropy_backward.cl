// #include "common.h"

// Gradient of the binary cross entropy with respect to the probabilities:
// g * (p - t) / max(p - p * p, EPSILON) * w, times inv_numel for the mean. The incoming gradient
// is one value per element without a reduction, else the first grad element for every element.

#define EPSILON 1e-12f

#define LOAD1(type, ptr) convert_float(VLOAD_TYPED(type, 1)(0, (__global type*)(ptr)))
#define AT(type, view, i) LOAD1(type, view##_ptr + (i) * (int)sizeof(type))

#ifdef USE_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#define WEIGHT_AT(i) AT(T3_DTYPE, weight, i)
#else
#define WEIGHT_ARG
#define WEIGHT_AT(i) 1.0f
#endif

#if defined(USE_REDUCTION_MEAN) || defined(USE_REDUCTION_SUM)
#define GRAD_AT(i) AT(T0_DTYPE, grad, 0)
#else
#define GRAD_AT(i) AT(T0_DTYPE, grad, i)
#endif

__kernel void binary_cross_entropy_backward(DECL_TENSOR1D(grad), DECL_TENSOR1D(in),
                                            DECL_TENSOR1D(target), WEIGHT_ARG DECL_TENSOR1D(out),
                                            float inv_numel, int n) {
  int i = get_global_id(0);
  if (i >= n) return;
  float p = AT(T1_DTYPE, in, i);
  float d = GRAD_AT(i) * (p - AT(T2_DTYPE, target, i)) / fmax(p - p * p, EPSILON) * WEIGHT_AT(i);
#ifdef USE_REDUCTION_MEAN
  d *= inv_numel;
#endif
  VSTORE_TYPED(DTYPE, 1)(CONVERT(d, DECL_VEC_TYPE(DTYPE, 1)), 0,
                         (__global DTYPE*)(out_ptr + i * (int)sizeof(DTYPE)));
}
