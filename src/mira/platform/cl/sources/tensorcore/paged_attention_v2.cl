// Paged attention of one decoding step, first half of the partitioned form: the blocks of a
// sequence are dealt round-robin to PARTITION_NUM work-groups per (head, sequence) (block j to
// group j mod PARTITION_NUM). For each of its blocks a group computes the scaled scores
// x = scale * q.k, their maximum m_j and the sum s_j of e^(x - m_j), stores m_j and s_j at
// [sequence, head, j] of reduce_max and reduce_sum ([seqs, heads, MAX_BLK_NUM_PER_SEQ]) and the
// unnormalised weights e^(x - m_j) times the block's values as a float row at
// [sequence, head, j] of output ([seqs, heads, MAX_BLK_NUM_PER_SEQ, HEAD_SIZE]).
// paged_attention_v2_reduce.cl combines the rows.
//
// Lengths and table entries live in device memory: a sequence whose length lies outside
// 1..MAX_SEQ_LEN or needs more than max_num_blocks_per_seq blocks is left alone (the reduction
// writes NaN for it), and a block whose table entry lies outside the num_blocks cache blocks
// reads nothing and gets m_j = NaN.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

#define MAX_BLK_NUM_PER_SEQ ((MAX_SEQ_LEN + BLOCK_SIZE - 1) / BLOCK_SIZE)
#define PA_LOG2E 1.4426950408889634f

#define PA_LOAD1(i, p) convert_float(VLOAD_TYPED(PA_DTYPE, 1)(i, p))
#define PA_STORE1(v, i, p) VSTORE_TYPED(PA_DTYPE, 1)(CONVERT(v, DECL_VEC_TYPE(PA_DTYPE, 1)), i, p)

// The maximum (is_max) or the sum of every item's value, in all items.
inline float pa_group_reduce(__local float *scratch, float value, bool is_max) {
  const int lid = get_local_id(0);
  scratch[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = WORKGROUP_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      scratch[lid] = is_max ? fmax(scratch[lid], scratch[lid + stride])
                            : scratch[lid] + scratch[lid + stride];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float result = scratch[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return result;
}

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE)
    __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1))) void paged_attention_v2(
        __global uchar *input_q, __global uchar *input_k_cache, __global uchar *input_v_cache,
        __global int *block_tables, __global int *seq_lens, __global uchar *output,
        __global float *reduce_max, __global float *reduce_sum, int kv_block_stride,
        int kv_head_stride, int num_heads, int max_num_blocks_per_seq, float scale,
        int num_blocks) {
  __local uchar lcl_scores[BLOCK_SIZE * PA_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  __local uchar lcl_probs[BLOCK_SIZE * PA_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  __local float lcl_reduce[WORKGROUP_SIZE];

  const int head = get_group_id(0);
  const int seq = get_group_id(1);
  const int part = get_group_id(2);
  const int lid = get_local_id(0);
  const int seq_len = seq_lens[seq];
  if (seq_len < 1 || seq_len > MAX_SEQ_LEN) return;
  const int nb = (seq_len + BLOCK_SIZE - 1) / BLOCK_SIZE;
  if (nb > max_num_blocks_per_seq || part >= nb) return;
  const int row_at = (seq * num_heads + head) * HEAD_SIZE;
  const int slot_at = (seq * num_heads + head) * MAX_BLK_NUM_PER_SEQ;
  __global const int *table = block_tables + seq * max_num_blocks_per_seq;

  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  TC_FUSION_RESCALE(fusion, 1.0f, 0);
  TC_WRAP_FRAGMENT_2D(q_frag, 1, HEAD_SIZE, TC_SPACE_SPEC_GLOBAL, TC_DTYPE, PA_DTYPE_SIZE, input_q,
                      row_at * PA_DTYPE_SIZE);
  __local PA_DTYPE *scores = (__local PA_DTYPE *)lcl_scores;
  __local PA_DTYPE *probs = (__local PA_DTYPE *)lcl_probs;

  for (int j = part; j < nb; j += PARTITION_NUM) {
    const int block = table[j];
    __global float *row = (__global float *)output + (slot_at + j) * HEAD_SIZE;
    if (block < 0 || block >= num_blocks) {
      if (lid == 0) {
        reduce_max[slot_at + j] = NAN;
        reduce_sum[slot_at + j] = NAN;
      }
      continue;
    }
    const int rows = j == nb - 1 ? seq_len - j * BLOCK_SIZE : BLOCK_SIZE;
    const int at = block * kv_block_stride + head * kv_head_stride;
    TC_WRAP_FRAGMENT_2D(k_frag, HEAD_SIZE, BLOCK_SIZE, TC_SPACE_SPEC_GLOBAL, TC_DTYPE,
                        PA_DTYPE_SIZE, input_k_cache, at);
    TC_WRAP_FRAGMENT_2D(s_frag, 1, BLOCK_SIZE, TC_SPACE_SPEC_LOCAL, TC_DTYPE, PA_DTYPE_SIZE,
                        lcl_scores, 0);
    tc_wait_event(tc_matmul(q_frag, k_frag, false, false, 0, 0, fusion, s_frag, 1));

    float item_max = -FLT_MAX;
    for (int i = lid; i < rows; i += WORKGROUP_SIZE) {
      const float x = PA_LOAD1(i, scores) * scale;
      item_max = fmax(item_max, x);
      PA_STORE1(x, i, probs);
    }
    const float m = pa_group_reduce(lcl_reduce, item_max, true);
    float item_sum = 0.0f;
    for (int i = lid; i < BLOCK_SIZE; i += WORKGROUP_SIZE) {
      float e = 0.0f;
      if (i < rows) {
        e = exp2((PA_LOAD1(i, probs) - m) * PA_LOG2E);
        item_sum += e;
      }
      PA_STORE1(e, i, probs);
    }
    const float s = pa_group_reduce(lcl_reduce, item_sum, false);
    if (lid == 0) {
      reduce_max[slot_at + j] = m;
      reduce_sum[slot_at + j] = s;
    }
    TC_WRAP_FRAGMENT_2D(p_frag, 1, rows, TC_SPACE_SPEC_LOCAL, TC_DTYPE, PA_DTYPE_SIZE, lcl_probs,
                        0);
    TC_WRAP_FRAGMENT_2D(v_frag, rows, HEAD_SIZE, TC_SPACE_SPEC_GLOBAL, TC_DTYPE, PA_DTYPE_SIZE,
                        input_v_cache, at);
    TC_WRAP_FRAGMENT_2D(o_frag, 1, HEAD_SIZE, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT, 4,
                        (__global uchar *)row, 0);
    tc_wait_event(tc_matmul(p_frag, v_frag, false, false, 0, 0, fusion, o_frag, 2));
  }
}
