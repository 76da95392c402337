// The second pass of a scatter-mean: adds every source value into the output element that the
// index names and counts it there (addressing in scatter_common.h).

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
