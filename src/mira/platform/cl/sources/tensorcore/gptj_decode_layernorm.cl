// GPT-J decode step 1: layer normalisation of the new token's row of WIDTH values (one
// work-group), not transposed.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
void GPTJDecodeLayernorm(__global half *input_a, __global float *input_scale,
                         __global float *input_bias, __global half *output0) {
  __local float sums[WORKGROUP_SIZE];
  __local float squares[WORKGROUP_SIZE];
  const float2 moments = GPTJRowMoments(input_a, WIDTH, sums, squares, EPS);
  for (int c = get_local_id(0); c < WIDTH; c += WORKGROUP_SIZE) {
    const float y = (VLOAD_TYPED(half, 1)(c, input_a) - moments.x) * moments.y * input_scale[c] +
                    input_bias[c];
    VSTORE_TYPED(half, 1)(y, c, output0);
  }
}
