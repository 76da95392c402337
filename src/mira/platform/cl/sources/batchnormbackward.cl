// #include "common.h"
// #include "norm_common.h"

// Gradients of batch normalisation, one work-group of BLOCK_SIZE items per channel c of the
// [N, C, S] views; element i of the channel is plane position i mod S of sample i / S. With
// dotp = sum((v - mean) * g) and the rstd r (the saved one in training, else
// 1 / sqrt(var[c] + eps)):
//   batch_norm_backward:            dx = g * r * weight.
//   batch_norm_backward_with_train: dx = (g - sum(g) / n - (v - mean) * k) * r * weight,
//                                   k = dotp * r * r / n.
// Both store dweight = dotp * r and dbias = sum(g) where enabled. The operations and their order
// are the framework's: each term, k included, is rounded to the compute type; each item sums its
// terms in the compute type, and the work-group's sums, dweight and sum(g) / n from them, are
// kept in ACC_TYPE (double where the device has it) and rounded once. With USE_SHARE_MEMORY the channel's g and v
// are kept in local memory between the passes. A double program takes eps from EXACT_EPS.

#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif
#ifndef GRAD_DTYPE
#error "Missing GRAD_DTYPE"
#endif
#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef WEIGHT_DTYPE
#error "Missing WEIGHT_DTYPE"
#endif
#ifndef MEAN_DTYPE
#error "Missing MEAN_DTYPE"
#endif
#ifndef VAR_DTYPE
#error "Missing VAR_DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif
#ifndef GRAD_WEIGHT_DTYPE
#error "Missing GRAD_WEIGHT_DTYPE"
#endif
#ifndef GRAD_BIAS_DTYPE
#error "Missing GRAD_BIAS_DTYPE"
#endif

#ifdef cl_khr_fp64
#define ACC_TYPE double
#else
#define ACC_TYPE COMPUTE_TYPE
#endif

#ifdef EXACT_EPS
#define EPS_VALUE EXACT_EPS
#else
#define EPS_VALUE eps
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARGS \
  __local COMPUTE_TYPE *__share_grad_data, __local COMPUTE_TYPE *__share_input_data,
#else
#define SHARE_ARGS
#endif
#ifdef ENABLE_GRAD_WEIGHT
#define GRAD_WEIGHT_ARG DECL_TENSOR1D(grad_weight),
#else
#define GRAD_WEIGHT_ARG
#endif
#ifdef ENABLE_GRAD_BIAS
#define GRAD_BIAS_ARG DECL_TENSOR1D(grad_bias),
#else
#define GRAD_BIAS_ARG
#endif
#ifdef ENABLE_GRAD_INPUT
#define OUT_ARG DECL_TENSOR3D(out),
#else
#define OUT_ARG
#endif

// Byte offset of element i of channel c in a [N, C, S] view.
#define CHANNEL_OFFSET(view, c, i, slice) \
  ((c) * view##_stride_y + ((i) % (slice)) * view##_stride_x + ((i) / (slice)) * view##_stride_z)

// The work-group's sums in the accumulation type.
DEFINE_REDUCE_SUM(reduce_sum_acc, ACC_TYPE)

inline void batch_norm_backward_body(
#ifdef USE_SHARE_MEMORY
    __local COMPUTE_TYPE* __share_grad_data, __local COMPUTE_TYPE* __share_input_data,
#endif
    __global uchar* grad_ptr, uint grad_stride_x, uint grad_stride_y, uint grad_stride_z,
    __global uchar* in_ptr, uint in_stride_x, uint in_stride_y, uint in_stride_z,
    __global uchar* weight_ptr, __global uchar* mean_ptr, __global uchar* var_ptr,
    __global uchar* grad_weight_ptr, __global uchar* grad_bias_ptr, __global uchar* out_ptr,
    uint out_stride_x, uint out_stride_y, uint out_stride_z, int slice_size, int reduction_size,
    float eps, bool train, __local ACC_TYPE* sum_grad_local, __local ACC_TYPE* sum_mult_local) {
  const int lid = get_local_id(0);
  const int c = get_global_id(1);
  const COMPUTE_TYPE weight_v = LOAD_ONE_F(WEIGHT_DTYPE, weight_ptr, c);
  const COMPUTE_TYPE mean_v = LOAD_ONE_F(MEAN_DTYPE, mean_ptr, c);
  const COMPUTE_TYPE var_v = LOAD_ONE_F(VAR_DTYPE, var_ptr, c);
  const COMPUTE_TYPE inv_std =
      train ? var_v
            : (COMPUTE_TYPE)((ACC_TYPE)1 / sqrt((ACC_TYPE)var_v + (ACC_TYPE)EPS_VALUE));

  // Each item's terms in the compute type, the work-group's sum of them in ACC_TYPE.
  COMPUTE_TYPE item_grad = (COMPUTE_TYPE)0;
  COMPUTE_TYPE item_dotp = (COMPUTE_TYPE)0;
  for (int i = lid; i < reduction_size; i += BLOCK_SIZE) {
    const COMPUTE_TYPE g =
        LOAD_ONE_F(GRAD_DTYPE, grad_ptr + CHANNEL_OFFSET(grad, c, i, slice_size), 0);
    const COMPUTE_TYPE v = LOAD_ONE_F(IN_DTYPE, in_ptr + CHANNEL_OFFSET(in, c, i, slice_size), 0);
#ifdef USE_SHARE_MEMORY
    __share_grad_data[i] = g;
    __share_input_data[i] = v;
#endif
    item_grad += g;
    item_dotp += (v - mean_v) * g;
  }
  const ACC_TYPE sum_grad = reduce_sum_acc(sum_grad_local, (ACC_TYPE)item_grad, lid);
  const ACC_TYPE dotp = reduce_sum_acc(sum_mult_local, (ACC_TYPE)item_dotp, lid);
  if (lid == 0) {
#ifdef ENABLE_GRAD_BIAS
    STORE_ONE_F(GRAD_BIAS_DTYPE, (COMPUTE_TYPE)sum_grad, grad_bias_ptr, c);
#endif
#ifdef ENABLE_GRAD_WEIGHT
    STORE_ONE_F(GRAD_WEIGHT_DTYPE, (COMPUTE_TYPE)(dotp * (ACC_TYPE)inv_std), grad_weight_ptr, c);
#endif
  }
#ifdef ENABLE_GRAD_INPUT
  // k from the sum rounded to the compute type, in the compute type (a cancellation in dx keeps
  // its rounding).
  const COMPUTE_TYPE k = (COMPUTE_TYPE)dotp * inv_std * inv_std / (COMPUTE_TYPE)reduction_size;
  const COMPUTE_TYPE grad_mean = (COMPUTE_TYPE)(sum_grad / (ACC_TYPE)reduction_size);
  for (int i = lid; i < reduction_size; i += BLOCK_SIZE) {
#ifdef USE_SHARE_MEMORY
    const COMPUTE_TYPE g = __share_grad_data[i];
    const COMPUTE_TYPE v = __share_input_data[i];
#else
    const COMPUTE_TYPE g =
        LOAD_ONE_F(GRAD_DTYPE, grad_ptr + CHANNEL_OFFSET(grad, c, i, slice_size), 0);
    const COMPUTE_TYPE v = LOAD_ONE_F(IN_DTYPE, in_ptr + CHANNEL_OFFSET(in, c, i, slice_size), 0);
#endif
    const COMPUTE_TYPE dx = train ? (((g - grad_mean) - (v - mean_v) * k) * inv_std) * weight_v
                                  : (g * inv_std) * weight_v;
    STORE_ONE_F(OUT_DTYPE, dx, out_ptr + CHANNEL_OFFSET(out, c, i, slice_size), 0);
  }
#endif
}

#ifdef USE_SHARE_MEMORY
#define SHARE_PASS __share_grad_data, __share_input_data,
#else
#define SHARE_PASS
#endif
#ifdef ENABLE_GRAD_WEIGHT
#define GRAD_WEIGHT_PASS grad_weight_ptr
#else
#define GRAD_WEIGHT_PASS 0
#endif
#ifdef ENABLE_GRAD_BIAS
#define GRAD_BIAS_PASS grad_bias_ptr
#else
#define GRAD_BIAS_PASS 0
#endif
#ifdef ENABLE_GRAD_INPUT
#define OUT_PASS out_ptr, out_stride_x, out_stride_y, out_stride_z
#else
#define OUT_PASS 0, 0, 0, 0
#endif

#define BATCH_NORM_BACKWARD_KERNEL(function, train)                                              \
  __kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void function(               \
      SHARE_ARGS DECL_TENSOR3D(grad), DECL_TENSOR3D(in), DECL_TENSOR1D(weight),                 \
      DECL_TENSOR1D(mean), DECL_TENSOR1D(var), GRAD_WEIGHT_ARG GRAD_BIAS_ARG OUT_ARG int         \
          slice_size,                                                                            \
      int reduction_size, float norm, float eps) {                                               \
    __local ACC_TYPE sum_grad_local[BLOCK_SIZE];                                                 \
    __local ACC_TYPE sum_mult_local[BLOCK_SIZE];                                                 \
    batch_norm_backward_body(SHARE_PASS grad_ptr, grad_stride_x, grad_stride_y, grad_stride_z,   \
                             in_ptr, in_stride_x, in_stride_y, in_stride_z, weight_ptr,          \
                             mean_ptr, var_ptr, GRAD_WEIGHT_PASS, GRAD_BIAS_PASS, OUT_PASS,      \
                             slice_size, reduction_size, eps, train, sum_grad_local,            \
                             sum_mult_local);                                                    \
  }

BATCH_NORM_BACKWARD_KERNEL(batch_norm_backward, false)
BATCH_NORM_BACKWARD_KERNEL(batch_norm_backward_with_train, true)
