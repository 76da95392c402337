// Paged attention of one decoding step, second half of the partitioned form: one work-group
// per sequence combines, for every head, the per-block rows of paged_attention_v2.cl:
//   output = sum_j e^(m_j - M) row_j / sum_j e^(m_j - M) s_j,  M = max_j m_j,
// converted to PA. A sequence whose length lies outside 1..MAX_SEQ_LEN, or any of whose blocks
// carries NaN (a table entry outside the cache), gets NaN.

#define MAX_BLK_NUM_PER_SEQ ((MAX_SEQ_LEN + BLOCK_SIZE - 1) / BLOCK_SIZE)
#define PA_LOG2E 1.4426950408889634f
#define PA_STORE1(v, i, p) VSTORE_TYPED(PA_DTYPE, 1)(CONVERT(v, DECL_VEC_TYPE(PA_DTYPE, 1)), i, p)

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1))) void paged_attention_v2_reduce(
    __global int *seq_lens, __global float *partial, __global float *reduce_max,
    __global float *reduce_sum, __global uchar *output, int num_heads) {
  __local float scratch[WORKGROUP_SIZE];
  const int seq = get_group_id(1);
  const int lid = get_local_id(0);
  const int seq_len = seq_lens[seq];
  const bool valid = seq_len >= 1 && seq_len <= MAX_SEQ_LEN;
  const int nb = valid ? (seq_len + BLOCK_SIZE - 1) / BLOCK_SIZE : 0;
  __global PA_DTYPE *out = (__global PA_DTYPE *)output;
  for (int head = 0; head < num_heads; ++head) {
    const int slot_at = (seq * num_heads + head) * MAX_BLK_NUM_PER_SEQ;
    float item_max = valid ? -INFINITY : NAN;
    for (int j = lid; j < nb; j += WORKGROUP_SIZE) {
      const float m = reduce_max[slot_at + j];
      item_max = isnan(m) || isnan(item_max) ? NAN : fmax(item_max, m);
    }
    scratch[lid] = item_max;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int stride = WORKGROUP_SIZE / 2; stride > 0; stride >>= 1) {
      if (lid < stride) {
        const float a = scratch[lid];
        const float b = scratch[lid + stride];
        scratch[lid] = isnan(a) || isnan(b) ? NAN : fmax(a, b);
      }
      barrier(CLK_LOCAL_MEM_FENCE);
    }
    const float big = scratch[0];
    barrier(CLK_LOCAL_MEM_FENCE);
    float denominator = 0.0f;
    for (int j = 0; j < nb && !isnan(big); ++j) {
      denominator += exp2((reduce_max[slot_at + j] - big) * PA_LOG2E) * reduce_sum[slot_at + j];
    }
    for (int c = lid; c < HEAD_SIZE; c += WORKGROUP_SIZE) {
      float numerator = 0.0f;
      for (int j = 0; j < nb && !isnan(big); ++j) {
        numerator += exp2((reduce_max[slot_at + j] - big) * PA_LOG2E) *
                     partial[(slot_at + j) * HEAD_SIZE + c];
      }
      PA_STORE1(isnan(big) ? NAN : numerator / denominator,
                (seq * num_heads + head) * HEAD_SIZE + c, out);
    }
  }
}
