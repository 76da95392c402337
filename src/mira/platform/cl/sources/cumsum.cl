// Inclusive prefix sums along one axis: a row scan per work-group for the last axis, and a
// sequential sum down the axis per vector of inner positions otherwise. Float data sums in double
// where the device has it; without it COMPENSATED_CARRY keeps what each running sum has rounded
// away (Kahan) and takes it back from the next addition, so a long row stays within a few units
// of the exact sum instead of drifting with its length. Once a sum is infinite or NaN there is
// nothing to take back (inf - inf would be NaN), so the correction is then 0.

KOR_NON_NEGATIVE_MEM_OFFSET

#define VEC_TYPE_OUT DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)
#define VEC_ACCUM_TYPE DECL_VEC_TYPE(ACCUM_DTYPE, VEC_SIZE)

// What next = sum + added rounded away, lane by lane; 0 where next is not finite.
#define KAHAN_LOST(type, next, sum, added) \
  select((type)(0), ((next) - (sum)) - (added), isfinite(next))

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
#ifdef COMPENSATED_CARRY
  ACCUM_DTYPE lost = 0;
#endif
  for (int i = 0; i < axis_size; i += 2 * BLOCK_SIZE) {
    const int low = i + lx;
    const int high = low + BLOCK_SIZE;
    slots[lx] = low < axis_size ? CONVERT(VLOAD_TYPED(DTYPE, 1)(0, in + low), ACCUM_DTYPE)
                                : (ACCUM_DTYPE)(INIT);
    slots[lx + BLOCK_SIZE] = high < axis_size
                                 ? CONVERT(VLOAD_TYPED(DTYPE, 1)(0, in + high), ACCUM_DTYPE)
                                 : (ACCUM_DTYPE)(INIT);
#ifndef COMPENSATED_CARRY
    if (lx == 0) slots[0] += carry;
#endif
    barrier(CLK_LOCAL_MEM_FENCE);
    // Each level adds the last sum of every lower half into its upper half.
    for (int m = 0; m <= LOG_BLOCK_SIZE; ++m) {
      const int s = 1 << m;
      const int base = ((lx >> m) << (m + 1)) | s;
      slots[base + (lx & (s - 1))] += slots[base - 1];
      barrier(CLK_LOCAL_MEM_FENCE);
    }
#ifdef COMPENSATED_CARRY
    // The block's sums are small beside the carry: each output rounds once, and the carry takes
    // the block's total with Kahan's correction.
#define SCANNED(k) (carry + (slots[k] - lost))
#else
#define SCANNED(k) slots[k]
#endif
    if (low < axis_size) VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(SCANNED(lx), DTYPE_OUT), 0, out + low);
    if (high < axis_size) {
      VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(SCANNED(lx + BLOCK_SIZE), DTYPE_OUT), 0, out + high);
    }
#ifdef COMPENSATED_CARRY
    const ACCUM_DTYPE added = slots[2 * BLOCK_SIZE - 1] - lost;
    const ACCUM_DTYPE next = carry + added;
    lost = KAHAN_LOST(ACCUM_DTYPE, next, carry, added);
    carry = next;
#else
    carry = slots[2 * BLOCK_SIZE - 1];
#endif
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
#ifdef COMPENSATED_CARRY
  VEC_ACCUM_TYPE lost = (VEC_ACCUM_TYPE)(0);
#endif
  for (int y = 0; y < axis_size; ++y) {
    const VEC_ACCUM_TYPE value = CONVERT(
        VLOAD_TYPED(DTYPE, VEC_SIZE)(0, (__global const DTYPE *)(in + (size_t)y * src_stride_y) +
                                            start),
        VEC_ACCUM_TYPE);
#ifdef COMPENSATED_CARRY
    const VEC_ACCUM_TYPE added = value - lost;
    const VEC_ACCUM_TYPE next = sum + added;
    lost = KAHAN_LOST(VEC_ACCUM_TYPE, next, sum, added);
    sum = next;
#else
    sum += value;
#endif
    __global DTYPE_OUT *at = (__global DTYPE_OUT *)(out + (size_t)y * dst_stride_y) + start;
#if defined(IN_PLACE) && VEC_SIZE_LEFTOVER != 0
    // In place, each overlapped position is written only by the item that reads it.
    STORE_VECTOR(CONVERT(sum, VEC_TYPE_OUT), DTYPE_OUT, at, VEC_SIZE, VEC_SIZE_LEFTOVER, x == 0);
#else
    VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)(CONVERT(sum, VEC_TYPE_OUT), 0, at);
#endif
  }
}
