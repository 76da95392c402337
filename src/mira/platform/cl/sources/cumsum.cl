// Inclusive prefix sums along one axis: a row scan per work-group for the last axis, and a
// sequential sum down the axis per vector of inner positions otherwise.

KOR_NON_NEGATIVE_MEM_OFFSET

#define VEC_TYPE_OUT DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)
#define VEC_ACCUM_TYPE DECL_VEC_TYPE(ACCUM_DTYPE, VEC_SIZE)

// One work-group of BLOCK_SIZE items scans row get_global_id(1) in blocks of 2 * BLOCK_SIZE
// elements, carrying each block's last sum into the next.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void cumsum_x(
    DECL_TENSOR2D(src), DECL_TENSOR2D(dst), int axis_size) {
  __local ACCUM_DTYPE slots[2 * BLOCK_SIZE];
  const int lx = get_local_id(0);
  const size_t row = get_global_id(1);
  __global const DTYPE *in = (__global const DTYPE *)(src_ptr + row * src_stride_y);
  __global DTYPE_OUT *out = (__global DTYPE_OUT *)(dst_ptr + row * dst_stride_y);
  ACCUM_DTYPE carry = INIT;
  for (int i = 0; i < axis_size; i += 2 * BLOCK_SIZE) {
    const int low = i + lx;
    const int high = low + BLOCK_SIZE;
    slots[lx] = low < axis_size ? CONVERT(VLOAD_TYPED(DTYPE, 1)(0, in + low), ACCUM_DTYPE)
                                : (ACCUM_DTYPE)(INIT);
    slots[lx + BLOCK_SIZE] = high < axis_size
                                 ? CONVERT(VLOAD_TYPED(DTYPE, 1)(0, in + high), ACCUM_DTYPE)
                                 : (ACCUM_DTYPE)(INIT);
    if (lx == 0) slots[0] += carry;
    barrier(CLK_LOCAL_MEM_FENCE);
    // Each level adds the last sum of every lower half into its upper half.
    for (int m = 0; m <= LOG_BLOCK_SIZE; ++m) {
      const int s = 1 << m;
      const int base = ((lx >> m) << (m + 1)) | s;
      slots[base + (lx & (s - 1))] += slots[base - 1];
      barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (low < axis_size) VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(slots[lx], DTYPE_OUT), 0, out + low);
    if (high < axis_size) {
      VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(slots[lx + BLOCK_SIZE], DTYPE_OUT), 0, out + high);
    }
    carry = slots[2 * BLOCK_SIZE - 1];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}

// Work item (x, z) sums VEC_SIZE adjacent inner positions of outer index z down the axis. The
// last vector ends on the inner extent's end, so the first two may overlap.
__kernel void cumsum(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int axis_size) {
  const int inner = src_stride_y / src_stride_x;
  const int x = get_global_id(0);
  if (x >= (inner + VEC_SIZE - 1) / VEC_SIZE) return;
  const int start = max(x * VEC_SIZE - (VEC_SIZE - VEC_SIZE_LEFTOVER) % VEC_SIZE, 0);
#ifdef ENABLE_2D_TENSOR
  const size_t z = 0;
#else
  const size_t z = get_global_id(2);
#endif
  __global const uchar *in = src_ptr + z * src_stride_z;
  __global uchar *out = dst_ptr + z * dst_stride_z;
  VEC_ACCUM_TYPE sum = (VEC_ACCUM_TYPE)(INIT);
  for (int y = 0; y < axis_size; ++y) {
    sum += CONVERT(
        VLOAD_TYPED(DTYPE, VEC_SIZE)(0, (__global const DTYPE *)(in + (size_t)y * src_stride_y) +
                                            start),
        VEC_ACCUM_TYPE);
    __global DTYPE_OUT *at = (__global DTYPE_OUT *)(out + (size_t)y * dst_stride_y) + start;
#if defined(IN_PLACE) && VEC_SIZE_LEFTOVER != 0
    // In place, each overlapped position is written only by the item that reads it.
    STORE_VECTOR(CONVERT(sum, VEC_TYPE_OUT), DTYPE_OUT, at, VEC_SIZE, VEC_SIZE_LEFTOVER, x == 0);
#else
    VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)(CONVERT(sum, VEC_TYPE_OUT), 0, at);
#endif
  }
}
