// Selection by rows of coordinates. The K indexed dims collapse into the row axis of the output;
// the dims taken whole are walked through the strides of the collapsed input. A coordinate
// counts from the end when negative; a row with a coordinate outside its dim yields 0.

#define IN_T DECL_VEC_TYPE(DTYPE_IN, 1)
#define OUT_T DECL_VEC_TYPE(DTYPE_OUT, 1)

__kernel void index(DECL_TENSOR1D(input), DECL_TENSOR1D(index), DECL_TENSOR3D(out),
                    __constant uint *dim_strides, __constant int *dim_sizes, uint y_axis_dim,
                    uint stride_x, uint stride_y, uint stride_z, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  const int m = y_axis_dim == 0 ? x : (y_axis_dim == 1 ? y : z);
  __global const DTYPE_INDEX *row =
      (__global const DTYPE_INDEX *)(index_ptr + index_first_element_offset) + m * VEC_SIZE;
  // Integer offsets: a single-precision dot product is exact only below 2^24.
  long offset = (long)x * stride_x + (long)y * stride_y + (long)z * stride_z;
  bool in_range = true;
  for (int k = 0; k < VEC_SIZE; ++k) {
    long v = CONVERT(row[k], long);
    if (v < 0) v += dim_sizes[k];
    in_range = in_range && v >= 0 && v < dim_sizes[k];
    offset += v * dim_strides[k];
  }
  OUT_T value = 0;
  if (in_range) {
    const IN_T element =
        VLOAD_TYPED(DTYPE_IN, 1)(0, (__global const DTYPE_IN *)(input_ptr + offset));
#ifdef CAST_TO_BOOL
    value = (OUT_T)(element != (IN_T)0);
#else
    value = CONVERT(element, OUT_T);
#endif
  }
  __global uchar *dst = out_ptr + out_first_element_offset + x * out_stride_x + y * out_stride_y +
                        z * out_stride_z;
  VSTORE_TYPED(DTYPE_OUT, 1)(value, 0, (__global DTYPE_OUT *)dst);
}
