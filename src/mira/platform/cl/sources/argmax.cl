// Position of the largest element along one axis: a row kernel (one work-group per row of the
// last axis) and a general kernel (one work item per vector of inner positions). The arg-min
// source defines ARG_BETTER and the kernel names before this text; the rest is shared.

#ifndef ARG_BETTER
#define ARG_BETTER EXTREMUM_GREATER
#define ARG_ROW_KERNEL argmax_x
#define ARG_KERNEL argmax
#endif

#define ARG_KEEPS(v, i, cv, ci) EXTREMUM_KEEPS(ARG_BETTER, v, i, cv, ci)

#define ARG_VEC_ACCUM DECL_VEC_TYPE(ACCUM_DTYPE, VEC_SIZE)
#define ARG_VEC_INDEX DECL_VEC_TYPE(INDEX_DTYPE, VEC_SIZE)
#define ARG_VEC_OUT DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)
#define ARG_LOAD(ptr) CONVERT(VLOAD_TYPED(DTYPE, VEC_SIZE)(0, (__global const DTYPE *)(ptr)), ARG_VEC_ACCUM)
#define ARG_LOAD1(ptr, i) CONVERT(VLOAD_TYPED(DTYPE, 1)(i, (__global const DTYPE *)(ptr)), ACCUM_DTYPE)

#if VEC_SIZE == 1
#define ARG_SELECT(challenger, candidate, keep) ((keep) ? (candidate) : (challenger))
#else
#define ARG_SELECT(challenger, candidate, keep) select(challenger, candidate, keep)
#endif

// One step of the keep rule, lane by lane.
#define ARG_STEP(val, idx, chal_val, chal_idx)            \
  do {                                                    \
    const ARG_VEC_ACCUM challenger_ = (chal_val);         \
    const ARG_VEC_INDEX challenger_idx_ = (chal_idx);     \
    const bool_or_mask_t keep_ = ARG_KEEPS(val, idx, challenger_, challenger_idx_); \
    val = ARG_SELECT(challenger_, val, keep_);            \
    idx = ARG_SELECT(challenger_idx_, idx, keep_);        \
  } while (0)

#if VEC_SIZE == 1
#define bool_or_mask_t int
#else
#define bool_or_mask_t DECL_VEC_TYPE(ARG_MASK_DTYPE, VEC_SIZE)
#endif
#if defined(ARG_WIDE)
#define ARG_MASK_DTYPE long
#else
#define ARG_MASK_DTYPE int
#endif

// The row kernel is built with its leftover (elements before the first vector); the general
// kernel takes it as an argument, so that one program serves every inner extent.
#ifdef VEC_SIZE_LEFTOVER
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void ARG_ROW_KERNEL(
    DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int axis_size, int mult_of_vector_size) {
  const size_t row = get_global_id(1);
  const int lid = get_local_id(0);
  __global const uchar *base = src_ptr + row * src_stride_y;
  __global DTYPE_OUT *out = (__global DTYPE_OUT *)(dst_ptr + row * dst_stride_y);
#if VEC_SIZE == 1
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(0, DTYPE_OUT), 0, out);
#elif VEC_SIZE == 2
  const int pos = ARG_KEEPS(ARG_LOAD1(base, 0), 0, ARG_LOAD1(base, 1), 1) ? 0 : 1;
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(pos, DTYPE_OUT), 0, out);
#elif VEC_SIZE == 3
  const ACCUM_DTYPE e0 = ARG_LOAD1(base, 0);
  const ACCUM_DTYPE e1 = ARG_LOAD1(base, 1);
  const ACCUM_DTYPE e2 = ARG_LOAD1(base, 2);
  const int first = ARG_KEEPS(e0, 0, e1, 1) ? 0 : 1;
  const int pos = ARG_KEEPS(first == 0 ? e0 : e1, first, e2, 2) ? first : 2;
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(pos, DTYPE_OUT), 0, out);
#else
  __local ARG_VEC_ACCUM values[BLOCK_SIZE];
  __local ARG_VEC_INDEX positions[BLOCK_SIZE];
  ARG_VEC_ACCUM val = ARG_LOAD(base);
  ARG_VEC_INDEX idx = (ARG_VEC_INDEX)(0, 1, 2, 3);
  ARG_VEC_INDEX pos = idx + (INDEX_DTYPE)(VEC_SIZE_LEFTOVER + VEC_SIZE * lid);
  __global const DTYPE *body = (__global const DTYPE *)base + VEC_SIZE_LEFTOVER;
  for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
    ARG_STEP(val, idx, ARG_LOAD(body + (size_t)i * VEC_SIZE), pos);
    pos += (INDEX_DTYPE)(VEC_SIZE * BLOCK_SIZE);
  }
  values[lid] = val;
  positions[lid] = idx;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      ARG_STEP(val, idx, values[lid + stride], positions[lid + stride]);
      values[lid] = val;
      positions[lid] = idx;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) {
    // Lanes 2 and 3 challenge lanes 0 and 1, then lane 1 challenges lane 0.
    const DECL_VEC_TYPE(ARG_MASK_DTYPE, 2) keep2 = ARG_KEEPS(val.s01, idx.s01, val.s23, idx.s23);
    const DECL_VEC_TYPE(ACCUM_DTYPE, 2) v2 = select(val.s23, val.s01, keep2);
    const DECL_VEC_TYPE(INDEX_DTYPE, 2) i2 = select(idx.s23, idx.s01, keep2);
    const INDEX_DTYPE result = ARG_KEEPS(v2.s0, i2.s0, v2.s1, i2.s1) ? i2.s0 : i2.s1;
    VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(result, DTYPE_OUT), 0, out);
  }
#endif
}

#endif

__kernel void ARG_KERNEL(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int axis_size,
                         int mult_of_vector_size, int leftover) {
  const int inner = src_stride_y / sizeof(DTYPE);
  const int x = get_global_id(0);
  if (x >= (inner + VEC_SIZE - 1) / VEC_SIZE) return;
  const size_t z = get_global_id(2);
  // The last vector ends on the inner extent's end; overlapping lanes store equal results.
  const int start = max(x * VEC_SIZE - (VEC_SIZE - leftover) % VEC_SIZE, 0);
  __global const DTYPE *line = (__global const DTYPE *)(src_ptr + z * src_stride_z) + start;
  ARG_VEC_ACCUM val = ARG_LOAD(line);
  ARG_VEC_INDEX idx = (ARG_VEC_INDEX)(0);
  for (int y = 1; y < axis_size; ++y) {
    ARG_STEP(val, idx, ARG_LOAD(line + (size_t)y * inner), (ARG_VEC_INDEX)(y));
  }
  VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)
  (CONVERT(idx, ARG_VEC_OUT), 0, (__global DTYPE_OUT *)(dst_ptr + z * dst_stride_z) + start);
}
