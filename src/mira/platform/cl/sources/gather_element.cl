// Element gather along one axis: every output element takes the input element at its own
// coordinates, with the coordinate along `axis` (counted from the innermost dimension) replaced
// by its index value. A position outside [0, axis_size) reads nothing and yields 0.

#define ELEMENT_TYPE DECL_VEC_TYPE(DTYPE, 1)

#define LOAD_POSITION(addr) \
  CONVERT(VLOAD_TYPED(DTYPE_INDICES, 1)(0, (__global const DTYPE_INDICES *)(addr)), long)

#if NDIM >= 4
// One step of the decomposition of the flat output position, outermost dimension first.
#define GATHER_DECOMPOSE_STEP(I, n, k)                          \
  {                                                             \
    const int q = rest / CSTR(FOLDED_SHAPE_, k);                \
    offset += (k == axis ? (int)p : q) * CSTR(IN0_STRIDE_, k); \
    rest -= q * CSTR(FOLDED_SHAPE_, k);                         \
  }
#endif

__kernel void gather_element(DECL_TENSOR3D(src0), DECL_TENSOR3D(src1), DECL_TENSOR3D(dst),
                             int axis, int axis_size, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  ELEMENT_TYPE value = 0;
#if NDIM < 4
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  const long p = LOAD_POSITION(src1_ptr + x * src1_stride_x + y * src1_stride_y +
                               z * src1_stride_z);
  if (p >= 0 && p < axis_size) {
    const int x0 = axis == 0 ? (int)p : x;
    const int y0 = axis == 1 ? (int)p : y;
    const int z0 = axis == 2 ? (int)p : z;
    value = VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE *)(src0_ptr + x0 * src0_stride_x +
                                                              y0 * src0_stride_y +
                                                              z0 * src0_stride_z));
  }
  VSTORE_TYPED(DTYPE, 1)
  (value, 0, (__global DTYPE *)(dst_ptr + x * dst_stride_x + y * dst_stride_y + z * dst_stride_z));
#else
  const long p = LOAD_POSITION(src1_ptr + x * src1_stride_x);
  if (p >= 0 && p < axis_size) {
    int rest = x;
    int offset = 0;
    FORARGS(0, GATHER_DECOMPOSE_STEP, DIM_SEQUENCE)
    value = VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE *)(src0_ptr + offset));
  }
  VSTORE_TYPED(DTYPE, 1)(value, 0, (__global DTYPE *)(dst_ptr + x * dst_stride_x));
#endif
}
