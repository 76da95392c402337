// Scatter-mean along one axis, in three passes over an int32 count laid out like the output
// (filled with 1 before the first): scattermean_pre clears the named positions (value and count)
// when self takes no part, scattermean_add adds every source value and counts it, and
// scattermean_mean divides every output element by its count. Addressing in scatter_common.h.
// The output holds 4-byte elements, so an element's count sits at the same byte offset.

#define SCATTER_MEAN_TARGET(offset, src_offset) \
  SCATTER_TARGET(offset, src_offset)              \
  __global int *count_target = (__global int *)(count + offset);

__kernel void scattermean_pre(DECL_TENSOR3D(index), __global uchar *count, __global uchar *out,
                              __constant uint *src_strides, __constant uint *out_strides,
                              __constant uint *fold_shapes, int axis, int dims, int axis_size,
                              int items) {
  SCATTER_MEAN_TARGET(offset, src_offset)
  VSTORE_TYPED(DTYPE_OUT, 1)((OUT_T)0, 0, (__global DTYPE_OUT *)(out + offset));
  *count_target = 0;
}

__kernel void scattermean_add(DECL_TENSOR3D(index), __global const uchar *src,
                              __global uchar *count, __global uchar *out,
                              __constant uint *src_strides, __constant uint *out_strides,
                              __constant uint *fold_shapes, int axis, int dims, int axis_size,
                              int items) {
  SCATTER_MEAN_TARGET(offset, src_offset)
  const DECL_VEC_TYPE(DTYPE_SRC, 1) v =
      VLOAD_TYPED(DTYPE_SRC, 1)(0, (__global const DTYPE_SRC *)(src + src_offset));
  atomic_add(count_target, 1);
  ATOMIC_COMBINE(OUT_T, (__global DTYPE_OUT *)(out + offset), COMBINE_SUM, CONVERT(v, OUT_T));
}

// Integer outputs divide exactly (rounding toward zero), float ones in float.
__kernel void scattermean_mean(__global const int *count, __global DTYPE_OUT *out, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const OUT_T sum = VLOAD_TYPED(DTYPE_OUT, 1)(x, out);
  VSTORE_TYPED(DTYPE_OUT, 1)(sum / CONVERT(count[x], OUT_T), x, out);
}
