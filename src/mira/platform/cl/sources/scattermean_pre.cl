// The first pass of a scatter-mean that leaves self out: clears every output element that the
// index names and its count (an int32 laid out like the output, so an element's count sits at
// the same byte offset; addressing in scatter_common.h).

__kernel void scattermean_pre(DECL_TENSOR3D(index), __global uchar *count, __global uchar *out,
                              __constant uint *src_strides, __constant uint *out_strides,
                              __constant uint *fold_shapes, int axis, int dims, int axis_size,
                              int items) {
  SCATTER_MEAN_TARGET(offset, src_offset)
  VSTORE_TYPED(DTYPE_OUT, 1)((OUT_T)0, 0, (__global DTYPE_OUT *)(out + offset));
  *count_target = 0;
}
