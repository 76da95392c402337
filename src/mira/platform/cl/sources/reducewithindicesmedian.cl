// Picks, in every sorted line, the entry at the median rank together with its position in the
// unsorted line. Lines run along x (axis0) or y (axis1, with an outer slice along z in the 3-D
// form); the vector kernels handle VEC_SIZE adjacent inner positions per work item.

#define VEC_IN DECL_VEC_TYPE(DTYPE_IN, VEC_SIZE)
#define VEC_OUT DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)
#define VEC_INDICES DECL_VEC_TYPE(DTYPE_INDICES, VEC_SIZE)

__kernel void reducewithindicesmedian_axis0(DECL_TENSOR2D(src), DECL_TENSOR2D(src_indices),
                                            DECL_TENSOR1D(values), DECL_TENSOR1D(indices),
                                            int median_index) {
  const size_t x = get_global_id(0);
  __global const uchar *value = src_ptr + x * src_stride_y + median_index * src_stride_x;
  __global const uchar *index =
      src_indices_ptr + x * src_indices_stride_y + median_index * src_indices_stride_x;
  VSTORE_TYPED(DTYPE_OUT, 1)
  (CONVERT(VLOAD_TYPED(DTYPE_IN, 1)(0, (__global const DTYPE_IN *)value), DTYPE_OUT), 0,
   (__global DTYPE_OUT *)(values_ptr + x * values_stride_x));
  VSTORE_TYPED(DTYPE_INDICES, 1)
  (CONVERT(VLOAD_TYPED(DTYPE_IN_INDICES, 1)(0, (__global const DTYPE_IN_INDICES *)index),
           DTYPE_INDICES),
   0, (__global DTYPE_INDICES *)(indices_ptr + x * indices_stride_x));
}

// Copies VEC_SIZE adjacent entries of the median row to the outputs; `inner` is the row length.
inline void median_vector(__global const uchar *src_row, __global const uchar *index_row,
                          __global uchar *values_row, __global uchar *indices_row, int inner) {
  const int g = get_global_id(0);
  if (g >= (inner + VEC_SIZE - 1) / VEC_SIZE) return;
  // The last vector ends on the row's end; overlapping lanes store equal values.
  const int start = max(g * VEC_SIZE - (VEC_SIZE - VEC_SIZE_LEFTOVER) % VEC_SIZE, 0);
  const VEC_IN v = VLOAD_TYPED(DTYPE_IN, VEC_SIZE)(0, (__global const DTYPE_IN *)src_row + start);
  const DECL_VEC_TYPE(DTYPE_IN_INDICES, VEC_SIZE) i =
      VLOAD_TYPED(DTYPE_IN_INDICES, VEC_SIZE)(0, (__global const DTYPE_IN_INDICES *)index_row + start);
  VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)(CONVERT(v, VEC_OUT), 0, (__global DTYPE_OUT *)values_row + start);
  VSTORE_TYPED(DTYPE_INDICES, VEC_SIZE)
  (CONVERT(i, VEC_INDICES), 0, (__global DTYPE_INDICES *)indices_row + start);
}

__kernel void reducewithindicesmedian_axis1(DECL_TENSOR2D(src), DECL_TENSOR2D(src_indices),
                                            DECL_TENSOR1D(values), DECL_TENSOR1D(indices),
                                            int median_index) {
  median_vector(src_ptr + median_index * src_stride_y,
                src_indices_ptr + median_index * src_indices_stride_y, values_ptr, indices_ptr,
                src_stride_y / sizeof(DTYPE_IN));
}

__kernel void reducewithindicesmedian_axis1_3d(DECL_TENSOR3D(src), DECL_TENSOR3D(src_indices),
                                               DECL_TENSOR2D(values), DECL_TENSOR2D(indices),
                                               int median_index) {
  const size_t y = get_global_id(1);
  median_vector(src_ptr + y * src_stride_z + median_index * src_stride_y,
                src_indices_ptr + y * src_indices_stride_z + median_index * src_indices_stride_y,
                values_ptr + y * values_stride_y, indices_ptr + y * indices_stride_y,
                src_stride_y / sizeof(DTYPE_IN));
}
