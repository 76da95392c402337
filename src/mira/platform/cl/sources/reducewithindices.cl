// Maximum or minimum along one axis together with its position: a row kernel (one work-group per
// row of the last axis) and a general kernel (one work item per vector of inner positions).
// Values compare in ACCUM_DTYPE, which holds every input value exactly (float for half).
// The running pair keeps its place by the rule of extremum.h: NaN first, ties to the first
// position.

#define RWI_MAX EXTREMUM_GREATER
#define RWI_MIN EXTREMUM_LESS
#define RWI_PASTE_(a, b) a##b
#define RWI_PASTE(a, b) RWI_PASTE_(a, b)
#define RWI_KEEPS(v, i, cv, ci) EXTREMUM_KEEPS(RWI_PASTE(RWI_, OP), v, i, cv, ci)

#if defined(RWI_WIDE)
#define RWI_INDEX_DTYPE long
#else
#define RWI_INDEX_DTYPE int
#endif

#define RWI_VEC_ACCUM DECL_VEC_TYPE(ACCUM_DTYPE, VEC_SIZE)
#define RWI_VEC_INDEX DECL_VEC_TYPE(RWI_INDEX_DTYPE, VEC_SIZE)
#define RWI_LOAD(ptr) \
  CONVERT(VLOAD_TYPED(DTYPE_IN, VEC_SIZE)(0, (__global const DTYPE_IN *)(ptr)), RWI_VEC_ACCUM)
#define RWI_LOAD1(ptr, i) \
  CONVERT(VLOAD_TYPED(DTYPE_IN, 1)(i, (__global const DTYPE_IN *)(ptr)), ACCUM_DTYPE)

#if VEC_SIZE == 1
#define RWI_SELECT(challenger, running, keep) ((keep) ? (running) : (challenger))
#else
#define RWI_SELECT(challenger, running, keep) select(challenger, running, keep)
#endif

// One step of the keep rule, lane by lane.
#define RWI_STEP(val, idx, chal_val, chal_idx)     \
  do {                                             \
    const RWI_VEC_ACCUM challenger_ = (chal_val);  \
    const RWI_VEC_INDEX challenger_idx_ = (chal_idx); \
    const RWI_VEC_INDEX keep_ = RWI_KEEPS(val, idx, challenger_, challenger_idx_); \
    val = RWI_SELECT(challenger_, val, keep_);     \
    idx = RWI_SELECT(challenger_idx_, idx, keep_); \
  } while (0)

inline void store_result(__global uchar *values, __global uchar *indices, ACCUM_DTYPE value,
                         RWI_INDEX_DTYPE index) {
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(value, DTYPE_OUT), 0, (__global DTYPE_OUT *)values);
  VSTORE_TYPED(DTYPE_INDICES, 1)
  (CONVERT(index, DTYPE_INDICES), 0, (__global DTYPE_INDICES *)indices);
}

// The row kernel is built with its leftover (elements before the first vector); the general
// kernel takes it as an argument, so that one program serves every inner extent.
#ifdef VEC_SIZE_LEFTOVER
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void reducewithindices_axis0(
    DECL_TENSOR3D(src), DECL_TENSOR3D(values), DECL_TENSOR3D(indices), int mult_of_vector_size) {
  const size_t row = get_global_id(1);
  const int lid = get_local_id(0);
  __global const uchar *base = src_ptr + row * src_stride_y;
  __global uchar *value_out = values_ptr + row * values_stride_y;
  __global uchar *index_out = indices_ptr + row * indices_stride_y;
#if VEC_SIZE == 1
  store_result(value_out, index_out, RWI_LOAD1(base, 0), 0);
#elif VEC_SIZE == 2
  const ACCUM_DTYPE e0 = RWI_LOAD1(base, 0);
  const ACCUM_DTYPE e1 = RWI_LOAD1(base, 1);
  if (RWI_KEEPS(e0, 0, e1, 1)) {
    store_result(value_out, index_out, e0, 0);
  } else {
    store_result(value_out, index_out, e1, 1);
  }
#elif VEC_SIZE == 3
  const ACCUM_DTYPE e0 = RWI_LOAD1(base, 0);
  const ACCUM_DTYPE e1 = RWI_LOAD1(base, 1);
  const ACCUM_DTYPE e2 = RWI_LOAD1(base, 2);
  const bool first = RWI_KEEPS(e0, 0, e1, 1);
  const ACCUM_DTYPE winner = first ? e0 : e1;
  if (RWI_KEEPS(winner, first ? 0 : 1, e2, 2)) {
    store_result(value_out, index_out, winner, first ? 0 : 1);
  } else {
    store_result(value_out, index_out, e2, 2);
  }
#else
  __local RWI_VEC_ACCUM partial_values[BLOCK_SIZE];
  __local RWI_VEC_INDEX partial_indices[BLOCK_SIZE];
  RWI_VEC_ACCUM val = RWI_LOAD(base);
  RWI_VEC_INDEX idx = (RWI_VEC_INDEX)(0, 1, 2, 3);
  RWI_VEC_INDEX pos = idx + (RWI_INDEX_DTYPE)(VEC_SIZE_LEFTOVER + VEC_SIZE * lid);
  __global const DTYPE_IN *body = (__global const DTYPE_IN *)base + VEC_SIZE_LEFTOVER;
  for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
    RWI_STEP(val, idx, RWI_LOAD(body + (size_t)i * VEC_SIZE), pos);
    pos += (RWI_INDEX_DTYPE)(VEC_SIZE * BLOCK_SIZE);
  }
  partial_values[lid] = val;
  partial_indices[lid] = idx;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      RWI_STEP(val, idx, partial_values[lid + stride], partial_indices[lid + stride]);
      partial_values[lid] = val;
      partial_indices[lid] = idx;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) {
    // Lanes 2 and 3 challenge lanes 0 and 1, then lane 1 challenges lane 0.
    const DECL_VEC_TYPE(RWI_INDEX_DTYPE, 2) keep2 = RWI_KEEPS(val.s01, idx.s01, val.s23, idx.s23);
    const DECL_VEC_TYPE(ACCUM_DTYPE, 2) v2 = select(val.s23, val.s01, keep2);
    const DECL_VEC_TYPE(RWI_INDEX_DTYPE, 2) i2 = select(idx.s23, idx.s01, keep2);
    if (RWI_KEEPS(v2.s0, i2.s0, v2.s1, i2.s1)) {
      store_result(value_out, index_out, v2.s0, i2.s0);
    } else {
      store_result(value_out, index_out, v2.s1, i2.s1);
    }
  }
#endif
}

#endif

__kernel void reducewithindices_axis1(DECL_TENSOR3D(src), DECL_TENSOR3D(values),
                                      DECL_TENSOR3D(indices), int axis_size, int leftover) {
  const int inner = src_stride_y / sizeof(DTYPE_IN);
  const int x = get_global_id(0);
  if (x >= (inner + VEC_SIZE - 1) / VEC_SIZE) return;
#ifdef TENSOR_2D
  const size_t z = 0;
#else
  const size_t z = get_global_id(2);
#endif
  // The last vector ends on the inner extent's end; overlapping lanes store equal results.
  const int start = max(x * VEC_SIZE - (VEC_SIZE - leftover) % VEC_SIZE, 0);
  __global const DTYPE_IN *line = (__global const DTYPE_IN *)(src_ptr + z * src_stride_z) + start;
  RWI_VEC_ACCUM val = RWI_LOAD(line);
  RWI_VEC_INDEX idx = (RWI_VEC_INDEX)(0);
  for (int y = 1; y < axis_size; ++y) {
    RWI_STEP(val, idx, RWI_LOAD(line + (size_t)y * inner), (RWI_VEC_INDEX)(y));
  }
  VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)
  (CONVERT(val, DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)), 0,
   (__global DTYPE_OUT *)(values_ptr + z * values_stride_z) + start);
  VSTORE_TYPED(DTYPE_INDICES, VEC_SIZE)
  (CONVERT(idx, DECL_VEC_TYPE(DTYPE_INDICES, VEC_SIZE)), 0,
   (__global DTYPE_INDICES *)(indices_ptr + z * indices_stride_z) + start);
}
