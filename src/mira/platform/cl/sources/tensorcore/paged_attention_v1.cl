// Paged attention of one decoding step: for head g0 of sequence g1, softmax(scale * q.K^T).V over
// the sequence's tokens, whose keys and values lie in cache blocks of BLOCK_SIZE tokens that
// the sequence's row of block_tables names. k_cache is [blocks, kv heads, HEAD_SIZE, BLOCK_SIZE],
// v_cache [blocks, kv heads, BLOCK_SIZE, HEAD_SIZE]; q and output [seqs, heads, HEAD_SIZE].
//
// The host checks every length (1 to MAX_SEQ_LEN) and every table entry the sequence uses
// before the launch. The score and probability areas hold MAX_BLK_NUM_PER_SEQ whole blocks, so
// the zeroed tail of the last block stays inside them; the last block's weighted values take
// only its used rows, so whatever the cache holds past the sequence never reaches the output.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

#define MAX_BLK_NUM_PER_SEQ ((MAX_SEQ_LEN + BLOCK_SIZE - 1) / BLOCK_SIZE)
#define AREA_LEN (MAX_BLK_NUM_PER_SEQ * BLOCK_SIZE)
#define REDUCE_STRIDE (WORKGROUP_SIZE >> 3)
#define PA_LOG2E 1.4426950408889634f

#define PA_LOAD4(i, p) convert_float4(VLOAD_TYPED(PA_DTYPE, 4)(i, p))
#define PA_STORE4(v, i, p) VSTORE_TYPED(PA_DTYPE, 4)(CONVERT(v, DECL_VEC_TYPE(PA_DTYPE, 4)), i, p)
#define PA_LOAD1(i, p) convert_float(VLOAD_TYPED(PA_DTYPE, 1)(i, p))
#define PA_STORE1(v, i, p) VSTORE_TYPED(PA_DTYPE, 1)(CONVERT(v, DECL_VEC_TYPE(PA_DTYPE, 1)), i, p)

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE)
    __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1))) void paged_attention_v1(
        __global uchar *input_q, __global uchar *input_k_cache, __global uchar *input_v_cache,
        __global int *block_tables, __global int *seq_lens, __global uchar *output,
        __global uchar *temp_out, int kv_block_stride, int kv_head_stride, int num_heads,
        int max_num_blocks_per_seq, float scale) {
  __local uchar lcl_scores[AREA_LEN * PA_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  __local uchar lcl_probs[AREA_LEN * PA_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  __local float lcl_partial[HEAD_SIZE * MAX_BLK_NUM_PER_SEQ]
      __attribute__((aligned(LS_ALIGN_SIZE)));
  __local float4 lcl_reduce[WORKGROUP_SIZE];

  const int head = get_group_id(0);
  const int seq = get_group_id(1);
  const int lid = get_local_id(0);
  const int seq_len = seq_lens[seq];
  const int nb = (seq_len + BLOCK_SIZE - 1) / BLOCK_SIZE;
  const int last_rows = seq_len - (nb - 1) * BLOCK_SIZE;
  const int row_at = (seq * num_heads + head) * HEAD_SIZE;
  __global const int *table = block_tables + seq * max_num_blocks_per_seq;

  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  TC_FUSION_RESCALE(fusion, 1.0f, 0);

  // Scores, block by block.
  TC_WRAP_FRAGMENT_2D(q_frag, 1, HEAD_SIZE, TC_SPACE_SPEC_GLOBAL, TC_DTYPE, PA_DTYPE_SIZE, input_q,
                      row_at * PA_DTYPE_SIZE);
  tc_event_t event = 0;
  for (int j = 0; j < nb; ++j) {
    const int at = table[j] * kv_block_stride + head * kv_head_stride;
    TC_WRAP_FRAGMENT_2D(k_frag, HEAD_SIZE, BLOCK_SIZE, TC_SPACE_SPEC_GLOBAL, TC_DTYPE,
                        PA_DTYPE_SIZE, input_k_cache, at);
    TC_WRAP_FRAGMENT_2D(s_frag, 1, BLOCK_SIZE, TC_SPACE_SPEC_LOCAL, TC_DTYPE, PA_DTYPE_SIZE,
                        lcl_scores, j * BLOCK_SIZE * PA_DTYPE_SIZE);
    event = tc_matmul(q_frag, k_frag, false, false, 0, 0, fusion, s_frag, j == nb - 1 ? 2 : 1);
  }
  tc_wait_event(event);

  // Softmax of the row's seq_len scores into the probability area.
  __local PA_DTYPE *scores = (__local PA_DTYPE *)lcl_scores;
  __local PA_DTYPE *probs = (__local PA_DTYPE *)lcl_probs;
  __local float *reduce = (__local float *)lcl_reduce;
  const int chunks = seq_len >> 2;
  const int tail_at = chunks * 4 + lid;
  const bool tail = lid < (seq_len & 3);
  float4 vmax = (float4)(-FLT_MAX);
  for (int c = lid; c < chunks; c += WORKGROUP_SIZE) {
    float4 x = PA_LOAD4(c, scores) * scale;
    vmax = fmax(vmax, x);
    PA_STORE4(x, c, probs);
  }
  if (tail) {
    float x = PA_LOAD1(tail_at, scores) * scale;
    vmax.s0 = fmax(vmax.s0, x);
    PA_STORE1(x, tail_at, probs);
  }
  reduce[lid] = fmax(fmax(vmax.s0, vmax.s1), fmax(vmax.s2, vmax.s3));
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = REDUCE_STRIDE; stride > 0; stride >>= 1) {
    if (lid < stride) lcl_reduce[lid] = fmax(lcl_reduce[lid], lcl_reduce[lid + stride]);
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float m = fmax(fmax(lcl_reduce[0].s0, lcl_reduce[0].s1),
                       fmax(lcl_reduce[0].s2, lcl_reduce[0].s3));
  barrier(CLK_LOCAL_MEM_FENCE);

  float4 vsum = (float4)(0.0f);
  for (int c = lid; c < chunks; c += WORKGROUP_SIZE) {
    float4 e = exp2((PA_LOAD4(c, probs) - m) * PA_LOG2E);
    vsum += e;
    PA_STORE4(e, c, probs);
  }
  if (tail) {
    float e = exp2((PA_LOAD1(tail_at, probs) - m) * PA_LOG2E);
    vsum.s0 += e;
    PA_STORE1(e, tail_at, probs);
  }
  reduce[lid] = dot(vsum, (float4)(1.0f));
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = REDUCE_STRIDE; stride > 0; stride >>= 1) {
    if (lid < stride) lcl_reduce[lid] += lcl_reduce[lid + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float factor = 1.0f / (dot(lcl_reduce[0], (float4)(1.0f)) * 1.0f);
  for (int c = lid; c < chunks; c += WORKGROUP_SIZE) {
    PA_STORE4(PA_LOAD4(c, probs) * factor, c, probs);
  }
  if (tail) PA_STORE1(PA_LOAD1(tail_at, probs) * factor, tail_at, probs);
  for (int i = seq_len * PA_DTYPE_SIZE + lid; i < nb * BLOCK_SIZE * PA_DTYPE_SIZE;
       i += WORKGROUP_SIZE) {
    lcl_probs[i] = 0;
  }

  // Weighted values, one partial row per block; the last block over its used rows only.
  for (int j = 0; j < nb; ++j) {
    const int at = table[j] * kv_block_stride + head * kv_head_stride;
    const int rows = j == nb - 1 ? last_rows : BLOCK_SIZE;
    TC_WRAP_FRAGMENT_2D(p_frag, 1, rows, TC_SPACE_SPEC_LOCAL, TC_DTYPE, PA_DTYPE_SIZE, lcl_probs,
                        j * BLOCK_SIZE * PA_DTYPE_SIZE);
    TC_WRAP_FRAGMENT_2D(v_frag, rows, HEAD_SIZE, TC_SPACE_SPEC_GLOBAL, TC_DTYPE, PA_DTYPE_SIZE,
                        input_v_cache, at);
    TC_WRAP_FRAGMENT_2D(o_frag, 1, HEAD_SIZE, TC_SPACE_SPEC_LOCAL, TC_DTYPE_FLOAT, 4,
                        (__local uchar *)lcl_partial, j * HEAD_SIZE * 4);
    event = tc_matmul(p_frag, v_frag, false, false, 0, 0, fusion, o_frag, j == nb - 1 ? 4 : 3);
  }
  tc_wait_event(event);

  __global PA_DTYPE *out = (__global PA_DTYPE *)output;
  for (int c = lid; c < HEAD_SIZE; c += WORKGROUP_SIZE) {
    float sum = 0.0f;
    for (int j = 0; j < nb; ++j) sum += lcl_partial[j * HEAD_SIZE + c];
    PA_STORE1(sum, row_at + c, out);
  }
}
