// GPT-J decode step 3: work-group g computes fc5 tile g of the attention output and the fc4
// partial results of row band g over slices of the GELU output, and writes output = input_c +
// fc5 + the sum of the partials for its 128 channels. GPTJ_decode_add_kz16 reads 16 slices (16
// fc4 offsets per group, as the encoding makes them); GPTJ_decode_add reads 8 slices of
// CHANNEL_FC_IN4 / 8 channels, for an encoding in eight slices.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

static void GPTJDecodeAdd(__global half *input_a, __global half *input_b, __global half *input_c,
                          __global char *weight_4, __global int *offBuf0,
                          __global char *weight_5, __global int *offBuf1, __global half *output,
                          __local float *fc5, __local float *partial, __local float *sum,
                          int slices) {
  const int g = get_group_id(0);
  GPTJ_CONV_TILE(e, input_a, CHANNEL_FC_IN5, 1, 1, weight_5 + offBuf1[g], TC_SPACE_SPEC_LOCAL,
                 TC_DTYPE_FLOAT, 4, fc5, 1, 1.0f, 0, 1);
  tc_wait_event(e);
  const int channels = CHANNEL_FC_IN4 / slices;
  for (int s = 0; s < slices; ++s) {
    GPTJ_CONV_TILE(p, input_b + (size_t)s * channels, channels, 1, 1,
                   weight_4 + offBuf0[slices * g + s], TC_SPACE_SPEC_LOCAL, TC_DTYPE_FLOAT, 4,
                   partial, 1, 1.0f, 0, 2);
    tc_wait_event(p);
    for (int r = get_local_id(0); r < GPTJ_TILE; r += WORKGROUP_SIZE) {
      sum[r] = s == 0 ? partial[r] : sum[r] + partial[r];
    }
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int r = get_local_id(0); r < GPTJ_TILE; r += WORKGROUP_SIZE) {
    const size_t c = (size_t)g * GPTJ_TILE + r;
    VSTORE_TYPED(half, 1)(VLOAD_TYPED(half, 1)(c, input_c) + fc5[r] + sum[r], c, output);
  }
}

#define GPTJ_DECODE_ADD_KERNEL(name, slices)                                                      \
  __kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1))) void name(                \
      __global half *input_a, __global half *input_b, __global half *input_c,                    \
      __global char *weight_4, __global int *offBuf0, __global char *weight_5,                   \
      __global int *offBuf1, __global half *output) {                                            \
    __local float fc5[GPTJ_TILE];                                                                \
    __local float partial[GPTJ_TILE];                                                            \
    __local float sum[GPTJ_TILE];                                                                \
    GPTJDecodeAdd(input_a, input_b, input_c, weight_4, offBuf0, weight_5, offBuf1, output, fc5,  \
                  partial, sum, slices);                                                         \
  }
GPTJ_DECODE_ADD_KERNEL(GPTJ_decode_add, 8)
GPTJ_DECODE_ADD_KERNEL(GPTJ_decode_add_kz16, 16)
