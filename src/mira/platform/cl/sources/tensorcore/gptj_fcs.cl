// GPT-J block, step 3: the four layers that read the layer-norm output ([EMBEDDING][TOKEN_PAD]).
// With half the number of work-groups, group g below half computes q tiles 2g and 2g + 1 into
// output0 (rows TOKEN_PAD long), a group from half on k tiles 2(g - half) and 2(g - half) + 1
// into the key cache output1 (rows TOKEN_MAX long); the first ROPE_LENGTH rows of that head are
// rotated. Every group also computes v tile g into the value cache output2 and fc3 tiles 4g to
// 4g + 3 with GELU into output3. offBuf0 holds the records of block_qkv_offsets_, offBuf1 the
// fc3 offsets four to a record.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

static void GPTJFCs(__global half *input_a, __global char *input_w0, __global char *input_w1,
                    __global char *input_w2, __global char *input_w3, __global int4 *offBuf0,
                    __global int4 *offBuf1, __global half *input_rope, __global half *output0,
                    __global half *output1, __global half *output2, __global half *output3) {
  const int g = get_group_id(0);
  const int half_groups = get_num_groups(0) / 2;
  const int4 qkv = offBuf0[g];
  // q for the first half of the groups, k (into the key cache) for the second; one pair of calls
  // on every path keeps the work-group's barriers on one path.
  const bool is_q = g < half_groups;
  __global half *head =
      is_q ? output0 + (size_t)(2 * g) * GPTJ_TILE * TOKEN_PAD
           : output1 + (size_t)(2 * (g - half_groups)) * GPTJ_TILE * TOKEN_MAX;
  const int stride = is_q ? TOKEN_PAD : TOKEN_MAX;
  __global char *w = is_q ? input_w0 : input_w1;
  const float multiplier = is_q ? SCALE_LN_OUT * SCALE_FC_WT0 / SCALE_FC_OUT0
                                : SCALE_LN_OUT * SCALE_FC_WT1 / SCALE_FC_OUT1;
  const int zero_point = is_q ? ZP_FC_OUT0 : ZP_FC_OUT1;
  GPTJ_CONV_TILE(h0, input_a, EMBEDDING, TOKEN_PAD, TOKEN_PAD, w + qkv.x, TC_SPACE_SPEC_GLOBAL,
                 TC_DTYPE_HALF, 2, head, stride, multiplier, zero_point, 1);
  GPTJ_CONV_TILE(h1, input_a, EMBEDDING, TOKEN_PAD, TOKEN_PAD, w + qkv.y, TC_SPACE_SPEC_GLOBAL,
                 TC_DTYPE_HALF, 2, head + (size_t)GPTJ_TILE * stride, stride, multiplier,
                 zero_point, 2);
  tc_wait_event(h0);
  tc_wait_event(h1);
  GPTJRotate(head, stride, TOKEN_PAD, input_rope, ROPE_LENGTH);

  GPTJ_CONV_TILE(v, input_a, EMBEDDING, TOKEN_PAD, TOKEN_PAD, input_w2 + qkv.z,
                 TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2,
                 output2 + (size_t)g * GPTJ_TILE * TOKEN_MAX, TOKEN_MAX,
                 SCALE_LN_OUT * SCALE_FC_WT2 / SCALE_FC_OUT2, ZP_FC_OUT2, 3);
  tc_wait_event(v);

  const int4 fc3 = offBuf1[g];
  const int fc3_at[4] = {fc3.x, fc3.y, fc3.z, fc3.w};
  for (int j = 0; j < 4; ++j) {
    __global half *rows = output3 + (size_t)(4 * g + j) * GPTJ_TILE * TOKEN_PAD;
    GPTJ_CONV_TILE(f, input_a, EMBEDDING, TOKEN_PAD, TOKEN_PAD, input_w3 + fc3_at[j],
                   TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, rows, TOKEN_PAD,
                   SCALE_LN_OUT * SCALE_FC_WT3 / SCALE_FC_OUT3, ZP_FC_OUT3, 4);
    tc_wait_event(f);
    GPTJGeluRows(rows, GPTJ_TILE, TOKEN_PAD, TOKEN_PAD);
  }
}

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
void GPTJFCs_global(__global half *input_a, __global char *input_w0, __global char *input_w1,
                    __global char *input_w2, __global char *input_w3, __global int4 *offBuf0,
                    __global int4 *offBuf1, __global half *input_rope, __global half *output0,
                    __global half *output1, __global half *output2, __global half *output3) {
  GPTJFCs(input_a, input_w0, input_w1, input_w2, input_w3, offBuf0, offBuf1, input_rope, output0,
          output1, output2, output3);
}

// Without a tensor core nothing is staged in local memory: both forms are one.
__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
void GPTJFCs_global_bigger512(__global half *input_a, __global char *input_w0,
                              __global char *input_w1, __global char *input_w2,
                              __global char *input_w3, __global int4 *offBuf0,
                              __global int4 *offBuf1, __global half *input_rope,
                              __global half *output0, __global half *output1,
                              __global half *output2, __global half *output3) {
  GPTJFCs(input_a, input_w0, input_w1, input_w2, input_w3, offBuf0, offBuf1, input_rope, output0,
          output1, output2, output3);
}
