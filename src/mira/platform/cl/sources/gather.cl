// Index-select along one axis. A position outside [0, axis_size) reads nothing and yields zeros,
// so no index value can address memory outside the input. Switches: OUTER_ONE (one outer
// position), ROWS_ONE (one index row); the extents themselves are arguments, so that a new shape
// needs no program of its own.

#define VEC_TYPE DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// The position at `addr`, widened so that no 64-bit value wraps into range.
#define LOAD_POSITION(addr) \
  CONVERT(VLOAD_TYPED(DTYPE_INDICES, 1)(0, (__global const DTYPE_INDICES *)(addr)), long)

// Work item (position in the index row, outer position, index row) copies one element.
__kernel void gather_x(DECL_TENSOR2D(src0), DECL_TENSOR2D(src1), DECL_TENSOR3D(dst),
                       int axis_size, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  __global const uchar *index_at = src1_ptr + x * src1_stride_x;
#ifndef ROWS_ONE
  index_at += z * src1_stride_y;
#endif
  const long p = LOAD_POSITION(index_at);
  __global uchar *dst_at = dst_ptr + x * dst_stride_x;
#ifndef OUTER_ONE
  dst_at += y * dst_stride_y;
#endif
#ifndef ROWS_ONE
  dst_at += z * dst_stride_z;
#endif
  DECL_VEC_TYPE(DTYPE, 1) value = 0;
  if (p >= 0 && p < axis_size) {
    __global const uchar *src_at = src0_ptr + (int)p * src0_stride_x;
#ifndef OUTER_ONE
    src_at += y * src0_stride_y;
#endif
    value = VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE *)src_at);
  }
  VSTORE_TYPED(DTYPE, 1)(value, 0, (__global DTYPE *)dst_at);
}

// Work item (vector along the inner extent, position in the index row, outer position and index
// row combined, `outer` positions per row) copies VEC_SIZE elements. The last vector is moved back
// onto the end of the inner extent by `shift` (ROW_VECTOR_FIRST); overlapping vectors write the
// same values.
__kernel void gather(DECL_TENSOR3D(src0), DECL_TENSOR2D(src1), DECL_TENSOR4D(dst), int axis_size,
                     int items, int outer, int shift) {
  const int x = get_global_id(0);
  if (x >= items) return;
  const int y = get_global_id(1);
  int z = get_global_id(2);
#if !defined(OUTER_ONE) && !defined(ROWS_ONE)
  const int w = z / outer;
  z -= w * outer;
#elif defined(OUTER_ONE)
  const int w = z;
#else
  const int w = 0;
#endif
  __global const uchar *index_at = src1_ptr + y * src1_stride_x;
#ifndef ROWS_ONE
  index_at += w * src1_stride_y;
#endif
  const long p = LOAD_POSITION(index_at);
  const int inner = ROW_VECTOR_FIRST(x, VEC_SIZE, shift) * (int)sizeof(DTYPE);
  __global uchar *dst_at = dst_ptr + inner + y * dst_stride_y;
#ifndef OUTER_ONE
  dst_at += z * dst_stride_z;
#endif
#ifndef ROWS_ONE
  dst_at += w * dst_stride_w;
#endif
  VEC_TYPE value = (VEC_TYPE)(0);
  if (p >= 0 && p < axis_size) {
    __global const uchar *src_at = src0_ptr + inner + (int)p * src0_stride_y;
#ifndef OUTER_ONE
    src_at += z * src0_stride_z;
#endif
    value = VLOAD_TYPED(DTYPE, VEC_SIZE)(0, (__global const DTYPE *)src_at);
  }
  VSTORE_TYPED(DTYPE, VEC_SIZE)(value, 0, (__global DTYPE *)dst_at);
}
