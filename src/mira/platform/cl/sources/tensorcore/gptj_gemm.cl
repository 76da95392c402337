// GPT-J block, step 4: attention and fc4. Work-group g takes head g >> 1 (TILE_WIDTH rows) and
// query columns (g & 1) * TOKEN_PAD / 2 onward, TOKEN_PAD / 2 of them: scores q^T k against the
// TOKEN cached keys, the masked softmax (flags and mask [query][COND_STRIDE]), then the
// probability-weighted sum of the values into output0. It also computes fc4 row band g: 16 input
// slices of CHANNEL_FC_IN / 16 channels of the GELU output, each a float partial result in its
// area of temp_buf ([groups][2][128][TOKEN_PAD]: a running sum and the current partial), summed
// into output1 in half. The variants keep the scores in tmp_gemm_buf ([groups][TOKEN_PAD / 2]
// [TOKEN] halves) instead of local memory.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#define GPTJ_QUERIES (TOKEN_PAD / 2)
#define GPTJ_FC4_SLICES 16

// Scores of the group's queries against the keys, in `space` memory of `type`; softmax; P x V.
#define GPTJ_ATTENTION(space, type, type_size, scores_at)                                          \
  do {                                                                                             \
    TC_WRAP_FRAGMENT_2D_STRIDE(q_frag, TILE_WIDTH, GPTJ_QUERIES, TOKEN_PAD * 2, 2,                 \
                               TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, (__global uchar *)q, 0);       \
    TC_WRAP_FRAGMENT_2D_STRIDE(k_frag, TILE_WIDTH, TOKEN, TOKEN_MAX * 2, 2, TC_SPACE_SPEC_GLOBAL,  \
                               TC_DTYPE_HALF, (__global uchar *)k, 0);                             \
    TC_WRAP_FRAGMENT_2D(s_frag, GPTJ_QUERIES, TOKEN, space, type, type_size, scores_at, 0);        \
    tc_fusion_data_t fusion = {0};                                                                 \
    fusion.version = TC_FUSION_VERSION;                                                            \
    TC_FUSION_RESCALE(fusion, 1.0f, 0);                                                            \
    tc_wait_event(tc_matmul(q_frag, k_frag, true, false, 0, 0, fusion, s_frag, 1));               \
    for (int t = get_local_id(0); t < GPTJ_QUERIES; t += WORKGROUP_SIZE) {                         \
      const int query = column0 + t;                                                               \
      __local float *row = row_scratch + (size_t)get_local_id(0) * TOKEN;                         \
      for (int j = 0; j < TOKEN; ++j) row[j] = GPTJ_LOAD_SCORE(scores_at, t * TOKEN + j);         \
      if (query < TOKEN) {                                                                         \
        GPTJSoftmaxRow(row, TOKEN, input_flg + (size_t)query * COND_STRIDE,                        \
                       input_add + (size_t)query * COND_STRIDE, true);                             \
      } else {                                                                                     \
        for (int j = 0; j < TOKEN; ++j) row[j] = 0.0f;                                             \
      }                                                                                            \
      for (int j = 0; j < TOKEN; ++j) GPTJ_STORE_SCORE(row[j], scores_at, t * TOKEN + j);         \
    }                                                                                              \
    TC_WRAP_FRAGMENT_2D_STRIDE(v_frag, TILE_WIDTH, TOKEN, TOKEN_MAX * 2, 2, TC_SPACE_SPEC_GLOBAL,  \
                               TC_DTYPE_HALF, (__global uchar *)v, 0);                             \
    TC_WRAP_FRAGMENT_2D_STRIDE(o_frag, TILE_WIDTH, GPTJ_QUERIES, TOKEN_PAD * 2, 2,                 \
                               TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, (__global uchar *)o, 0);       \
    tc_wait_event(tc_matmul(v_frag, s_frag, false, true, 0, 0, fusion, o_frag, 2));               \
  } while (0)

static void GPTJFc4(__global half *input_d, __global char *weight_4, __global int *offBuf,
                    __global half *output1, __global float *temp_buf) {
  const int g = get_group_id(0);
  const int channels = CHANNEL_FC_IN / GPTJ_FC4_SLICES;
  __global float *sum = temp_buf + (size_t)g * 2 * GPTJ_TILE * TOKEN_PAD;
  __global float *partial = sum + (size_t)GPTJ_TILE * TOKEN_PAD;
  for (int s = 0; s < GPTJ_FC4_SLICES; ++s) {
    GPTJ_CONV_TILE(p, input_d + (size_t)s * channels * TOKEN_PAD, channels, TOKEN_PAD, TOKEN_PAD,
                   weight_4 + offBuf[GPTJ_FC4_SLICES * g + s], TC_SPACE_SPEC_GLOBAL,
                   TC_DTYPE_FLOAT, 4, partial, TOKEN_PAD, SCALE_FC_OUT3 * SCALE_FC_WT4, 0, 3);
    tc_wait_event(p);
    for (int i = get_local_id(0); i < GPTJ_TILE * TOKEN_PAD; i += WORKGROUP_SIZE) {
      sum[i] = s == 0 ? partial[i] : sum[i] + partial[i];
    }
  }
  barrier(CLK_GLOBAL_MEM_FENCE);
  __global half *out = output1 + (size_t)g * GPTJ_TILE * TOKEN_PAD;
  for (int i = get_local_id(0); i < GPTJ_TILE * TOKEN_PAD; i += WORKGROUP_SIZE) {
    VSTORE_TYPED(half, 1)(sum[i] / SCALE_FC_OUT4 + ZP_FC_OUT4, i, out);
  }
}

#define GPTJ_GEMM_PROLOGUE                                                             \
  const int g = get_group_id(0);                                                       \
  const int column0 = (g & 1) * GPTJ_QUERIES;                                          \
  const size_t head_row = (size_t)(g >> 1) * TILE_WIDTH;                               \
  __global half *q = input_a + head_row * TOKEN_PAD + column0;                         \
  __global half *k = input_b + head_row * TOKEN_MAX;                                   \
  __global half *v = input_c + head_row * TOKEN_MAX;                                   \
  __global half *o = output0 + head_row * TOKEN_PAD + column0;                         \
  __local float row_scratch[WORKGROUP_SIZE * TOKEN] __attribute__((aligned(LS_ALIGN_SIZE)))

#define GPTJ_LOAD_SCORE(at, i) GPTJ_LOAD_SCORE_SPACE(at, i)
#define GPTJ_STORE_SCORE(value, at, i) GPTJ_STORE_SCORE_SPACE(value, at, i)

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
void GPTJGEMMs_kz16_global(__global half *input_a, __global half *input_b, __global half *input_c,
                           __global half *input_d, __global uchar *input_flg,
                           __global half *input_add, __global char *weight_4,
                           __global int *offBuf, __global half *output0, __global half *output1,
                           __global float *temp_buf, __global half *tmp_gemm_buf) {
  GPTJ_GEMM_PROLOGUE;
  __local float scores[GPTJ_QUERIES * TOKEN] __attribute__((aligned(LS_ALIGN_SIZE)));
#define GPTJ_LOAD_SCORE_SPACE(at, i) ((at)[i])
#define GPTJ_STORE_SCORE_SPACE(value, at, i) ((at)[i] = (value))
  GPTJ_ATTENTION(TC_SPACE_SPEC_LOCAL, TC_DTYPE_FLOAT, 4, scores);
#undef GPTJ_LOAD_SCORE_SPACE
#undef GPTJ_STORE_SCORE_SPACE
  GPTJFc4(input_d, weight_4, offBuf, output1, temp_buf);
}

#define GPTJ_LOAD_SCORE_SPACE(at, i) VLOAD_TYPED(half, 1)(i, at)
#define GPTJ_STORE_SCORE_SPACE(value, at, i) VSTORE_TYPED(half, 1)(value, i, at)
#define GPTJ_GEMM_GLOBAL_SCORES(name)                                                             \
  __kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE)                                                 \
      __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1))) void name(                     \
          __global half *input_a, __global half *input_b, __global half *input_c,                \
          __global half *input_d, __global uchar *input_flg, __global half *input_add,           \
          __global char *weight_4, __global int *offBuf, __global half *output0,                 \
          __global half *output1, __global float *temp_buf, __global half *tmp_gemm_buf) {       \
    GPTJ_GEMM_PROLOGUE;                                                                           \
    __global half *scores = tmp_gemm_buf + (size_t)g * GPTJ_QUERIES * TOKEN;                      \
    GPTJ_ATTENTION(TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, scores);                              \
    GPTJFc4(input_d, weight_4, offBuf, output1, temp_buf);                                        \
  }
GPTJ_GEMM_GLOBAL_SCORES(GPTJGEMMs_kz16_global_bigger512)
GPTJ_GEMM_GLOBAL_SCORES(GPTJGEMMs_kz16_global_bigger1024)
