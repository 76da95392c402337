// Scatter along one axis (addressing in scatter_common.h). With IS_REDUCE the value is combined
// into the element with COMBINE (4-byte types only); otherwise it is stored. Without self, a
// reduction first sets the named elements to its starting value (scatter_pre.cl).

__kernel void scatter(DECL_TENSOR3D(index), __global const uchar *src, __global uchar *out,
                      __constant uint *src_strides, __constant uint *out_strides,
                      __constant uint *fold_shapes, int axis, int dims, int axis_size,
                      int items) {
  SCATTER_TARGET(offset, src_offset)
  const DECL_VEC_TYPE(DTYPE_SRC, 1) v =
      VLOAD_TYPED(DTYPE_SRC, 1)(0, (__global const DTYPE_SRC *)(src + src_offset));
#ifdef CAST_TO_BOOL
  const OUT_T d = (OUT_T)(v != 0);
#else
  const OUT_T d = CONVERT(v, OUT_T);
#endif
  __global DTYPE_OUT *target = (__global DTYPE_OUT *)(out + offset);
#ifdef IS_REDUCE
  ATOMIC_COMBINE(OUT_T, target, COMBINE, d);
#else
  VSTORE_TYPED(DTYPE_OUT, 1)(d, 0, target);
#endif
}
