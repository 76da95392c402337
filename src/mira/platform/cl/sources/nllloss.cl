// #include "common.h"

// Negative log likelihood of log-probabilities in[n, c, k] at the target classes. A target equal
// to ignore_index, or outside [0, classes), contributes nothing (loss 0, weight 0), so no class
// offset ever leaves the input row or the weight.

#define LOAD1(type, ptr) VLOAD_TYPED(type, 1)(0, (__global type*)(ptr))
#define STORE1(value, type, ptr) \
  VSTORE_TYPED(type, 1)(CONVERT(value, DECL_VEC_TYPE(type, 1)), 0, (__global type*)(ptr))

#ifdef WITH_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#define WEIGHT_OF(t) convert_float(LOAD1(WEIGHT_DTYPE, weight_ptr + (t) * weight_stride_x))
#else
#define WEIGHT_ARG
#define WEIGHT_OF(t) 1.0f
#endif

// Whether target t of a sample counts.
#define COUNTS(t) ((t) != ignore_index && (t) >= 0 && (t) < classes)

__kernel void nllloss_none(DECL_TENSOR3D(in), DECL_TENSOR2D(target), WEIGHT_ARG
                           DECL_TENSOR2D(out), DECL_TENSOR1D(total_weight), int batch, int k_dim,
                           int ignore_index, int classes) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= k_dim || y >= batch) return;
  int t = convert_int(LOAD1(TARGET_DTYPE, target_ptr + x * target_stride_x + y * target_stride_y));
  float loss = 0.0f;
  if (COUNTS(t)) {
    loss = -1.0f * convert_float(LOAD1(IN_DTYPE, in_ptr + x * in_stride_x + t * in_stride_y +
                                                      y * in_stride_z)) * WEIGHT_OF(t);
  }
  STORE1(loss, OUT_DTYPE, out_ptr + x * out_stride_x + y * out_stride_y);
  if (x == 0) STORE1(0.0f, TOTAL_WEIGHT_DTYPE, total_weight_ptr);
}

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void nllloss_mean(
    DECL_TENSOR3D(in), DECL_TENSOR2D(target), WEIGHT_ARG DECL_TENSOR1D(out),
    DECL_TENSOR1D(total_weight), int batch, int k_dim, int ignore_index, int classes) {
  __local float sum_local[BLOCK_SIZE];
  __local float weight_local[BLOCK_SIZE];
  int l = get_local_id(0);
  float loss = 0.0f;
  float weight = 0.0f;
  for (int j = 0; j < k_dim; ++j) {
    for (int i = l; i < batch; i += BLOCK_SIZE) {
      int t = convert_int(
          LOAD1(TARGET_DTYPE, target_ptr + j * target_stride_x + i * target_stride_y));
      if (COUNTS(t)) {
        float w = WEIGHT_OF(t);
        loss += -1.0f *
                convert_float(LOAD1(IN_DTYPE, in_ptr + j * in_stride_x + t * in_stride_y +
                                                  i * in_stride_z)) * w;
        weight += w;
      }
    }
  }
  sum_local[l] = loss;
  weight_local[l] = weight;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (l != 0) return;
  float total = 0.0f;
  float total_w = 0.0f;
  for (int i = 0; i < BLOCK_SIZE; ++i) {
    total += sum_local[i];
    total_w += weight_local[i];
  }
#ifdef IS_MEAN
  total /= total_w;
  STORE1(total_w, TOTAL_WEIGHT_DTYPE, total_weight_ptr);
#else
  STORE1(0.0f, TOTAL_WEIGHT_DTYPE, total_weight_ptr);
#endif
  STORE1(total, OUT_DTYPE, out_ptr);
}
