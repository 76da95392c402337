// GPT-J block, step 5: work-group g applies fc5 tile g to the attention output (into tempBuf,
// [EMBEDDING][TOKEN_PAD]) and, for its 128 channels c and every token t below TOKEN, writes
// output[t][c] = input_c[t][c] + input_b[c][t] + fc5[c][t]: the residual plus the feed-forward and
// attention branches. The variants differ only in what they stage on a tensor core.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

static void GPTJAdd(__global half *input_a, __global half *input_b, __global half *input_c,
                    __global char *weight_5, __global int *offBuf, __global half *output,
                    __global half *tempBuf) {
  const int g = get_group_id(0);
  __global half *fc5 = tempBuf + (size_t)g * GPTJ_TILE * TOKEN_PAD;
  GPTJ_CONV_TILE(e, input_a, CHANNEL_FC_IN5, TOKEN_PAD, TOKEN_PAD, weight_5 + offBuf[g],
                 TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, fc5, TOKEN_PAD,
                 SCALE_GEMM_OUT1 * SCALE_FC_WT5 / SCALE_FC_OUT5, ZP_FC_OUT5, 1);
  tc_wait_event(e);
  for (int i = get_local_id(0); i < GPTJ_TILE * TOKEN; i += WORKGROUP_SIZE) {
    const int t = i / GPTJ_TILE;
    const int c = g * GPTJ_TILE + i % GPTJ_TILE;
    const float sum = VLOAD_TYPED(half, 1)((size_t)t * EMBEDDING + c, input_c) +
                      VLOAD_TYPED(half, 1)((size_t)c * TOKEN_PAD + t, input_b) +
                      VLOAD_TYPED(half, 1)((size_t)c * TOKEN_PAD + t, tempBuf);
    VSTORE_TYPED(half, 1)(sum, (size_t)t * EMBEDDING + c, output);
  }
}

#define GPTJ_ADD_KERNEL(name, attributes)                                                          \
  __kernel attributes __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1))) void name(      \
      __global half *input_a, __global half *input_b, __global half *input_c,                     \
      __global char *weight_5, __global int *offBuf, __global half *output,                       \
      __global half *tempBuf) {                                                                   \
    GPTJAdd(input_a, input_b, input_c, weight_5, offBuf, output, tempBuf);                        \
  }
GPTJ_ADD_KERNEL(GPTJAdds, )
GPTJ_ADD_KERNEL(GPTJAdds_bigger512, KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE))
GPTJ_ADD_KERNEL(GPTJAdds_bigger1024, )
