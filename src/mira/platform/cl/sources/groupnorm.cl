// #include "common.h"
// #include "norm_common.h"

// Group normalisation: one work-group of BLOCK_SIZE items per (group g, sample n) of the
// [N, C, S] view. The group's `channel_per_group` rows (each a head of `leftover`
// elements and `mult_of_vector_size` vectors) give the mean and the biased variance, the latter
// taken from deviations (norm_common.h); each element becomes (x - mean) * rstd * weight[c] +
// bias[c] in COMPUTE_TYPE. SAVE_MEAN and SAVE_RSTD
// store the statistics at element n * num_groups + g; with USE_SHARE_MEMORY the group is kept in
// local memory between the passes.

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif

#ifdef USE_SHARE_MEMORY
#define SHARE_ARG __local FVEC *__share_mem,
#else
#define SHARE_ARG
#endif
#ifdef USE_SCALE
#define SCALE_ARG DECL_TENSOR1D(src1),
#define SCALE_OF(c) LOAD_ONE_F(DTYPE_SCALE, src1_ptr, c)
#else
#define SCALE_ARG
#define SCALE_OF(c) ((COMPUTE_TYPE)1)
#endif
#ifdef USE_BIAS
#define BIAS_ARG DECL_TENSOR1D(src2),
#define BIAS_OF(c) LOAD_ONE_F(DTYPE_BIAS, src2_ptr, c)
#else
#define BIAS_ARG
#define BIAS_OF(c) ((COMPUTE_TYPE)0)
#endif
#ifdef SAVE_MEAN
#define MEAN_ARG DECL_TENSOR2D(mean),
#else
#define MEAN_ARG
#endif
#ifdef SAVE_RSTD
#define RSTD_ARG DECL_TENSOR2D(rstd),
#else
#define RSTD_ARG
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void groupnorm(
    SHARE_ARG DECL_TENSOR3D(src0), SCALE_ARG BIAS_ARG MEAN_ARG RSTD_ARG DECL_TENSOR3D(dst),
    int num_groups, int channel_per_group, int mult_of_vector_size, float inv_normalized_size,
    float eps, int leftover) {
  __local FVEC sum_local[BLOCK_SIZE];
  __local FVEC sum_sq_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int g = get_global_id(1);
  const int n = get_global_id(2);
  const int count = mult_of_vector_size;

#ifdef USE_SHARE_MEMORY
#define ROW_AT(i, c) __share_mem[(i) + (c) * count]
#define CACHE __share_mem
#else
#define ROW_AT(i, c) LOAD_F(DTYPE, src_main, i)
#define CACHE 0
#endif

  const int group_elements = channel_per_group * ROW_ELEMENTS(leftover, count);
  COMPUTE_TYPE shift, var, scale, rstd_value, factor;
  const COMPUTE_TYPE offset =
      set_statistics(src0_ptr + n * src0_stride_z + g * channel_per_group * src0_stride_y,
                     src0_stride_y, channel_per_group, count, leftover, CACHE, lid,
                     (COMPUTE_TYPE)group_elements, INV_COUNT(group_elements, inv_normalized_size),
                     sum_local, sum_sq_local, eps, &shift, &var, &scale, &rstd_value,
                     &factor);
  if (lid == 0) {
#ifdef SAVE_MEAN
    STORE_ONE_F(MEAN_DTYPE, (shift + offset) / scale, mean_ptr, g + n * num_groups);
#endif
#ifdef SAVE_RSTD
    STORE_ONE_F(RSTD_DTYPE, rstd_value, rstd_ptr, g + n * num_groups);
#endif
  }

  for (int c = 0; c < channel_per_group; ++c) {
    const int channel = g * channel_per_group + c;
    __global uchar* src_row = src0_ptr + n * src0_stride_z + channel * src0_stride_y;
    __global uchar* dst_row = dst_ptr + n * dst_stride_z + channel * dst_stride_y;
    __global DTYPE* src_main = (__global DTYPE*)src_row + leftover;
    __global DTYPE* dst_main = (__global DTYPE*)dst_row + leftover;
    const COMPUTE_TYPE channel_factor = factor * SCALE_OF(channel);
    const COMPUTE_TYPE bias = BIAS_OF(channel);
    if (lid == 0 && leftover != 0) {
      const FVEC head = LOAD_F(DTYPE, src_row, 0);
      STORE_HEAD_F(DTYPE, SET_CENTRED(head, shift, offset, scale) * channel_factor + bias,
                   dst_row, leftover);
    }
    for (int i = lid; i < count; i += BLOCK_SIZE) {
      STORE_F(DTYPE, SET_CENTRED(ROW_AT(i, c), shift, offset, scale) * channel_factor + bias,
              dst_main, i);
    }
  }
}
