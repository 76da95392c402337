// Writes values at element coordinates given row by row (one column per dim of self). A
// coordinate counts from the end when negative; a row with a coordinate outside its dim writes
// nothing. With INCLUDE_SELF each value is added to the element (4-byte types only).

#define SRC_T DECL_VEC_TYPE(DTYPE_SRC, 1)
#define OUT_T DECL_VEC_TYPE(DTYPE_OUT, 1)

__kernel void index_put(DECL_TENSOR1D(src), DECL_TENSOR1D(index), DECL_TENSOR1D(out),
                        __constant uint *dim_strides, __constant int *dim_sizes, int dims,
                        int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  __global const DTYPE_INDEX *row =
      (__global const DTYPE_INDEX *)(index_ptr + index_first_element_offset) + x * dims;
  long offset = 0;
  for (int i = 0; i < dims; ++i) {
    long v = CONVERT(row[i], long);
    if (v < 0) v += dim_sizes[i];
    if (v < 0 || v >= dim_sizes[i]) return;
    offset += v * dim_strides[i];
  }
  const SRC_T v = VLOAD_TYPED(DTYPE_SRC, 1)(x, (__global const DTYPE_SRC *)src_ptr);
#ifdef CAST_TO_BOOL
  const OUT_T d = (OUT_T)(v != (SRC_T)0);
#else
  const OUT_T d = CONVERT(v, OUT_T);
#endif
  __global DTYPE_OUT *target = (__global DTYPE_OUT *)(out_ptr + out_first_element_offset) + offset;
#ifdef INCLUDE_SELF
  ATOMIC_COMBINE(OUT_T, target, COMBINE_SUM, d);
#else
  VSTORE_TYPED(DTYPE_OUT, 1)(d, 0, target);
#endif
}
