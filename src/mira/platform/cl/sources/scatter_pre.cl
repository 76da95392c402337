// The first pass of a scatter with a reduction that leaves self out: sets every output element
// that the index names to the reduction's starting value INIT_VALUE (addressing in
// scatter_common.h).

__kernel void scatter_pre(DECL_TENSOR3D(index), __global uchar *out, __constant uint *src_strides,
                          __constant uint *out_strides, __constant uint *fold_shapes, int axis,
                          int dims, int axis_size, int items) {
  SCATTER_TARGET(offset, src_offset)
  VSTORE_TYPED(DTYPE_OUT, 1)((OUT_T)(INIT_VALUE), 0, (__global DTYPE_OUT *)(out + offset));
}
