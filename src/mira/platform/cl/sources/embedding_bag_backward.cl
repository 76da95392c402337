// Embedding-bag backward: adds each bag's output gradient onto the table rows that its positions
// name (atomically, float output). Work item (f, p) is feature f of position p; in MODE_MAX it is
// feature f of bag p, sent to the row recorded as that bag's maximum. Bags are FIXED_LENGTH
// consecutive positions or given per position by offset2bag. MODE_MEAN divides by the bag's
// length without padding positions (bag_size for offset2bag); SCALE_BY_FREQ divides by the number
// of times the row occurs among all positions (counts, from embedding_bag_backward_pre.cl).
// Padding rows, rows outside the table and bags outside the gradient receive nothing.

#define IDX(ptr, i) CONVERT(VLOAD_TYPED(INDICES_TYPE, 1)((i), (ptr)), long)

#ifdef MODE_MAX
__kernel void embedding_bag_backward(__global const INDICES_TYPE *max_indices,
                                     __global const GRAD_TYPE *grad, __global OUT_TYPE *out,
                                     int features, int rows, int bags, int padding_idx) {
  const int f = get_global_id(0);
  if (f >= features) return;
  const long bag = get_global_id(1);
  const long row = IDX(max_indices, bag * features + f);
  if (row < 0 || row >= rows || row == padding_idx) return;
  const float g = VLOAD_TYPED(GRAD_TYPE, 1)(bag * features + f, grad);
  ATOMIC_COMBINE(OUT_TYPE, out + row * features + f, COMBINE_SUM, g);
}
#else
__kernel void embedding_bag_backward(__global const INDICES_TYPE *indices,
#ifndef FIXED_LENGTH
                                     __global const INDICES_TYPE *offset2bag,
                                     __global const INDICES_TYPE *bag_size,
#endif
#ifdef PER_SAMPLE_WEIGHT
                                     __global const PER_SAMPLE_WEIGHT_TYPE *per_sample_weights,
#endif
#ifdef SCALE_BY_FREQ
                                     __global const int *counts,
#endif
                                     __global const GRAD_TYPE *grad, __global OUT_TYPE *out,
                                     int features, int rows, int bags, int padding_idx) {
  const int f = get_global_id(0);
  if (f >= features) return;
  const long p = get_global_id(1);
  const long row = IDX(indices, p);
  if (row < 0 || row >= rows || row == padding_idx) return;
#ifdef FIXED_LENGTH
  const long bag = p / FIXED_LENGTH;
#else
  const long bag = IDX(offset2bag, p);
#endif
  if (bag < 0 || bag >= bags) return;
  float scale = 1.0f;
#ifdef PER_SAMPLE_WEIGHT
  scale = VLOAD_TYPED(PER_SAMPLE_WEIGHT_TYPE, 1)(p, per_sample_weights);
#endif
#ifdef MODE_MEAN
#ifdef FIXED_LENGTH
  int length = 0;
  for (long i = bag * FIXED_LENGTH; i < (bag + 1) * FIXED_LENGTH; ++i) {
    const long r = IDX(indices, i);
    length += r >= 0 && r < rows && r != padding_idx;
  }
#else
  const long length = IDX(bag_size, bag);
#endif
  if (length > 0) scale /= (float)length;
#endif
#ifdef SCALE_BY_FREQ
  scale /= (float)counts[row];
#endif
  const float g = VLOAD_TYPED(GRAD_TYPE, 1)(bag * features + f, grad);
  ATOMIC_COMBINE(OUT_TYPE, out + row * features + f, COMBINE_SUM, g * scale);
}
#endif
