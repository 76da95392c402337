// #include "common.h"

// Cross entropy of scores src[n, c, k] at class targets target[n, k]: the log-softmax over the
// classes (maximum subtracted first) is formed on the fly, never stored. A target equal to
// ignore_index, or outside [0, classes), contributes nothing (loss 0, weight 0), so no class
// offset ever leaves the score column or the weight. With ENABLE_LABEL_SMOOTHING the target
// distribution is smoothing_1 at the target class and smoothing_0 elsewhere.
//
// The first pass stores one loss per sample and position as LOSS_DTYPE: the result itself, or,
// for a sum or mean, float losses that cross_entropy_loss_mean then adds in a fixed order.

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
  STORE1(loss, LOSS_DTYPE, out_ptr + x * out_stride_x + y * out_stride_y);
}

// ---- the row kernel: one work-group of BLOCK_SIZE per sample, for one position per sample -------
// The sample's M scores are consecutive: a first vector (elements 0 to VEC_SIZE - 1) and
// mult_of_vector_size whole vectors from element M % VEC_SIZE, which end at the row's end; the
// classes before them enter the sums one by one.
#define FVEC DECL_VEC_TYPE(float, VEC_SIZE)
#define ROW_LOAD(type, i, p) CONVERT(VLOAD_TYPED(type, VEC_SIZE)(i, p), FVEC)

#if VEC_SIZE == 1
#define VEC_MAX(v) (v)
#define VEC_SUM(v) (v)
#elif VEC_SIZE == 2
#define VEC_MAX(v) fmax((v).s0, (v).s1)
#define VEC_SUM(v) ((v).s0 + (v).s1)
#elif VEC_SIZE == 3
#define VEC_MAX(v) fmax(fmax((v).s0, (v).s1), (v).s2)
#define VEC_SUM(v) ((v).s0 + (v).s1 + (v).s2)
#else
#define VEC_MAX(v) fmax(fmax((v).s0, (v).s1), fmax((v).s2, (v).s3))
#define VEC_SUM(v) (((v).s0 + (v).s1) + ((v).s2 + (v).s3))
#endif

#ifdef WITH_WEIGHT
#define ROW_WEIGHTS(i, first) \
  ROW_LOAD(WEIGHT_DTYPE, i, (__global const WEIGHT_DTYPE*)weight_ptr + (first))
#else
#define ROW_WEIGHTS(i, first) ((FVEC)(1.0f))
#endif

// Tree over the group's BLOCK_SIZE floats in `lcl`, left in lcl[0]; every item meets every
// barrier.
#define TREE(lcl, l, combine)                                        \
  barrier(CLK_LOCAL_MEM_FENCE);                                      \
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {      \
    if ((l) < stride) lcl[l] = combine(lcl[l], lcl[(l) + stride]);   \
    barrier(CLK_LOCAL_MEM_FENCE);                                    \
  }
#define ADD(a, b) ((a) + (b))

__kernel __attribute__((reqd_work_group_size(1, BLOCK_SIZE, 1))) void cross_entropy_loss_none_x(
    DECL_TENSOR3D(src), DECL_TENSOR2D(target), WEIGHT_ARG DECL_TENSOR2D(out), int axis_size,
    float smoothing_0, float smoothing_1, int ignore_index, int mult_of_vector_size) {
  __local float max_local[BLOCK_SIZE];
  __local float sum_local[BLOCK_SIZE];
#ifdef ENABLE_LABEL_SMOOTHING
  // Sums over the classes of (x - m) * weight and of the weights.
  __local float lpw_local[BLOCK_SIZE];
  __local float w_local[BLOCK_SIZE];
#endif
  const int l = get_local_id(1);
  const int b = get_global_id(2);
  __global const IN_DTYPE* row = (__global const IN_DTYPE*)(src_ptr + b * src_stride_z);
  const int leftover = axis_size % VEC_SIZE;
  __global const IN_DTYPE* whole = row + leftover;

  // A row without classes is never read: its targets all count as ignored.
  FVEC vmax = axis_size > 0 ? ROW_LOAD(IN_DTYPE, 0, row) : (FVEC)(-INFINITY);
  for (int i = l; i < mult_of_vector_size; i += BLOCK_SIZE) {
    vmax = fmax(vmax, ROW_LOAD(IN_DTYPE, i, whole));
  }
  max_local[l] = VEC_MAX(vmax);
  TREE(max_local, l, fmax);
  const float m = max_local[0];

  FVEC vsum = (FVEC)(0.0f);
#ifdef ENABLE_LABEL_SMOOTHING
  FVEC vlpw = (FVEC)(0.0f);
  FVEC vw = (FVEC)(0.0f);
#endif
  for (int i = l; i < mult_of_vector_size; i += BLOCK_SIZE) {
    const FVEC x = ROW_LOAD(IN_DTYPE, i, whole) - m;
    vsum += exp(x);
#ifdef ENABLE_LABEL_SMOOTHING
    const FVEC w = ROW_WEIGHTS(i, leftover);
    vlpw += x * w;
    vw += w;
#endif
  }
  float sum = VEC_SUM(vsum);
#ifdef ENABLE_LABEL_SMOOTHING
  float lpw = VEC_SUM(vlpw);
  float w_sum = VEC_SUM(vw);
#endif
  if (l == 0) {
    for (int c = 0; c < leftover; ++c) {
      const float x = convert_float(VLOAD_TYPED(IN_DTYPE, 1)(c, row)) - m;
      sum += exp(x);
#ifdef ENABLE_LABEL_SMOOTHING
      lpw += x * WEIGHT_OF(c);
      w_sum += WEIGHT_OF(c);
#endif
    }
  }
  sum_local[l] = sum;
  TREE(sum_local, l, ADD);
#ifdef ENABLE_LABEL_SMOOTHING
  lpw_local[l] = lpw;
  TREE(lpw_local, l, ADD);
  w_local[l] = w_sum;
  TREE(w_local, l, ADD);
#endif
  if (l != 0) return;

  const float log_sum = log(sum_local[0]);
  const int t = CountedTarget(target_ptr, target_stride_x, target_stride_y, 0, b, ignore_index,
                              axis_size);
  float loss = 0.0f;
  if (t >= 0) {
    const float lp_t = convert_float(VLOAD_TYPED(IN_DTYPE, 1)(t, row)) - m - log_sum;
#ifdef ENABLE_LABEL_SMOOTHING
    // -sum_c lp_c q_c w_c, q_c being smoothing_0 but at the target.
    const float lpw_all = lpw_local[0] - log_sum * w_local[0];
    loss = -(smoothing_0 * lpw_all + (smoothing_1 - smoothing_0) * lp_t * WEIGHT_OF(t));
#else
    loss = -lp_t * WEIGHT_OF(t);
#endif
  }
  STORE1(loss, LOSS_DTYPE, out_ptr + b * out_stride_y);
}

// ---- the sum or mean of the first pass's float losses -------------------------------------------
// One work-group adds the `count` losses (and, for IS_MEAN, the counted targets' weights) in a
// fixed order, so that the result does not vary between runs, and stores it in the first output
// element.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void cross_entropy_loss_mean(
    __global const float* losses, DECL_TENSOR2D(target), WEIGHT_ARG DECL_TENSOR2D(out), int batch,
    int k_dim, int axis_size, int ignore_index) {
  __local float sum_local[BLOCK_SIZE];
  const int l = get_local_id(0);
  const int count = batch * k_dim;
  float total = 0.0f;
  for (int i = l; i < count; i += BLOCK_SIZE) total += losses[i];
  sum_local[l] = total;
  TREE(sum_local, l, ADD);
#ifdef IS_MEAN
  __local float weight_local[BLOCK_SIZE];
  float total_w = 0.0f;
  for (int i = l; i < count; i += BLOCK_SIZE) {
    const int t = CountedTarget(target_ptr, target_stride_x, target_stride_y, i % k_dim,
                                i / k_dim, ignore_index, axis_size);
    if (t >= 0) total_w += WEIGHT_OF(t);
  }
  weight_local[l] = total_w;
  TREE(weight_local, l, ADD);
  if (l == 0) STORE1(sum_local[0] / weight_local[0], OUT_DTYPE, out_ptr);
#else
  if (l == 0) STORE1(sum_local[0], OUT_DTYPE, out_ptr);
#endif
}
