// #include "common.h"

// Cross entropy of scores src[n, c, k] at class targets target[n, k]: the log-softmax over the
// classes (maximum subtracted first) is formed on the fly, never stored. A target equal to
// ignore_index, or outside [0, classes), contributes nothing (loss 0, weight 0), so no class
// offset ever leaves the score column or the weight. With ENABLE_LABEL_SMOOTHING the target
// distribution is smoothing_1 at the target class and smoothing_0 elsewhere.

#define LOAD1(type, ptr) VLOAD_TYPED(type, 1)(0, (__global type*)(ptr))
#define STORE1(value, type, ptr) \
  VSTORE_TYPED(type, 1)(CONVERT(value, DECL_VEC_TYPE(type, 1)), 0, (__global type*)(ptr))

#ifdef WITH_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#define WEIGHT_OF(c) convert_float(LOAD1(WEIGHT_DTYPE, weight_ptr + (c) * weight_stride_x))
#else
#define WEIGHT_ARG
#define WEIGHT_OF(c) 1.0f
#endif

#define CE_ARGS                                                                        \
  DECL_TENSOR3D(src), DECL_TENSOR2D(target), WEIGHT_ARG DECL_TENSOR2D(out), int batch, \
      int k_dim, int axis_size, float smoothing_0, float smoothing_1, int ignore_index

// The target of sample y at position x, or -1 when it does not count.
inline int CountedTarget(__global const uchar* target_ptr, int target_stride_x,
                         int target_stride_y, int x, int y, int ignore_index, int axis_size) {
  int t = convert_int(LOAD1(TARGET_DTYPE, target_ptr + x * target_stride_x + y * target_stride_y));
  return (t != ignore_index && t >= 0 && t < axis_size) ? t : -1;
}

#define SCORE(c) convert_float(LOAD1(IN_DTYPE, column + (c) * src_stride_y))

// Loss of sample y at position x with counted target t, and its weight in *w.
#define CE_LOSS(loss, w, t, x, y)                                                   \
  {                                                                                 \
    __global const uchar* column = src_ptr + (x) * src_stride_x + (y) * src_stride_z; \
    float m = SCORE(0);                                                             \
    for (int c = 1; c < axis_size; ++c) m = fmax(m, SCORE(c));                      \
    float s = 0.0f;                                                                 \
    for (int c = 0; c < axis_size; ++c) s += exp(SCORE(c) - m);                     \
    float log_sum = log(s);                                                         \
    w = WEIGHT_OF(t);                                                               \
    SMOOTHED_LOSS(loss, w, t);                                                      \
  }

#ifdef ENABLE_LABEL_SMOOTHING
#define SMOOTHED_LOSS(loss, w, t)                                                 \
  loss = 0.0f;                                                                    \
  for (int c = 0; c < axis_size; ++c) {                                           \
    float q = c == (t) ? smoothing_1 : smoothing_0;                               \
    loss -= (SCORE(c) - m - log_sum) * q * WEIGHT_OF(c);                          \
  }
#else
#define SMOOTHED_LOSS(loss, w, t) loss = -(SCORE(t) - m - log_sum) * (w);
#endif

// One loss per sample and position.
__kernel void cross_entropy_loss_none(CE_ARGS) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= k_dim || y >= batch) return;
  int t = CountedTarget(target_ptr, target_stride_x, target_stride_y, x, y, ignore_index,
                        axis_size);
  float loss = 0.0f;
  if (t >= 0) {
    float w;
    CE_LOSS(loss, w, t, x, y);
  }
  STORE1(loss, OUT_DTYPE, out_ptr + x * out_stride_x + y * out_stride_y);
}

// One work-group adds every loss (and, for IS_MEAN, divides by the counted targets' weight)
// into the first output element; a fixed order, so the result does not vary between runs.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void cross_entropy_loss_mean(
    CE_ARGS) {
  __local float sum_local[BLOCK_SIZE];
  __local float weight_local[BLOCK_SIZE];
  int l = get_local_id(0);
  float total = 0.0f;
  float total_w = 0.0f;
  int count = batch * k_dim;
  for (int i = l; i < count; i += BLOCK_SIZE) {
    int x = i % k_dim;
    int y = i / k_dim;
    int t = CountedTarget(target_ptr, target_stride_x, target_stride_y, x, y, ignore_index,
                          axis_size);
    if (t >= 0) {
      float loss;
      float w;
      CE_LOSS(loss, w, t, x, y);
      total += loss;
      total_w += w;
    }
  }
  sum_local[l] = total;
  weight_local[l] = total_w;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride /= 2) {
    if (l < stride) {
      sum_local[l] += sum_local[l + stride];
      weight_local[l] += weight_local[l + stride];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (l != 0) return;
#ifdef IS_MEAN
  STORE1(sum_local[0] / weight_local[0], OUT_DTYPE, out_ptr);
#else
  STORE1(sum_local[0], OUT_DTYPE, out_ptr);
#endif
}
