// Repeats every slice of a tensor along one dimension in a row. repeat_x: the dimension is the
// innermost (2-D view {outer, length}); one element per work item (x along the dimension, y the
// outer index). repeat: 3-D view {outer, length, inner}; VEC_SIZE elements of the inner extent per
// work item (x), y along the dimension, z the outer index; items after the first move back by
// `shift` (ROW_VECTOR_FIRST), so that the last vector ends at the row's end. Without
// USE_REPEATS_LIST slice k fills output positions k * repeat_len up to (k + 1) * repeat_len - 1;
// with it, cumsum[k] - repeats[k] up to cumsum[k] - 1, kept inside [0, out_len) since the counts
// are only known on the device.
// OUTER_SIZE_ONE drops the outer term. Items past `x_items` along x (a rounded-up range) do
// nothing.
// #include "common.h"

#define REPEAT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)
#define REPEAT_T DECL_VEC_TYPE(DTYPE, 1)

#ifdef USE_REPEATS_LIST
#define REPEATS_PARAMS __global const int *repeats_ptr, __global const int *cumsum_ptr,
#define OUT_LEN_PARAM , int out_len
// The run of slice k, clipped to the output.
#define RUN(k)                                         \
  const int end = min(cumsum_ptr[k], out_len);         \
  const int start = max(cumsum_ptr[k] - repeats_ptr[k], 0)
#else
#define REPEATS_PARAMS
#define OUT_LEN_PARAM
#define RUN(k)                       \
  const int start = (k) * repeat_len; \
  const int end = start + repeat_len
#endif

#ifdef OUTER_SIZE_ONE
#define OUTER(index, stride) 0
#else
#define OUTER(index, stride) ((index) * (stride))
#endif

__kernel void repeat_x(DECL_TENSOR2D(src), REPEATS_PARAMS DECL_TENSOR2D(dst),
                       int repeat_len OUT_LEN_PARAM, int x_items) {
  const int x = get_global_id(0);
  if (x >= x_items) return;
  const int y = get_global_id(1);
  const REPEAT_T value = VLOAD_TYPED(DTYPE, 1)(
      0, (__global const DTYPE*)(src_ptr + x * src_stride_x + OUTER(y, src_stride_y)));
  __global DTYPE* row = (__global DTYPE*)(dst_ptr + OUTER(y, dst_stride_y));
  RUN(x);
  for (int i = start; i < end; ++i) VSTORE_TYPED(DTYPE, 1)(value, i, row);
}

__kernel void repeat(DECL_TENSOR3D(src), REPEATS_PARAMS DECL_TENSOR3D(dst), int repeat_len
                         OUT_LEN_PARAM, int shift, int x_items) {
  const int x = get_global_id(0);
  if (x >= x_items) return;
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  const int xe = ROW_VECTOR_FIRST(x, VEC_SIZE, shift);
  const REPEAT_VEC value = VLOAD_TYPED(DTYPE, VEC_SIZE)(
      0, (__global const DTYPE*)(src_ptr + xe * src_stride_x + y * src_stride_y +
                                 OUTER(z, src_stride_z)));
  __global uchar* base = dst_ptr + xe * dst_stride_x + OUTER(z, dst_stride_z);
  RUN(y);
  for (int i = start; i < end; ++i) {
    VSTORE_TYPED(DTYPE, VEC_SIZE)(value, 0, (__global DTYPE*)(base + i * dst_stride_y));
  }
}
