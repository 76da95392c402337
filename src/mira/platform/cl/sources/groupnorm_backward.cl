// #include "common.h"
// #include "norm_common.h"

// Gradients of group normalisation over the [N, C, S] views, from the output gradient, the input
// and the (sample, group) statistics at element n * G + g of the [N, G] mean and rstd, in float.
//   X_BACKWARD:  groupnorm_backward_grad_x, one work-group of BLOCK_SIZE items per (group,
//                sample): dx = grad * rstd * w + xhat * c2 + c3, xhat = (x - mean) * rstd, with
//                the group's sums of grad * w and grad * w * xhat; the input (and the gradient)
//                kept in local memory as the USE_*_SHARE_MEMORY options allow. Centring each x
//                first keeps a large mean from cancelling against its spread.
//   WB_BACKWARD: groupnorm_backward_grad_wb, one item per channel (`items` of them):
//                dweight = sum((x - mean) * grad) * rstd, dbias = sum(grad).

#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef GRAD_DTYPE
#error "Missing GRAD_DTYPE"
#endif
#ifndef MEAN_DTYPE
#error "Missing MEAN_DTYPE"
#endif
#ifndef RSTD_DTYPE
#error "Missing RSTD_DTYPE"
#endif

#ifdef X_BACKWARD
#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif

#ifdef USE_INPUT_SHARE_MEMORY
#define X_SHARE_ARG __local FVEC *__share_x,
#else
#define X_SHARE_ARG
#endif
#ifdef USE_GRAD_SHARE_MEMORY
#define GRAD_SHARE_ARG __local FVEC *__share_grad,
#else
#define GRAD_SHARE_ARG
#endif
#ifdef USE_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#define WEIGHT_OF(c) LOAD_ONE_F(WEIGHT_DTYPE, weight_ptr, c)
#else
#define WEIGHT_ARG
#define WEIGHT_OF(c) ((COMPUTE_TYPE)1)
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void groupnorm_backward_grad_x(
    X_SHARE_ARG GRAD_SHARE_ARG DECL_TENSOR3D(grad), DECL_TENSOR3D(src), DECL_TENSOR2D(mean),
    DECL_TENSOR2D(rstd), WEIGHT_ARG DECL_TENSOR3D(dst), int channel_per_group,
    int mult_of_vector_size, float inv_normalized_size, int leftover) {
  __local FVEC sum_db_local[BLOCK_SIZE];
  __local FVEC sum_ds_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int g = get_global_id(1);
  const int n = get_global_id(2);
  const int count = mult_of_vector_size;
  const COMPUTE_TYPE inv_n =
      INV_COUNT(channel_per_group * ROW_ELEMENTS(leftover, count), inv_normalized_size);
  const COMPUTE_TYPE mean_val = LOAD_ONE_F(MEAN_DTYPE, mean_ptr + n * mean_stride_y, g);
  const COMPUTE_TYPE rstd_val = LOAD_ONE_F(RSTD_DTYPE, rstd_ptr + n * rstd_stride_y, g);

  FVEC sum_db = (COMPUTE_TYPE)0;
  FVEC sum_ds = (COMPUTE_TYPE)0;
  for (int c = 0; c < channel_per_group; ++c) {
    const int channel = g * channel_per_group + c;
    const COMPUTE_TYPE w = WEIGHT_OF(channel);
    __global uchar* grad_row = grad_ptr + n * grad_stride_z + channel * grad_stride_y;
    __global uchar* src_row = src_ptr + n * src_stride_z + channel * src_stride_y;
    __global GRAD_DTYPE* grad_main = (__global GRAD_DTYPE*)grad_row + leftover;
    __global IN_DTYPE* src_main = (__global IN_DTYPE*)src_row + leftover;
    if (lid == 0 && leftover != 0) {
      FVEC db = LOAD_F(GRAD_DTYPE, grad_row, 0) * w;
      VEC_LANE0(sum_db) += head_sum(db, leftover);
      VEC_LANE0(sum_ds) +=
          head_sum(db * ((LOAD_F(IN_DTYPE, src_row, 0) - mean_val) * rstd_val), leftover);
    }
    for (int i = lid; i < count; i += BLOCK_SIZE) {
      FVEC x = LOAD_F(IN_DTYPE, src_main, i);
      FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
#ifdef USE_INPUT_SHARE_MEMORY
      __share_x[i + c * count] = x;
#endif
#ifdef USE_GRAD_SHARE_MEMORY
      __share_grad[i + c * count] = dy;
#endif
      sum_db += dy * w;
      sum_ds += dy * w * ((x - mean_val) * rstd_val);
    }
  }
  const COMPUTE_TYPE db_val = reduce_sum(sum_db_local, sum_db, lid);
  const COMPUTE_TYPE ds_val = reduce_sum(sum_ds_local, sum_ds, lid);
  // The sums take normalised values, so that huge deviations overflow neither them nor c2.
  const COMPUTE_TYPE c2 = -ds_val * rstd_val * inv_n;
  const COMPUTE_TYPE c3 = -db_val * rstd_val * inv_n;

  for (int c = 0; c < channel_per_group; ++c) {
    const int channel = g * channel_per_group + c;
    const COMPUTE_TYPE c1 = rstd_val * WEIGHT_OF(channel);
    __global uchar* grad_row = grad_ptr + n * grad_stride_z + channel * grad_stride_y;
    __global uchar* src_row = src_ptr + n * src_stride_z + channel * src_stride_y;
    __global uchar* dst_row = dst_ptr + n * dst_stride_z + channel * dst_stride_y;
    __global GRAD_DTYPE* grad_main = (__global GRAD_DTYPE*)grad_row + leftover;
    __global IN_DTYPE* src_main = (__global IN_DTYPE*)src_row + leftover;
    __global DTYPE* dst_main = (__global DTYPE*)dst_row + leftover;
    if (lid == 0 && leftover != 0) {
      FVEC dx = LOAD_F(GRAD_DTYPE, grad_row, 0) * c1 +
                ((LOAD_F(IN_DTYPE, src_row, 0) - mean_val) * rstd_val) * c2 + c3;
      STORE_HEAD_F(DTYPE, dx, dst_row, leftover);
    }
    for (int i = lid; i < count; i += BLOCK_SIZE) {
#ifdef USE_INPUT_SHARE_MEMORY
      FVEC x = __share_x[i + c * count];
#else
      FVEC x = LOAD_F(IN_DTYPE, src_main, i);
#endif
#ifdef USE_GRAD_SHARE_MEMORY
      FVEC dy = __share_grad[i + c * count];
#else
      FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
#endif
      STORE_F(DTYPE, dy * c1 + ((x - mean_val) * rstd_val) * c2 + c3, dst_main, i);
    }
  }
}
#endif  // X_BACKWARD

#ifdef WB_BACKWARD
#ifdef SAVE_WEIGHT
#define GRAD_WEIGHT_ARG DECL_TENSOR1D(grad_weight),
#else
#define GRAD_WEIGHT_ARG
#endif
#ifdef SAVE_BIAS
#define GRAD_BIAS_ARG DECL_TENSOR1D(grad_bias),
#else
#define GRAD_BIAS_ARG
#endif

__kernel void groupnorm_backward_grad_wb(DECL_TENSOR3D(grad), DECL_TENSOR3D(src),
                                         DECL_TENSOR2D(mean), DECL_TENSOR2D(rstd),
                                         GRAD_WEIGHT_ARG GRAD_BIAS_ARG int batch,
                                         int channel_per_group, int plane_size, int items) {
  const int cid = get_global_id(0);
  if (cid >= items) return;
  const int group = cid / channel_per_group;
  COMPUTE_TYPE d_weight = (COMPUTE_TYPE)0;
  COMPUTE_TYPE d_bias = (COMPUTE_TYPE)0;
  for (int b = 0; b < batch; ++b) {
    const COMPUTE_TYPE mean_v = LOAD_ONE_F(MEAN_DTYPE, mean_ptr + b * mean_stride_y, group);
    const COMPUTE_TYPE rstd_v = LOAD_ONE_F(RSTD_DTYPE, rstd_ptr + b * rstd_stride_y, group);
    __global uchar* grad_row = grad_ptr + b * grad_stride_z + cid * grad_stride_y;
    __global uchar* src_row = src_ptr + b * src_stride_z + cid * src_stride_y;
    COMPUTE_TYPE db = (COMPUTE_TYPE)0;
    COMPUTE_TYPE ds = (COMPUTE_TYPE)0;
    for (int i = 0; i < plane_size; ++i) {
      const COMPUTE_TYPE dy = LOAD_ONE_F(GRAD_DTYPE, grad_row, i);
      db += dy;
      ds += (LOAD_ONE_F(IN_DTYPE, src_row, i) - mean_v) * dy;
    }
    d_weight += ds * rstd_v;
    d_bias += db;
  }
#ifdef SAVE_WEIGHT
  STORE_ONE_F(GRAD_WEIGHT_DTYPE, d_weight, grad_weight_ptr, cid);
#endif
#ifdef SAVE_BIAS
  STORE_ONE_F(GRAD_BIAS_DTYPE, d_bias, grad_bias_ptr, cid);
#endif
}
#endif  // WB_BACKWARD
