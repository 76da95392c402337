// #include "common.h"
// #include "elementwise.h"

// The element-wise loss programs: DEFINE_ELEMENTWISE_LOSS(prefix, loss) makes prefix_none (one
// loss per element, stored as OUT_DTYPE) and prefix_mean (one work-group of BLOCK_SIZE adds all
// losses in float and stores their total times `rcp` in the first output element), where
// loss(x, y) maps float vectors of VEC_SIZE inputs and targets to their losses.

#ifndef __MIRA_CL_LOSS_H__
#define __MIRA_CL_LOSS_H__

#define OUT_VEC DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)

// Sum of the lanes of a float vector.
#if VEC_SIZE == 1
#define SUM_LANES(v) (v)
#else
#define SUM_LANES(v) dot(v, (FLOAT_VEC)(1.0f))
#endif

// The losses of the VEC_SIZE elements from element e.
#define LOSS_AT(loss, e)                                                                    \
  loss(CONVERT(LOAD_AS(IN_DTYPE, src_ptr + (e) * (int)sizeof(IN_DTYPE)), FLOAT_VEC),        \
       CONVERT(LOAD_AS(TARGET_DTYPE, target_ptr + (e) * (int)sizeof(TARGET_DTYPE)), FLOAT_VEC))

#define DEFINE_ELEMENTWISE_LOSS(prefix, loss)                                                    \
  __kernel void prefix##_none(DECL_TENSOR1D(src), DECL_TENSOR1D(target), DECL_TENSOR1D(dst),     \
                              int items) {                                                       \
    int i = get_global_id(0);                                                                    \
    if (i >= items) return;                                                                      \
    int e = FLAT_FIRST(i);                                                                       \
    OUT_VEC r = CONVERT(LOSS_AT(loss, e), OUT_VEC);                                              \
    FLAT_STORE(r, OUT_DTYPE, dst_ptr + e * (int)sizeof(OUT_DTYPE), i);                           \
  }                                                                                              \
                                                                                                 \
  __kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void prefix##_mean(           \
      DECL_TENSOR1D(src), DECL_TENSOR1D(target), DECL_TENSOR1D(dst), float rcp,                  \
      uint mult_of_vector_size) {                                                                \
    __local FLOAT_VEC sum_local[BLOCK_SIZE];                                                     \
    int l = get_local_id(0);                                                                     \
    FLOAT_VEC acc = (FLOAT_VEC)(0.0f);                                                           \
    LEFTOVER_LOSS(loss);                                                                         \
    for (uint v = l; v < mult_of_vector_size; v += BLOCK_SIZE) {                                 \
      acc += LOSS_AT(loss, VEC_SIZE_LEFTOVER + (int)v * VEC_SIZE);                               \
    }                                                                                            \
    sum_local[l] = acc;                                                                          \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                \
    for (int stride = BLOCK_SIZE / 2; stride > 0; stride /= 2) {                                 \
      if (l < stride) {                                                                          \
        acc += sum_local[l + stride];                                                            \
        sum_local[l] = acc;                                                                      \
      }                                                                                          \
      barrier(CLK_LOCAL_MEM_FENCE);                                                              \
    }                                                                                            \
    if (l == 0) {                                                                                \
      float total = SUM_LANES(sum_local[0]) * rcp;                                               \
      VSTORE_TYPED(OUT_DTYPE, 1)(CONVERT(total, DECL_VEC_TYPE(OUT_DTYPE, 1)), 0,                 \
                                 (__global OUT_DTYPE*)dst_ptr);                                  \
    }                                                                                            \
  }

// Work item 0 adds the elements before the whole vectors (only VEC_SIZE 4 leaves any).
#if VEC_SIZE_LEFTOVER == 0
#define LEFTOVER_LOSS(loss)
#else
#define LEFTOVER_LOSS(loss)                                                          \
  if (l == 0) {                                                                      \
    acc.x = dot(LOSS_AT(loss, 0), (float4)(VEC_SIZE_LEFTOVER > 0, VEC_SIZE_LEFTOVER > 1, \
                                           VEC_SIZE_LEFTOVER > 2, 0));               \
  }
#endif

// VEC_SIZE elements of `type` from element e of the view `view`, as floats.
#define LOAD_FLOAT(type, view, e) \
  CONVERT(LOAD_AS(type, view##_ptr + (e) * (int)sizeof(type)), FLOAT_VEC)

// The gradients' incoming gradient at element e: one per element without a reduction (either
// switch), else the one value of the reduced loss.
#if defined(IS_NONE) || defined(USE_REDUCTION_NONE)
#define LOAD_GRAD(e) LOAD_FLOAT(GRAD_DTYPE, grad, e)
#else
#define LOAD_GRAD(e) \
  ((FLOAT_VEC)(convert_float(VLOAD_TYPED(GRAD_DTYPE, 1)(0, (__global GRAD_DTYPE*)grad_ptr))))
#endif

// The gradients' arguments: incoming gradient, input, target, result, scale, item count.
#define LOSS_GRAD_ARGS                                                                    \
  DECL_TENSOR1D(grad), DECL_TENSOR1D(input), DECL_TENSOR1D(target), DECL_TENSOR1D(out), \
      float scale, int items

#endif  // __MIRA_CL_LOSS_H__
