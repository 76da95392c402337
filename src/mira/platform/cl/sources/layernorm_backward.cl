// #include "common.h"
// #include "norm_common.h"

// Gradients of layer normalisation over the rows of the (R, N) views, from the output gradient
// dy, the input x and the row statistics mean and rstd saved by the forward pass, in COMPUTE_TYPE.
//   X_BACKWARD:  layernorm_backward_grad_x, one work-group of BLOCK_SIZE items per row:
//                dx = rstd / N * (N * g - sum(g) - xhat * sum(g * xhat)), g = dy * weight,
//                xhat = (x - mean) * rstd. A row whose sums or statistics are not finite (an
//                infinite or NaN operand) takes the framework's dx = a * dy * weight + b * x + c
//                instead (grad_x_framework), so that infinities and NaN spread as they do there.
//                x, dy and the weight are kept in local memory as the USE_*_SHARE_MEMORY options
//                allow.
//   WB_BACKWARD: layernorm_backward_grad_wb, one item per vector of columns summing over the
//                rows: dweight = sum(dy * xhat) (SAVE_WEIGHT), dbias = sum(dy) (SAVE_BIAS).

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
#ifdef USE_WEIGHT_SHARE_MEMORY
#define W_SHARE_ARG __local FVEC *__share_w,
#else
#define W_SHARE_ARG
#endif
#ifdef USE_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#define WEIGHT_AT(ptr, i) LOAD_F(WEIGHT_DTYPE, ptr, i)
#else
#define WEIGHT_ARG
#define WEIGHT_AT(ptr, i) ((FVEC)((COMPUTE_TYPE)1))
#endif

// The framework's dx = a * dy * w + b * x + c of a row, a = rstd, b = (db * mean - ds) * a^3 / N,
// c = -b * mean - db * a / N, with ds = sum(dy * x * w) and its fused products (they decide where
// an infinity times a rounding residue gives an infinity rather than NaN): for rows whose
// operands or statistics are not all finite, where NaN and infinities spread as there. Every
// item takes ds over the whole row itself, so that this rare path has no barrier.
__attribute__((noinline)) void grad_x_framework(__global uchar* grad_row, __global uchar* src_row,
                             __global uchar* w_row, __global uchar* dst_row,
                             int mult_of_vector_size, int leftover, COMPUTE_TYPE mean_value,
                             COMPUTE_TYPE rstd_value, COMPUTE_TYPE db, COMPUTE_TYPE inv_n,
                             int lid) {
  __global GRAD_DTYPE* grad_main = (__global GRAD_DTYPE*)grad_row + leftover;
  __global IN_DTYPE* src_main = (__global IN_DTYPE*)src_row + leftover;
  __global DTYPE* dst_main = (__global DTYPE*)dst_row + leftover;
#ifdef USE_WEIGHT
  __global WEIGHT_DTYPE* w_main = (__global WEIGHT_DTYPE*)w_row + leftover;
#endif
  FVEC sum_gx = (COMPUTE_TYPE)0;
  if (leftover != 0) {
    VEC_LANE0(sum_gx) = head_sum(
        LOAD_F(GRAD_DTYPE, grad_row, 0) * LOAD_F(IN_DTYPE, src_row, 0) * WEIGHT_AT(w_row, 0),
        leftover);
  }
  for (int i = 0; i < mult_of_vector_size; ++i) {
    sum_gx += LOAD_F(GRAD_DTYPE, grad_main, i) * LOAD_F(IN_DTYPE, src_main, i) *
              WEIGHT_AT(w_main, i);
  }
  const COMPUTE_TYPE ds = SUM_LANES(sum_gx);
  const COMPUTE_TYPE a = rstd_value;
  const COMPUTE_TYPE b = fma(db, mean_value, -ds) * a * a * a * inv_n;
  const COMPUTE_TYPE c = fma(-b, mean_value, -(db * a * inv_n));
  if (lid == 0 && leftover != 0) {
    const FVEC x = LOAD_F(IN_DTYPE, src_row, 0);
    const FVEC dy = LOAD_F(GRAD_DTYPE, grad_row, 0);
    STORE_HEAD_F(DTYPE, fma((FVEC)b, x, a * dy * WEIGHT_AT(w_row, 0)) + c, dst_row, leftover);
  }
  for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
    const FVEC x = LOAD_F(IN_DTYPE, src_main, i);
    const FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
    STORE_F(DTYPE, fma((FVEC)b, x, a * dy * WEIGHT_AT(w_main, i)) + c, dst_main, i);
  }
}

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void layernorm_backward_grad_x(
    X_SHARE_ARG GRAD_SHARE_ARG W_SHARE_ARG DECL_TENSOR2D(grad), DECL_TENSOR2D(src),
    DECL_TENSOR1D(mean), DECL_TENSOR1D(rstd), WEIGHT_ARG DECL_TENSOR2D(dst),
    int mult_of_vector_size, float normalized_size, float inv_normalized_size, int leftover) {
  __local FVEC sum_grad_local[BLOCK_SIZE];
  __local FVEC sum_c1_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int row = get_global_id(1);
  __global uchar* grad_row = grad_ptr + row * grad_stride_y;
  __global uchar* src_row = src_ptr + row * src_stride_y;
  __global uchar* dst_row = dst_ptr + row * dst_stride_y;
  __global GRAD_DTYPE* grad_main = (__global GRAD_DTYPE*)grad_row + leftover;
  __global IN_DTYPE* src_main = (__global IN_DTYPE*)src_row + leftover;
  __global DTYPE* dst_main = (__global DTYPE*)dst_row + leftover;
#ifdef USE_WEIGHT
  __global uchar* w_row = weight_ptr;
  __global WEIGHT_DTYPE* w_main = (__global WEIGHT_DTYPE*)weight_ptr + leftover;
#else
  __global uchar* w_row = 0;
#endif
  const COMPUTE_TYPE mean_value = LOAD_ONE_F(MEAN_DTYPE, mean_ptr, row);
  const COMPUTE_TYPE rstd_value = LOAD_ONE_F(RSTD_DTYPE, rstd_ptr, row);
  // N is exact in either type.
  const COMPUTE_TYPE n = (COMPUTE_TYPE)normalized_size;
  const COMPUTE_TYPE inv_n =
      INV_COUNT(ROW_ELEMENTS(leftover, mult_of_vector_size), inv_normalized_size);

  FVEC sum_g = (COMPUTE_TYPE)0;
  FVEC sum_gx = (COMPUTE_TYPE)0;
  if (lid == 0 && leftover != 0) {
    FVEC xhat = (LOAD_F(IN_DTYPE, src_row, 0) - mean_value) * rstd_value;
    FVEC g = LOAD_F(GRAD_DTYPE, grad_row, 0) * WEIGHT_AT(w_row, 0);
    VEC_LANE0(sum_g) = head_sum(g, leftover);
    VEC_LANE0(sum_gx) = head_sum(g * xhat, leftover);
  }
  for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
    FVEC x = LOAD_F(IN_DTYPE, src_main, i);
    FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
    FVEC w = WEIGHT_AT(w_main, i);
#ifdef USE_INPUT_SHARE_MEMORY
    __share_x[i] = x;
#endif
#ifdef USE_GRAD_SHARE_MEMORY
    __share_grad[i] = dy;
#endif
#ifdef USE_WEIGHT_SHARE_MEMORY
    __share_w[i] = w;
#endif
    FVEC g = dy * w;
    sum_g += g;
    sum_gx += g * ((x - mean_value) * rstd_value);
  }
  const COMPUTE_TYPE db = reduce_sum(sum_grad_local, sum_g, lid);
  const COMPUTE_TYPE c2 = reduce_sum(sum_c1_local, sum_gx, lid);
  // An infinite or NaN operand leaves one of these not finite (as do sums past the range, where
  // no form has a right value to give): the same in every item of the group.
  if (isfinite(db) && isfinite(c2) && isfinite(mean_value) && isfinite(rstd_value)) {
    const COMPUTE_TYPE rstd1 = rstd_value * inv_n;

    if (lid == 0 && leftover != 0) {
      FVEC xhat = (LOAD_F(IN_DTYPE, src_row, 0) - mean_value) * rstd_value;
      FVEC g = LOAD_F(GRAD_DTYPE, grad_row, 0) * WEIGHT_AT(w_row, 0);
      STORE_HEAD_F(DTYPE, rstd1 * (g * n - db - xhat * c2), dst_row, leftover);
    }
    for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
#ifdef USE_INPUT_SHARE_MEMORY
      FVEC x = __share_x[i];
#else
      FVEC x = LOAD_F(IN_DTYPE, src_main, i);
#endif
#ifdef USE_GRAD_SHARE_MEMORY
      FVEC dy = __share_grad[i];
#else
      FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
#endif
#ifdef USE_WEIGHT_SHARE_MEMORY
      FVEC w = __share_w[i];
#else
      FVEC w = WEIGHT_AT(w_main, i);
#endif
      FVEC xhat = (x - mean_value) * rstd_value;
      STORE_F(DTYPE, rstd1 * (dy * w * n - db - xhat * c2), dst_main, i);
    }
  } else {
    grad_x_framework(grad_row, src_row, w_row, dst_row, mult_of_vector_size, leftover, mean_value,
                     rstd_value, db, inv_n, lid);
  }
}
#endif  // X_BACKWARD

#ifdef WB_BACKWARD
#ifdef SAVE_WEIGHT
#define GRAD_WEIGHT_ARG DECL_TENSOR1D(weight),
#else
#define GRAD_WEIGHT_ARG
#endif
#ifdef SAVE_BIAS
#define GRAD_BIAS_ARG DECL_TENSOR1D(bias),
#else
#define GRAD_BIAS_ARG
#endif

__kernel void layernorm_backward_grad_wb(DECL_TENSOR2D(grad), DECL_TENSOR2D(src),
                                         DECL_TENSOR1D(mean), DECL_TENSOR1D(rstd),
                                         GRAD_WEIGHT_ARG GRAD_BIAS_ARG long m_size, int leftover,
                                         int items) {
  const int k = get_global_id(0);
  if (k >= items) return;
  const int first = VEC_FIRST(k, leftover);
  __global uchar* grad_col = grad_ptr + first * (int)sizeof(GRAD_DTYPE);
  __global uchar* src_col = src_ptr + first * (int)sizeof(IN_DTYPE);
  FVEC dw = (COMPUTE_TYPE)0;
  FVEC db = (COMPUTE_TYPE)0;
  for (long y = 0; y < m_size; ++y) {
    FVEC dy = LOAD_F(GRAD_DTYPE, grad_col + y * grad_stride_y, 0);
#ifdef SAVE_WEIGHT
    const FVEC xhat = (LOAD_F(IN_DTYPE, src_col + y * src_stride_y, 0) -
                       LOAD_ONE_F(MEAN_DTYPE, mean_ptr, y)) *
                      LOAD_ONE_F(RSTD_DTYPE, rstd_ptr, y);
    dw += dy * xhat;
#endif
    db += dy;
  }
#ifdef SAVE_WEIGHT
  STORE_F(WEIGHT_DTYPE, dw, (__global WEIGHT_DTYPE*)weight_ptr + first, 0);
#endif
#ifdef SAVE_BIAS
  STORE_F(BIAS_DTYPE, db, (__global BIAS_DTYPE*)bias_ptr + first, 0);
#endif
}
#endif  // WB_BACKWARD
