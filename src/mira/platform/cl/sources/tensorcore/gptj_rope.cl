// GPT-J block, step 2: the rotary rows. Row t below `token` is row input_b[t] of the table
// input_a (ROPE_WIDTH halves); rows from `token` to `token_pad` are zeros. One work-group per
// row (global id 1); the host checks every position against the table first.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
void GPTJRope(__global half *input_a, __global INDICES_TYPE *input_b, __global half *output,
              int token, int token_pad) {
  const int t = get_global_id(1);
  if (t >= token_pad) return;
  __global half *row = output + (size_t)t * ROPE_WIDTH;
  if (t >= token) {
    for (int c = get_local_id(0); c < ROPE_WIDTH; c += WORKGROUP_SIZE) {
      VSTORE_TYPED(half, 1)(0.0f, c, row);
    }
    return;
  }
  __global const half *src = input_a + (size_t)input_b[t] * ROPE_WIDTH;
  for (int c = get_local_id(0); c < ROPE_WIDTH; c += WORKGROUP_SIZE) {
    VSTORE_TYPED(half, 1)(VLOAD_TYPED(half, 1)(c, src), c, row);
  }
}
