// The last pass of a scatter-mean: divides every output element by its count (filled with 1
// before the first pass, so positions that nothing names keep self).

// Integer outputs divide exactly (rounding toward zero), float ones in float.
#define MEAN_T DECL_VEC_TYPE(DTYPE_OUT, 1)

__kernel void scattermean_mean(__global const int *count, __global DTYPE_OUT *out, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const MEAN_T sum = VLOAD_TYPED(DTYPE_OUT, 1)(x, out);
  VSTORE_TYPED(DTYPE_OUT, 1)(sum / CONVERT(count[x], MEAN_T), x, out);
}
