// #include "common.h"

// The one-dimensional elementwise programs (unary, activation, logit, threshold and the
// activation gradients): work item i covers VEC_SIZE elements of dense views. With a leftover,
// every item after the first moves back so that the last one ends on the last element; item 0
// then overlaps item 1 and stores only the lanes item 1 does not cover, so that in place no
// element is computed from a value already replaced.

#ifndef __MIRA_CL_ELEMENTWISE_H__
#define __MIRA_CL_ELEMENTWISE_H__

#ifndef VEC_SIZE
#error "Missing VEC_SIZE"
#endif
// The leftover, the element count modulo VEC_SIZE: a kernel argument after the item count
// (FLAT_ITEMS), so that a new length costs no program, unless the program is built with
// VEC_SIZE_LEFTOVER. A program taking it as an argument has two entry points over one form
// function (FLAT_KERNEL), each compiled with the constant `flat_tail`: `name` for counts of whole
// vectors, whose items' addresses stay linear, which the compiler vectorises across work items,
// and `name_tail` for counts with a leftover. No item chooses between both forms at run time:
// such a choice keeps every item's loads from being vectorised.
#define FLAT_ITEMS int items, int leftover
#if defined(VEC_SIZE_LEFTOVER)
#define FLAT_LEFTOVER VEC_SIZE_LEFTOVER
#define FLAT_TAIL_FORM (VEC_SIZE_LEFTOVER != 0)
#else
#define FLAT_LEFTOVER (flat_tail ? leftover : 0)
#define FLAT_TAIL_FORM flat_tail
#endif

// TWO_FORM_KERNELS with the parameters `params` and FLAT_ITEMS.
#define FLAT_KERNEL(name, params, args) \
  TWO_FORM_KERNELS(name, (UNWRAP params, FLAT_ITEMS), (UNWRAP args, items, leftover), flat_tail)
// The parameter names of DECL_TENSOR1D(name) and DECL_TENSOR3D(name).
#define TENSOR1D_NAMES(name) \
  name##_ptr, name##_stride_x, name##_step_x, name##_first_element_offset
#define TENSOR3D_NAMES(name)                                                              \
  name##_ptr, name##_stride_x, name##_step_x, name##_stride_y, name##_step_y, name##_stride_z, \
      name##_step_z, name##_first_element_offset

#define FLOAT_VEC DECL_VEC_TYPE(float, VEC_SIZE)
// The compute type of the gradient programs: double for double elements, float otherwise.
#ifdef COMPUTE_IN_DOUBLE
#define REAL_VEC DECL_VEC_TYPE(double, VEC_SIZE)
#else
#define REAL_VEC FLOAT_VEC
#endif
#define REAL(c) ((REAL_VEC)(c))

// b where c holds, else a; lane by lane for vectors.
#if VEC_SIZE == 1
#define SELECT(a, b, c) ((c) ? (b) : (a))
#else
#define SELECT(a, b, c) select(a, b, c)
#endif

// VEC_SIZE elements of `type` at the byte address `ptr`, in the type's compute type.
#define LOAD_AS(type, ptr) VLOAD_TYPED(type, VEC_SIZE)(0, (__global type*)(ptr))

// First element of item i.
#define FLAT_FIRST(i) max((i) * VEC_SIZE - (VEC_SIZE - FLAT_LEFTOVER) % VEC_SIZE, 0)

// Byte offset of item i in the view `view` of elements of `type`.
#define FLAT_OFFSET(view, type, i) \
  (FLAT_TAIL_FORM ? FLAT_FIRST(i) * (int)sizeof(type) : (i) * (int)(view##_step_x))

// Stores item i's VEC_SIZE results of `type` at the byte address `ptr`.
#define FLAT_STORE(data, type, ptr, i)                                          \
  STORE_VECTOR_TAIL(data, type, (__global type*)(ptr), VEC_SIZE, FLAT_LEFTOVER, \
                    FLAT_LEFTOVER != 0 && (i) == 0)

// The gradient programs of one element type DTYPE: their tensor arguments (incoming gradient,
// forward operand, result), and the start of their body, which declares the item `i`, the byte
// `offset` of its elements in all three views, and its forward operand `x` and gradient `g`
// converted to `vec_type`.
#define GRADIENT_ARGS DECL_TENSOR1D(grad), DECL_TENSOR1D(in), DECL_TENSOR1D(out)
#define GRADIENT_NAMES TENSOR1D_NAMES(grad), TENSOR1D_NAMES(in), TENSOR1D_NAMES(out)
#define VEC_TYPE DECL_VEC_TYPE(DTYPE, VEC_SIZE)
#define GRADIENT_LOAD(vec_type, x, g) \
  int i = get_global_id(0);                                          \
  if (i >= items) return;                                            \
  int offset = FLAT_OFFSET(in, DTYPE, i);                            \
  vec_type x = CONVERT(LOAD_AS(DTYPE, in_ptr + offset), vec_type);   \
  vec_type g = CONVERT(LOAD_AS(DTYPE, grad_ptr + offset), vec_type)

// Rational approximation of erf on [-4, 4] (float vectors); arguments beyond are clamped.
inline FLOAT_VEC evaluate_polynomial_alpha(FLOAT_VEC s) {
  FLOAT_VEC p = -2.72614225801306e-10f;
  p = p * s + 2.77068142495902e-08f;
  p = p * s + -2.10102402082508e-06f;
  p = p * s + -5.69250639462346e-05f;
  p = p * s + -7.34990630326855e-04f;
  p = p * s + -2.95459980854025e-03f;
  return p * s + -1.60960333262415e-02f;
}

inline FLOAT_VEC evaluate_polynomial_beta(FLOAT_VEC s) {
  FLOAT_VEC q = -1.45660718464996e-05f;
  q = q * s + -2.13374055278905e-04f;
  q = q * s + -1.68282697438203e-03f;
  q = q * s + -7.37332916720468e-03f;
  q = q * s + -1.42647390514189e-02f;
  return 1.0f / q;
}

inline FLOAT_VEC erf_eval(FLOAT_VEC v) {
  FLOAT_VEC c = clamp(v, -4.0f, 4.0f);
  FLOAT_VEC s = c * c;
  return c * evaluate_polynomial_alpha(s) * evaluate_polynomial_beta(s);
}

#endif  // __MIRA_CL_ELEMENTWISE_H__
