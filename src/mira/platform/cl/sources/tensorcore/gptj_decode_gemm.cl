// GPT-J decode step 2, for the new token at position token - 1 (one column). With half the
// number of work-groups, group g below half handles head g (HEAD_DIM = 256 rows) from records 2g
// and 2g + 1 of decode_qkv_offsets_ (offBuf0): q, k and v as 128-row convolutions of the
// layer-norm output, q and k rotated with the rotary row input_rope, k and v written into column
// token - 1 of the caches ([CHANNEL_FC_IN][MAX_TOKEN]), the masked softmax of the scores against
// the cached keys (flag and mask row token - 1, COND_STRIDE apart), and the probability-weighted
// sum of the cached values into output0; then fc3 tiles 2g and 2g + 1 with GELU into output1.
// Group h from half on computes six further fc3 tiles (entries 8(h - half) to 8(h - half) + 5 of
// decode_fc3_offsets_, offBuf1) into output1 from row HEAD_DIM * half + (h - half) * 3 * HEAD_DIM.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// Head g of the first half of the work-groups: q, k, v, attention and two fc3 tiles.
static void GPTJDecodeHead(__global half *input, __global char *input_wq, __global char *input_wk,
                           __global char *input_wv, __global char *input_w3,
                           __global int *offBuf0, __global half *input_rope,
                           __global uchar *input_flg, __global half *input_add,
                           __global half *cache_k, __global half *cache_v,
                           __global half *output0, __global half *output1, int token,
                           __local float *q, __local float *scores) {
  // q of the head in local memory; k and v straight into the caches' new column.
  const int g = get_group_id(0);
  const int column = token - 1;
  const size_t head_row = (size_t)g * HEAD_DIM;
  for (int part = 0; part < 2; ++part) {
    __global const int *record = offBuf0 + 4 * (2 * g + part);
    GPTJ_CONV_TILE(cq, input, CHANNEL_FC_IN, 1, 1, input_wq + record[0], TC_SPACE_SPEC_LOCAL,
                   TC_DTYPE_FLOAT, 4, q + part * GPTJ_TILE, 1, 1.0f, 0, 1);
    GPTJ_CONV_TILE(ck, input, CHANNEL_FC_IN, 1, 1, input_wk + record[1], TC_SPACE_SPEC_GLOBAL,
                   TC_DTYPE_HALF, 2, cache_k + (head_row + part * GPTJ_TILE) * MAX_TOKEN + column,
                   MAX_TOKEN, 1.0f, 0, 2);
    GPTJ_CONV_TILE(cv, input, CHANNEL_FC_IN, 1, 1, input_wv + record[2], TC_SPACE_SPEC_GLOBAL,
                   TC_DTYPE_HALF, 2, cache_v + (head_row + part * GPTJ_TILE) * MAX_TOKEN + column,
                   MAX_TOKEN, 1.0f, 0, 3);
    tc_wait_event(cq);
    tc_wait_event(ck);
    tc_wait_event(cv);
  }
  // Rotary embedding of q (local) and of the new key.
  const int pairs = ROPE_LENGTH / 2;
  for (int i = get_local_id(0); i < pairs; i += WORKGROUP_SIZE) {
    const float b = VLOAD_TYPED(half, 1)(i, input_rope);
    const float a = VLOAD_TYPED(half, 1)(pairs + i, input_rope);
    const float x0 = q[2 * i], x1 = q[2 * i + 1];
    q[2 * i] = a * x0 - b * x1;
    q[2 * i + 1] = a * x1 + b * x0;
  }
  GPTJRotate(cache_k + head_row * MAX_TOKEN + column, MAX_TOKEN, 1, input_rope, ROPE_LENGTH);
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  // Scores against the cached keys, in blocks of 64 columns.
  for (int j = get_local_id(0); j < MAX_TOKEN; j += WORKGROUP_SIZE) {
    float s = 0.0f;
    if (j < token) {
      for (int d = 0; d < HEAD_DIM; ++d) {
        s += q[d] * VLOAD_TYPED(half, 1)((head_row + d) * MAX_TOKEN + j, cache_k);
      }
    }
    scores[j] = s;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  if (get_local_id(0) == 0) {
    GPTJSoftmaxRow(scores, token, input_flg + (size_t)column * COND_STRIDE,
                   input_add + (size_t)column * COND_STRIDE, false);
    for (int j = token; j < MAX_TOKEN; ++j) scores[j] = 0.0f;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int d = get_local_id(0); d < HEAD_DIM; d += WORKGROUP_SIZE) {
    float sum = 0.0f;
    for (int j = 0; j < token; ++j) {
      sum += scores[j] * VLOAD_TYPED(half, 1)((head_row + d) * MAX_TOKEN + j, cache_v);
    }
    VSTORE_TYPED(half, 1)(sum, head_row + d, output0);
  }
  for (int part = 0; part < 2; ++part) {
    __global half *rows = output1 + head_row + part * GPTJ_TILE;
    GPTJ_CONV_TILE(f, input, CHANNEL_FC_IN, 1, 1, input_w3 + offBuf0[4 * (2 * g + part) + 3],
                   TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, rows, 1, 1.0f, 0, 4);
    tc_wait_event(f);
    GPTJGeluRows(rows, GPTJ_TILE, 1, 1);
  }
}

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
void GPTJ_decode_gemm(__global half *input, __global char *input_wq, __global char *input_wk,
                      __global char *input_wv, __global char *input_w3, __global int *offBuf0,
                      __global int *offBuf1, __global half *input_rope, __global uchar *input_flg,
                      __global half *input_add, __global half *cache_k, __global half *cache_v,
                      __global half *output0, __global half *output1, int token) {
  const int g = get_group_id(0);
  const int half_groups = get_num_groups(0) / 2;
  __local float q[HEAD_DIM];
  __local float scores[MAX_TOKEN];
  if (g < half_groups) {
    GPTJDecodeHead(input, input_wq, input_wk, input_wv, input_w3, offBuf0, input_rope, input_flg,
                   input_add, cache_k, cache_v, output0, output1, token, q, scores);
  } else {
    const int h = g - half_groups;
    for (int j = 0; j < 6; ++j) {
      __global half *rows =
          output1 + (size_t)HEAD_DIM * half_groups + (size_t)(h * 3 * HEAD_DIM + j * GPTJ_TILE);
      GPTJ_CONV_TILE(f, input, CHANNEL_FC_IN, 1, 1, input_w3 + offBuf1[8 * h + j],
                     TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, rows, 1, 1.0f, 0, 1);
      tc_wait_event(f);
      GPTJGeluRows(rows, GPTJ_TILE, 1, 1);
    }
  }
}
