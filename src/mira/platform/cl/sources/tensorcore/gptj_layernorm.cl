// GPT-J block, step 1: layer normalisation of each token row of EMBEDDING values, written
// transposed (channel-major). When TOKEN is a multiple of 64 a work-group normalises LN_ROW_NUMS
// rows and the output rows are TOKEN long; otherwise one row per work-group, output rows
// TOKEN_PAD long, and the work-groups from TOKEN on write zero columns.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#if TOKEN % 64 == 0
#define GPTJ_LN_ROWS LN_ROW_NUMS
#define GPTJ_LN_STRIDE TOKEN
#else
#define GPTJ_LN_ROWS 1
#define GPTJ_LN_STRIDE TOKEN_PAD
#endif

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
void GPTJLayernorm(__global half *input_a, __global float *input_scale,
                   __global float *input_bias, __global half *output0) {
  __local float sums[WORKGROUP_SIZE];
  __local float squares[WORKGROUP_SIZE];
  for (int i = 0; i < GPTJ_LN_ROWS; ++i) {
    const int t = get_group_id(0) * GPTJ_LN_ROWS + i;
    if (t >= TOKEN) {
      for (int c = get_local_id(0); c < EMBEDDING; c += WORKGROUP_SIZE) {
        VSTORE_TYPED(half, 1)(0.0f, (size_t)c * GPTJ_LN_STRIDE + t, output0);
      }
      continue;
    }
    __global const half *row = input_a + (size_t)t * EMBEDDING;
    const float2 moments = GPTJRowMoments(row, EMBEDDING, sums, squares, EPS);
    for (int c = get_local_id(0); c < EMBEDDING; c += WORKGROUP_SIZE) {
      const float y = (VLOAD_TYPED(half, 1)(c, row) - moments.x) * moments.y * input_scale[c] +
                      input_bias[c];
      VSTORE_TYPED(half, 1)(y, (size_t)c * GPTJ_LN_STRIDE + t, output0);
    }
  }
}
