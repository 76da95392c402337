// #include "common.h"

// The reduced CTC loss of a batch into one float: the sum of the per-element losses (divided
// by their target lengths under USE_REDUCTION_MEAN) times inv_size. One work-group of
// BLOCK_SIZE items reads the x elements as VEC_SIZE-wide vectors: item 0 first takes the
// VEC_SIZE_LEFTOVER leading elements, then vector k covers the elements from
// VEC_SIZE_LEFTOVER + k * VEC_SIZE, for k below mult_of_vector_size_x.

#define PRE_FLOAT_VEC DECL_VEC_TYPE(float, VEC_SIZE)
#if VEC_SIZE == 1
#define PRE_SUM_LANES(v) (v)
#else
#define PRE_SUM_LANES(v) dot(v, (PRE_FLOAT_VEC)(1.0f))
#endif

inline PRE_FLOAT_VEC pre_terms(__global const uchar *target_lengths, __global const uchar *nll,
                               int element) {
  const PRE_FLOAT_VEC loss = CONVERT(
      VLOAD_TYPED(DTYPE_NEG_LOG_LIKELIHOOD, VEC_SIZE)(
          0, (__global const DTYPE_NEG_LOG_LIKELIHOOD *)nll + element),
      PRE_FLOAT_VEC);
#ifdef USE_REDUCTION_MEAN
  const PRE_FLOAT_VEC length = CONVERT(
      VLOAD_TYPED(DTYPE_TARGET_LENGTH, VEC_SIZE)(
          0, (__global const DTYPE_TARGET_LENGTH *)target_lengths + element),
      PRE_FLOAT_VEC);
  return loss / length;
#else
  return loss;
#endif
}

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void ctclossbackward_pre(
    DECL_TENSOR1D(target_lengths), DECL_TENSOR1D(neg_log_likelihood), int mult_of_vector_size_x,
    float inv_size, __global float *sum_neg_log_likelihood) {
  __local PRE_FLOAT_VEC partial[BLOCK_SIZE];
  const int i = get_local_id(0);
  __global const uchar *lengths = target_lengths_ptr + target_lengths_first_element_offset;
  __global const uchar *losses = neg_log_likelihood_ptr + neg_log_likelihood_first_element_offset;
  PRE_FLOAT_VEC acc = (PRE_FLOAT_VEC)(0.0f);
#if VEC_SIZE_LEFTOVER > 0
  if (i == 0) {
    const PRE_FLOAT_VEC head = pre_terms(lengths, losses, 0);
    float leading = 0.0f;
    for (int k = 0; k < VEC_SIZE_LEFTOVER; ++k) leading += ((float *)&head)[k];
    ((float *)&acc)[0] = leading;
  }
#endif
  for (int k = i; k < mult_of_vector_size_x; k += BLOCK_SIZE) {
    acc += pre_terms(lengths, losses, VEC_SIZE_LEFTOVER + k * VEC_SIZE);
  }
  partial[i] = acc;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride /= 2) {
    if (i < stride) partial[i] += partial[i + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (i == 0) *sum_neg_log_likelihood = PRE_SUM_LANES(partial[0]) * inv_size;
}
