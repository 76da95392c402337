// Addressing shared by the scatter programs. Work item (x, y, z) takes the index element whose
// two innermost coordinates are x and y and whose outer coordinates fold into z (split back with
// fold_shapes); its source element has the same coordinates, its output element the same with
// the axis coordinate (counted from the innermost) replaced by the index value. Strides are byte
// strides, innermost first; index values outside [0, axis_size) address nothing.

#ifndef __MIRA_CL_SCATTER_COMMON_H__
#define __MIRA_CL_SCATTER_COMMON_H__

#define OUT_T DECL_VEC_TYPE(DTYPE_OUT, 1)

// The output byte offset of the work item's target (and in *src_offset the source's), or -1
// when its index value is out of range.
inline int ScatterTarget(__global const uchar *index, int x, int y, int z, int axis, int dims,
                         int axis_size, __constant uint *src_strides,
                         __constant uint *out_strides, __constant uint *fold_shapes,
                         uint *src_offset) {
  const long p =
      CONVERT(VLOAD_TYPED(DTYPE_INDEX, 1)(0, (__global const DTYPE_INDEX *)index), long);
  if (p < 0 || p >= axis_size) return -1;
  const int i = (int)p;
  uint src = x * src_strides[0] + y * src_strides[1];
  uint out = (axis == 0 ? i : x) * out_strides[0] + (axis == 1 ? i : y) * out_strides[1];
  int rest = z;
  for (int d = dims - 1; d >= 2; --d) {
    const int c = rest / (int)fold_shapes[d - 2];
    rest -= c * (int)fold_shapes[d - 2];
    src += c * src_strides[d];
    out += (d == axis ? i : c) * out_strides[d];
  }
  *src_offset = src;
  return (int)out;
}

#define SCATTER_TARGET(offset, src_offset)                                                  \
  const int x = get_global_id(0);                                                           \
  if (x >= items) return;                                                                   \
  const int y = get_global_id(1);                                                           \
  const int z = get_global_id(2);                                                           \
  uint src_offset = 0;                                                                      \
  const int offset = ScatterTarget(index_ptr + index_first_element_offset +                \
                                       x * index_stride_x + y * index_stride_y +            \
                                       z * index_stride_z,                                  \
                                   x, y, z, axis, dims, axis_size, src_strides, out_strides, \
                                   fold_shapes, &src_offset);                               \
  if (offset < 0) return;

// As SCATTER_TARGET, with count_target: the int32 count of a scatter-mean at the output
// element's byte offset (the output holds 4-byte elements).
#define SCATTER_MEAN_TARGET(offset, src_offset) \
  SCATTER_TARGET(offset, src_offset)              \
  __global int *count_target = (__global int *)(count + offset);

#endif  // __MIRA_CL_SCATTER_COMMON_H__
