// Embedding bag: work item (f, b) reduces feature f of the table rows that bag b names. Bags are
// FIXED_LENGTH consecutive indices or run from offsets[b] to offsets[b + 1] (the last to
// INPUT_LENGTH unless LAST_OFFSET). Modes: SUM (rows times their per-sample weight when given),
// MEAN (over the rows that are not the padding row) and MAX (over the same rows). The padding row
// and indices outside the table take no part; a bag with no row left yields 0.

#define VALUE_T DECL_VEC_TYPE(DTYPE, 1)

__kernel void embedding_bag(__global const ITYPE *in,
#ifndef FIXED_LENGTH
                            __global const OFFSETTYPE *offsets,
#endif
#if PER_SAMPLE_WEIGHT
                            __global const DTYPE *per_sample_weight,
#endif
                            __global const DTYPE *embed, __global DTYPE *out, int features,
                            int rows, int padding_idx) {
  const int f = get_global_id(0);
  if (f >= features) return;
  const int b = get_global_id(1);
#ifdef FIXED_LENGTH
  const long start = (long)b * FIXED_LENGTH;
  const long end = start + FIXED_LENGTH;
#else
  long start = CONVERT(offsets[b], long);
  long end = (LAST_OFFSET || b + 1 < (int)get_global_size(1)) ? CONVERT(offsets[b + 1], long)
                                                               : INPUT_LENGTH;
  start = clamp(start, 0L, (long)INPUT_LENGTH);
  end = clamp(end, start, (long)INPUT_LENGTH);
#endif
  float res = 0.0f;
  int used = 0;
  for (long i = start; i < end; ++i) {
    const long row = CONVERT(in[i], long);
    if (row < 0 || row >= rows || row == padding_idx) continue;
    float data = VLOAD_TYPED(DTYPE, 1)(row * features + f, embed);
#if PER_SAMPLE_WEIGHT
    data *= VLOAD_TYPED(DTYPE, 1)(i, per_sample_weight);
#endif
#ifdef MODE_MAX
    res = (used == 0 || data > res || isnan(data)) ? data : res;  // NaN propagates
#else
    res += data;
#endif
    ++used;
  }
#ifdef MODE_MEAN
  if (used > 0) res /= used;
#endif
  VSTORE_TYPED(DTYPE, 1)(CONVERT(res, VALUE_T), (long)b * features + f, out);
}
