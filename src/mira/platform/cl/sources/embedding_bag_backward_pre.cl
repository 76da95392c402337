// The frequency pass of the embedding-bag gradient scaled by frequency: counts how often each
// table row occurs among all index positions (counts starts at zero). Indices outside the
// table count nowhere.

__kernel void embedding_bag_backward_pre(__global const INDICES_TYPE *indices,
                                         __global int *counts, int rows, int positions) {
  const int p = get_global_id(0);
  if (p >= positions) return;
  const long row = CONVERT(VLOAD_TYPED(INDICES_TYPE, 1)(p, indices), long);
  if (row < 0 || row >= rows) return;
  atomic_inc(counts + row);
}
