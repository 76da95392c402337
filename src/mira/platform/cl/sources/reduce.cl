// Reductions (max, min, sum, mean, variance, product, and, or, count of non-zeros) over folded
// axis groups in four layouts, and whole-tensor reductions: two passes, or one on CPU devices.

KOR_NON_NEGATIVE_MEM_OFFSET

#ifndef OP
#error "OP is not defined"
#endif
#ifndef DTYPE
#error "DTYPE is not defined"
#endif
#ifndef DTYPE_OUT
#error "DTYPE_OUT is not defined"
#endif
#ifndef VEC_SIZE
#error "VEC_SIZE is not defined"
#endif
// The work-group layouts fix the leftover (elements before a run's first vector) when built; the
// CPU devices' kernels take it (elements after a run's last vector) as an argument, so that two
// programs serve every extent.
#if !defined(VEC_SIZE_LEFTOVER) && !defined(REDUCE_RUN_ITEMS) && !defined(REDUCE_COLUMN_ITEMS) && \
    !defined(GLOBAL_REDUCE_ITEMS)
#error "VEC_SIZE_LEFTOVER is not defined"
#endif
#ifndef BLOCK_SIZE
#error "BLOCK_SIZE is not defined"
#endif

// Joins after expanding the definitions.
#define REDUCE_JOIN(a, b) CSTR(a, b)

#define VEC_TYPE DECL_VEC_TYPE(DTYPE, VEC_SIZE)
#define VEC_TYPE_OUT DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)
#define VEC_ACCUM_TYPE DECL_VEC_TYPE(ACCUM_DTYPE, VEC_SIZE)
#define LOAD_VEC(ptr) VLOAD_TYPED(DTYPE, VEC_SIZE)(0, ptr)

#if VEC_SIZE == 1
#define VEC_SELECT(a, b, c) ((c) ? (b) : (a))
#define LANE0(v) (v)
#else
#define VEC_SELECT(a, b, c) select(a, b, c)
#define LANE0(v) ((v).s0)
#endif

// The combining step, lane-wise over accumulator vectors, `a` holding the earlier elements.
// Extrema keep a NaN once they meet one (integers never are NaN), and otherwise change only for
// a strictly better value: among equals `a` stays, so the lanes' tree gives either zero of a set
// holding both (as the host's vector loop does: neither keeps the first).
#define IS_NAN_LANES(a) ((a) != (a))
#define TAKES_OVER(BETTER, a, b) ((BETTER(b, a) || IS_NAN_LANES(b)) && !IS_NAN_LANES(a))
#define REDUCE_GREATER(x, y) ((x) > (y))
#define REDUCE_LESS(x, y) ((x) < (y))
// The extrema steps are functions: they read each operand several times, and as macros the text
// of nested steps (16 lanes reduced over combined accumulators) would grow exponentially, and the
// compiler's time with it.
inline VEC_ACCUM_TYPE combine_max(VEC_ACCUM_TYPE a, VEC_ACCUM_TYPE b) {
  return VEC_SELECT(a, b, TAKES_OVER(REDUCE_GREATER, a, b));
}
inline VEC_ACCUM_TYPE combine_min(VEC_ACCUM_TYPE a, VEC_ACCUM_TYPE b) {
  return VEC_SELECT(a, b, TAKES_OVER(REDUCE_LESS, a, b));
}
inline ACCUM_DTYPE lane_max(ACCUM_DTYPE a, ACCUM_DTYPE b) {
  return TAKES_OVER(REDUCE_GREATER, a, b) ? b : a;
}
inline ACCUM_DTYPE lane_min(ACCUM_DTYPE a, ACCUM_DTYPE b) {
  return TAKES_OVER(REDUCE_LESS, a, b) ? b : a;
}
#define COMBINE_MAX(a, b) combine_max(a, b)
#define COMBINE_MIN(a, b) combine_min(a, b)
#define COMBINE_SUM(a, b) ((a) + (b))
#define COMBINE_VAR(a, b) ((a) + (b))
#ifdef PROD_ROUNDS_TO_HALF
// A half product is rounded to half after every step, as the framework multiplies half in half:
// a partial product beyond the half range is inf even where later factors would shrink it.
__attribute__((overloadable)) inline float round_to_half(float v) {
  ushort bits;
  vstore_half_rte(v, 0, (__private half *)&bits);
  return vload_half(0, (__private const half *)&bits);
}
#define DEFINE_ROUND_TO_HALF(n)                                                            \
  __attribute__((overloadable)) inline float##n round_to_half(float##n v) {                \
    ushort##n bits;                                                                        \
    vstore_half##n##_rte(v, 0, (__private half *)&bits);                                   \
    return vload_half##n(0, (__private const half *)&bits);                                \
  }
DEFINE_ROUND_TO_HALF(2)
DEFINE_ROUND_TO_HALF(3)
DEFINE_ROUND_TO_HALF(4)
DEFINE_ROUND_TO_HALF(8)
DEFINE_ROUND_TO_HALF(16)
#define COMBINE_PROD(a, b) round_to_half((a) * (b))
#else
#define COMBINE_PROD(a, b) ((a) * (b))
#endif
#define COMBINE_AND(a, b) CONVERT((a) && (b), VEC_ACCUM_TYPE)
#define COMBINE_OR(a, b) CONVERT((a) || (b), VEC_ACCUM_TYPE)
#define COMBINE(a, b) REDUCE_JOIN(COMBINE_, OP)(a, b)

// The same step over single lanes.
#define LANE_MAX(a, b) lane_max(a, b)
#define LANE_MIN(a, b) lane_min(a, b)
#define LANE_SUM(a, b) ((a) + (b))
#define LANE_VAR(a, b) ((a) + (b))
#ifdef PROD_ROUNDS_TO_HALF
#define LANE_PROD(a, b) round_to_half((a) * (b))
#else
#define LANE_PROD(a, b) ((a) * (b))
#endif
#define LANE_AND(a, b) ((a) && (b))
#define LANE_OR(a, b) ((a) || (b))
#define LANE_OP(a, b) REDUCE_JOIN(LANE_, OP)(a, b)

// The operation over the first k lanes of a vector.
#define OP_REDUCE_1(v) LANE0(v)
#define OP_REDUCE_2(v) LANE_OP((v).s0, (v).s1)
#define OP_REDUCE_3(v) LANE_OP(OP_REDUCE_2(v), (v).s2)
#define OP_REDUCE_4(v) LANE_OP(OP_REDUCE_2(v), LANE_OP((v).s2, (v).s3))
#define OP_REDUCE_5(v) LANE_OP(OP_REDUCE_4(v), (v).s4)
#define OP_REDUCE_6(v) LANE_OP(OP_REDUCE_4(v), LANE_OP((v).s4, (v).s5))
#define OP_REDUCE_7(v) LANE_OP(OP_REDUCE_6(v), (v).s6)
#define OP_REDUCE_8(v) \
  LANE_OP(OP_REDUCE_4(v), LANE_OP(LANE_OP((v).s4, (v).s5), LANE_OP((v).s6, (v).s7)))
#define OP_REDUCE_9(v) LANE_OP(OP_REDUCE_8(v), (v).s8)
#define OP_REDUCE_10(v) LANE_OP(OP_REDUCE_8(v), LANE_OP((v).s8, (v).s9))
#define OP_REDUCE_11(v) LANE_OP(OP_REDUCE_10(v), (v).sa)
#define OP_REDUCE_12(v) LANE_OP(OP_REDUCE_10(v), LANE_OP((v).sa, (v).sb))
#define OP_REDUCE_13(v) LANE_OP(OP_REDUCE_12(v), (v).sc)
#define OP_REDUCE_14(v) LANE_OP(OP_REDUCE_12(v), LANE_OP((v).sc, (v).sd))
#define OP_REDUCE_15(v) LANE_OP(OP_REDUCE_14(v), (v).se)
#define OP_REDUCE_16(v) LANE_OP(OP_REDUCE_8(v), OP_REDUCE_8((v).hi))
#define OP_REDUCE(v, k) REDUCE_JOIN(OP_REDUCE_, k)(v)

// Element values as the operation sees them: 1 or 0 when non-zeros are counted (NaN counts).
inline VEC_TYPE transform(VEC_TYPE d) {
#ifdef ENABLE_REDUCE_COUNT_NONZERO
  return VEC_SELECT((VEC_TYPE)(0), (VEC_TYPE)(1), d != (VEC_TYPE)(0));
#else
  return d;
#endif
}

// Adds one loaded vector to the accumulator. The variance adds the deviations from `shift` and
// their squares.
inline void accumulate(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq, VEC_TYPE d, VEC_ACCUM_TYPE shift) {
  d = transform(d);
#if defined(ENABLE_REDUCE_VAR)
  VEC_ACCUM_TYPE s = CONVERT(d, VEC_ACCUM_TYPE) - shift;
  *acc += s;
  *sq += s * s;
#elif defined(ENABLE_REDUCE_LOGICAL)
  *acc = COMBINE(*acc, CONVERT(d != (VEC_TYPE)(0), VEC_ACCUM_TYPE));
#else
  *acc = COMBINE(*acc, CONVERT(d, VEC_ACCUM_TYPE));
#endif
}

// The lane numbers of a vector in MASK_DTYPE, the signed integer of the accumulator's size, so
// that comparing them gives the mask that select takes (integer lanes: a float comparison costs
// the short runs' kernels measurably).
#define VEC_MASK_TYPE DECL_VEC_TYPE(MASK_DTYPE, VEC_SIZE)
#if VEC_SIZE == 1
#define LANE_NUMBERS ((VEC_MASK_TYPE)(0))
#elif VEC_SIZE == 2
#define LANE_NUMBERS ((VEC_MASK_TYPE)(0, 1))
#elif VEC_SIZE == 3
#define LANE_NUMBERS ((VEC_MASK_TYPE)(0, 1, 2))
#elif VEC_SIZE == 4
#define LANE_NUMBERS ((VEC_MASK_TYPE)(0, 1, 2, 3))
#elif VEC_SIZE == 8
#define LANE_NUMBERS ((VEC_MASK_TYPE)(0, 1, 2, 3, 4, 5, 6, 7))
#else
#define LANE_NUMBERS ((VEC_MASK_TYPE)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15))
#endif

// Adds lanes [first, end) of `d`, each into its own lane; the other lanes add the operation's
// identity. And / or take the whole vector: its other lanes are read elsewhere too, which cannot
// change the result.
inline void accumulate_lanes(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq, VEC_TYPE d,
                             VEC_ACCUM_TYPE shift, uint first, uint end) {
#if defined(ENABLE_REDUCE_LOGICAL)
  accumulate(acc, sq, d, shift);
#else
  const VEC_ACCUM_TYPE s = CONVERT(transform(d), VEC_ACCUM_TYPE);
  const VEC_MASK_TYPE lane = LANE_NUMBERS;
  const VEC_MASK_TYPE lo = (VEC_MASK_TYPE)((MASK_DTYPE)first);
  const VEC_MASK_TYPE hi = (VEC_MASK_TYPE)((MASK_DTYPE)end);
#if defined(ENABLE_REDUCE_VAR)
  const VEC_ACCUM_TYPE deviation =
      VEC_SELECT((VEC_ACCUM_TYPE)(0), s - shift, lane >= lo && lane < hi);
  *acc += deviation;
  *sq += deviation * deviation;
#else
  *acc = COMBINE(*acc, VEC_SELECT((VEC_ACCUM_TYPE)(INIT), s, lane >= lo && lane < hi));
#endif
#endif
}

// The `leftover` elements before the vectors of a run, loaded as the vector at its start.
#define ACCUMULATE_LEADING(acc, sq, d, shift, leftover) \
  accumulate_lanes(acc, sq, d, shift, 0, leftover)

// The `leftover` elements after the vectors of a run that ends at `end`: the vector that ends
// there, its lanes before the leftover already counted (none where it is 0). The CPU kernels of
// runs take the leftover as an argument and are built with RUN_LEFTOVER, so that one program
// serves every length.
#define ACCUMULATE_TRAILING(acc, sq, end, shift, leftover) \
  accumulate_lanes(acc, sq, LOAD_VEC((end) - VEC_SIZE), shift, VEC_SIZE - (leftover), VEC_SIZE)

#ifdef VEC_SIZE_LEFTOVER
// Accumulates a run of VEC_SIZE_LEFTOVER + nvec * VEC_SIZE elements, work item `lid` of the
// group taking every BLOCK_SIZE-th vector.
inline void accumulate_run(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq, __global const DTYPE *base,
                           int lid, int nvec, VEC_ACCUM_TYPE shift) {
#if VEC_SIZE_LEFTOVER != 0
  if (lid == 0) ACCUMULATE_LEADING(acc, sq, LOAD_VEC(base), shift, VEC_SIZE_LEFTOVER);
#endif
  __global const DTYPE *body = base + VEC_SIZE_LEFTOVER;
  for (int i = lid; i < nvec; i += BLOCK_SIZE) {
    accumulate(acc, sq, LOAD_VEC(body + (size_t)i * VEC_SIZE), shift);
  }
}
#endif

// Tree over the group's accumulators; every work item gets the group's result. The first barrier
// lets a group use `entries` again.
inline ACCUM_DTYPE reduce_op(VEC_ACCUM_TYPE v, __local VEC_ACCUM_TYPE *entries, int lid) {
  barrier(CLK_LOCAL_MEM_FENCE);
  entries[lid] = v;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      v = COMBINE(v, entries[lid + stride]);
      entries[lid] = v;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  VEC_ACCUM_TYPE total = entries[0];
  return OP_REDUCE(total, VEC_SIZE);
}

// The variance's correction comes as a float and the float rounding of its remainder: a double
// accumulation takes it whole.
#define VAR_CORRECTION ((ACCUM_DTYPE)correction + (ACCUM_DTYPE)correction_lo)
#if defined(ENABLE_REDUCE_LOGICAL)
#define FINISH(T, SELECT, r, q) SELECT((T)(0), (T)(1), (r) != (T)(0))
#elif defined(ENABLE_REDUCE_MEAN)
#define FINISH(T, SELECT, r, q) ((r) / (ACCUM_DTYPE)reduction_size)
#elif defined(ENABLE_REDUCE_VAR)
// r and q sum the deviations from an estimate of the mean and their squares: the squares less
// the estimate's error, over max(N - correction, 0).
#define FINISH(T, SELECT, r, q)                            \
  (((q) - (r) * (r) / (ACCUM_DTYPE)reduction_size) /       \
   fmax((ACCUM_DTYPE)reduction_size - VAR_CORRECTION, (ACCUM_DTYPE)0))
#else
#define FINISH(T, SELECT, r, q) (r)
#endif
#define SCALAR_SELECT(a, b, c) ((c) ? (b) : (a))

// Work item 0 of a group finishes the group's reduction (the variance: of its deviations acc and
// their squares sq) and writes it to `at`.
inline void write_group_result(VEC_ACCUM_TYPE acc, VEC_ACCUM_TYPE sq,
                               __local VEC_ACCUM_TYPE *entries, int lid, __global uchar *at,
                               long reduction_size, float correction, float correction_lo) {
  const ACCUM_DTYPE r = reduce_op(acc, entries, lid);
#ifdef ENABLE_REDUCE_VAR
  const ACCUM_DTYPE q = reduce_op(sq, entries, lid);
#else
  const ACCUM_DTYPE q = 0;
#endif
  if (lid == 0) {
    const ACCUM_DTYPE result = FINISH(ACCUM_DTYPE, SCALAR_SELECT, r, q);
    VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(result, DTYPE_OUT), 0, (__global DTYPE_OUT *)at);
  }
}

// The variance sweeps its elements twice: for the mean, then for the deviations from it (the
// sweeps below take `shift` 0 for the first). A sweep is inlined at both calls, so that its
// accumulators stay in registers.
#define SWEEP_INLINE inline __attribute__((always_inline))

#ifdef VEC_SIZE_LEFTOVER
// First element of the vector of work item x along an innermost run: the last vector ends on the
// run's end, so the first two may overlap (they then write equal values).
inline int vector_start(int x) {
  return max(x * VEC_SIZE - (VEC_SIZE - VEC_SIZE_LEFTOVER) % VEC_SIZE, 0);
}

#define VECTOR_ITEMS(mult) ((mult) + (VEC_SIZE_LEFTOVER != 0 ? 1 : 0))

// Sums `channel` runs, run j starting `stride_z` bytes after the previous, work item `lid` of the
// group taking every BLOCK_SIZE-th vector of each (rows: one run).
SWEEP_INLINE void accumulate_group_runs(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq,
                                  __global const uchar *first, size_t stride_z, int channel,
                                  int lid, int nvec, VEC_ACCUM_TYPE shift) {
  for (int j = 0; j < channel; ++j) {
    accumulate_run(acc, sq, (__global const DTYPE *)(first + (size_t)j * stride_z), lid, nvec,
                   shift);
  }
}

// Work-group b reduces `channel` runs of a row each (rows: channel 1) into element b of dst.
inline void reduce_group_runs(__global const uchar *first, size_t stride_z, int channel,
                              int nvec, __global uchar *at, long reduction_size,
                              float correction, float correction_lo,
                              __local VEC_ACCUM_TYPE *entries) {
  const int lid = get_local_id(0);
  VEC_ACCUM_TYPE acc = (VEC_ACCUM_TYPE)(INIT);
  VEC_ACCUM_TYPE sq = (VEC_ACCUM_TYPE)(INIT);
  VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(0);
#ifdef ENABLE_REDUCE_VAR
  accumulate_group_runs(&acc, &sq, first, stride_z, channel, lid, nvec, shift);
  shift = (VEC_ACCUM_TYPE)(reduce_op(acc, entries, lid) / (ACCUM_DTYPE)reduction_size);
  acc = sq = (VEC_ACCUM_TYPE)(0);
#endif
  accumulate_group_runs(&acc, &sq, first, stride_z, channel, lid, nvec, shift);
  write_group_result(acc, sq, entries, lid, at, reduction_size, correction, correction_lo);
}
#endif

#ifdef REDUCE_ON_ROW
// Work-group b reduces row b of the [R, L] input.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void reduce_on_row(
    DECL_TENSOR2D(src), DECL_TENSOR1D(dst), long reduction_size, float correction,
    float correction_lo, int height, int channel, int mult_of_vector_size_x) {
  __local VEC_ACCUM_TYPE entries[BLOCK_SIZE];
  const size_t b = get_global_id(1);
  reduce_group_runs(src_ptr + b * src_stride_y, 0, 1, mult_of_vector_size_x,
                    dst_ptr + b * dst_stride_x, reduction_size, correction, correction_lo,
                    entries);
}
#endif

#ifdef REDUCE_3DXZ
// Work-group b reduces every element [a, b, c] of the [A, M, B] input (channel = A).
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void reduce_on_xz(
    DECL_TENSOR3D(src), DECL_TENSOR1D(dst), long reduction_size, float correction,
    float correction_lo, int height, int channel, int mult_of_vector_size_x) {
  __local VEC_ACCUM_TYPE entries[BLOCK_SIZE];
  const size_t b = get_global_id(1);
  reduce_group_runs(src_ptr + b * src_stride_y, src_stride_z, channel, mult_of_vector_size_x,
                    dst_ptr + b * dst_stride_x, reduction_size, correction, correction_lo,
                    entries);
}
#endif

// Sums VEC_SIZE adjacent columns from element `start` over `height` rows `stride_y` bytes apart.
SWEEP_INLINE void accumulate_column(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq,
                              __global const uchar *plane, size_t stride_y, int height, int start,
                              VEC_ACCUM_TYPE shift) {
  for (int i = 0; i < height; ++i) {
    accumulate(acc, sq, LOAD_VEC((__global const DTYPE *)(plane + (size_t)i * stride_y) + start),
               shift);
  }
}

// Work item x's reduction of VEC_SIZE adjacent columns of `plane` over its `height` rows into dst.
inline void reduce_column(__global const uchar *plane, size_t stride_y, int height, int start,
                          __global DTYPE_OUT *dst, long reduction_size, float correction,
                          float correction_lo) {
  VEC_ACCUM_TYPE acc = (VEC_ACCUM_TYPE)(INIT);
  VEC_ACCUM_TYPE sq = (VEC_ACCUM_TYPE)(INIT);
  VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(0);
#ifdef ENABLE_REDUCE_VAR
  accumulate_column(&acc, &sq, plane, stride_y, height, start, shift);
  shift = acc / (ACCUM_DTYPE)reduction_size;
  acc = sq = (VEC_ACCUM_TYPE)(0);
#endif
  accumulate_column(&acc, &sq, plane, stride_y, height, start, shift);
  const VEC_ACCUM_TYPE result = FINISH(VEC_ACCUM_TYPE, VEC_SELECT, acc, sq);
  VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)(CONVERT(result, VEC_TYPE_OUT), 0, dst + start);
}

#ifdef REDUCE_ON_COL
// Work item x reduces VEC_SIZE adjacent columns over the `height` rows of the [H, W] input.
__kernel void reduce_on_col(DECL_TENSOR2D(src), DECL_TENSOR1D(dst), long reduction_size,
                            float correction, float correction_lo, int height, int channel,
                            int mult_of_vector_size_x) {
  const int x = get_global_id(0);
  if (x >= VECTOR_ITEMS(mult_of_vector_size_x)) return;
  reduce_column(src_ptr, src_stride_y, height, vector_start(x), (__global DTYPE_OUT *)dst_ptr,
                reduction_size, correction, correction_lo);
}
#endif

#ifdef REDUCE_ON_3DY
// Work item (x, z) reduces VEC_SIZE adjacent inner positions of outer index z over the `height`
// middle positions of the [A, H, B] input.
__kernel void reduce_on_y(DECL_TENSOR3D(src), DECL_TENSOR2D(dst), long reduction_size,
                          float correction, float correction_lo, int height, int channel,
                          int mult_of_vector_size_x) {
  const int x = get_global_id(0);
  if (x >= VECTOR_ITEMS(mult_of_vector_size_x)) return;
  const size_t z = get_global_id(2);
  reduce_column(src_ptr + z * src_stride_z, src_stride_y, height, vector_start(x),
                (__global DTYPE_OUT *)(dst_ptr + z * dst_stride_y), reduction_size, correction,
                correction_lo);
}
#endif

// ---- CPU devices -------------------------------------------------------------------------------
// A CPU device runs a work-group's items one after another on one thread, and keeps what lives
// across a barrier in memory: there each work item reduces its own outputs, without local memory
// or barriers, with independent accumulators so that the combining chain does not bound the loop.

#define COMBINE4(a) COMBINE(COMBINE((a)[0], (a)[1]), COMBINE((a)[2], (a)[3]))
#define RESET4(a, v) (a)[0] = (a)[1] = (a)[2] = (a)[3] = (VEC_ACCUM_TYPE)(v)

// Accumulates nvec vectors from `body` into four accumulators.
inline void accumulate_vectors4(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq,
                                __global const DTYPE *body, uint nvec, VEC_ACCUM_TYPE shift) {
  uint i = 0;
  for (; i + 4 <= nvec; i += 4) {
    __global const DTYPE *at = body + (size_t)i * VEC_SIZE;
    accumulate(&acc[0], &sq[0], LOAD_VEC(at), shift);
    accumulate(&acc[1], &sq[1], LOAD_VEC(at + VEC_SIZE), shift);
    accumulate(&acc[2], &sq[2], LOAD_VEC(at + 2 * VEC_SIZE), shift);
    accumulate(&acc[3], &sq[3], LOAD_VEC(at + 3 * VEC_SIZE), shift);
  }
  for (; i < nvec; ++i) accumulate(&acc[0], &sq[0], LOAD_VEC(body + (size_t)i * VEC_SIZE), shift);
}

// Accumulates `channel` runs of nvec * VEC_SIZE + leftover elements (nvec > 0), run j starting
// at first + j * stride_z, into four accumulators. The vectors start where the run does.
SWEEP_INLINE void accumulate_runs4(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq,
                             __global const DTYPE *first, int channel, long stride_z, uint nvec,
                             uint leftover, VEC_ACCUM_TYPE shift) {
  for (int j = 0; j < channel; ++j) {
    __global const DTYPE *base = first + (size_t)j * stride_z;
    accumulate_vectors4(acc, sq, base, nvec, shift);
#ifdef RUN_LEFTOVER
    ACCUMULATE_TRAILING(&acc[1], &sq[1], base + (size_t)nvec * VEC_SIZE + leftover, shift,
                        leftover);
#endif
  }
}

#ifdef REDUCE_RUN_ITEMS
// Output element b: `channel` runs of nvec * VEC_SIZE + leftover elements, run j
// starting at element b * stride_y + j * stride_z (rows: one run per row; outer and inner
// groups: one run per outer index).
inline void reduce_runs(__global const DTYPE *src_ptr, __global DTYPE_OUT *dst_ptr, size_t b,
                        long reduction_size, float correction, float correction_lo, int channel,
                        uint nvec, uint leftover, long stride_y, long stride_z) {
  __global const DTYPE *first = src_ptr + b * stride_y;
  VEC_ACCUM_TYPE acc[4], sq[4];
  RESET4(acc, INIT);
  RESET4(sq, INIT);
  VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(0);
#ifdef ENABLE_REDUCE_VAR
  accumulate_runs4(acc, sq, first, channel, stride_z, nvec, leftover, shift);
  shift = (VEC_ACCUM_TYPE)(OP_REDUCE(COMBINE4(acc), VEC_SIZE) / (ACCUM_DTYPE)reduction_size);
  RESET4(acc, 0);
  RESET4(sq, 0);
#endif
  accumulate_runs4(acc, sq, first, channel, stride_z, nvec, leftover, shift);
#ifdef ENABLE_REDUCE_VAR
  const ACCUM_DTYPE q = OP_REDUCE(COMBINE4(sq), VEC_SIZE);
#else
  const ACCUM_DTYPE q = 0;
#endif
  const ACCUM_DTYPE r = OP_REDUCE(COMBINE4(acc), VEC_SIZE);
  const ACCUM_DTYPE result = FINISH(ACCUM_DTYPE, SCALAR_SELECT, r, q);
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(result, DTYPE_OUT), 0, dst_ptr + b);
}

// Work item g reduces output elements [g * per_item, (g + 1) * per_item) of `outputs`: short
// outputs share an item, so that a group's fixed cost is spread over enough work.
__kernel void reduce_run_items(__global const DTYPE *src_ptr, __global DTYPE_OUT *dst_ptr,
                               long reduction_size, float correction, float correction_lo,
                               int channel, uint nvec, uint leftover, long stride_y,
                               long stride_z, long outputs, long per_item) {
  const long begin = (long)get_global_id(0) * per_item;
  const long end = min(begin + per_item, outputs);
  for (long b = begin; b < end; ++b) {
    reduce_runs(src_ptr, dst_ptr, (size_t)b, reduction_size, correction, correction_lo, channel,
                nvec, leftover, stride_y, stride_z);
  }
}
#endif

#ifdef REDUCE_COLUMN_ITEMS
// Sums the columns from start[k] (four vectors) over the `height` rows of `plane`.
SWEEP_INLINE void accumulate_columns4(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq,
                                __global const DTYPE *plane, int height, uint width,
                                const uint *start, const VEC_ACCUM_TYPE *shift) {
  for (int i = 0; i < height; ++i) {
    __global const DTYPE *row = plane + (size_t)i * width;
    for (int k = 0; k < 4; ++k) accumulate(&acc[k], &sq[k], LOAD_VEC(row + start[k]), shift[k]);
  }
}

// Work item (x, z) reduces columns [4x * VEC_SIZE, (4x + 4) * VEC_SIZE) of plane z of the
// [A, height, width] input over its rows, four vectors side by side (width >= VEC_SIZE). A vector
// past the end moves back to end on the row's end: it then repeats columns that this or the
// previous item also reduces, in the same order, and writes the same values.
__kernel void reduce_column_items(__global const DTYPE *src_ptr, __global DTYPE_OUT *dst_ptr,
                                  long reduction_size, float correction, float correction_lo,
                                  int height, uint width) {
  const uint x0 = get_global_id(0) * 4 * VEC_SIZE;
  const size_t z = get_global_id(1);
  uint start[4];
  for (int k = 0; k < 4; ++k) start[k] = min(x0 + k * VEC_SIZE, width - VEC_SIZE);
  __global const DTYPE *plane = src_ptr + z * (size_t)height * width;
  VEC_ACCUM_TYPE acc[4], sq[4], shift[4];
  RESET4(acc, INIT);
  RESET4(sq, INIT);
  RESET4(shift, 0);
#ifdef ENABLE_REDUCE_VAR
  accumulate_columns4(acc, sq, plane, height, width, start, shift);
  for (int k = 0; k < 4; ++k) shift[k] = acc[k] / (ACCUM_DTYPE)reduction_size;
  RESET4(acc, 0);
  RESET4(sq, 0);
#endif
  accumulate_columns4(acc, sq, plane, height, width, start, shift);
  __global DTYPE_OUT *out = dst_ptr + z * (size_t)width;
  for (int k = 0; k < 4; ++k) {
    const VEC_ACCUM_TYPE result = FINISH(VEC_ACCUM_TYPE, VEC_SELECT, acc[k], sq[k]);
    VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)(CONVERT(result, VEC_TYPE_OUT), 0, out + start[k]);
  }
}
#endif

#ifdef GLOBAL_REDUCE
// First pass: work-group bid reduces its share of the dense input into partial value bid. Each
// group takes one contiguous run of the vectors, which its items read side by side a block at a
// time (what a GPU coalesces). `stride_x` is the global size.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void global_reduce(
    __global const DTYPE *src_ptr, __global ACCUM_DTYPE *dst_ptr, uint mult_of_vector_size,
    uint stride_x) {
  __local VEC_ACCUM_TYPE entries[BLOCK_SIZE];
  const uint gid = get_global_id(0);
  const int lid = get_local_id(0);
  VEC_ACCUM_TYPE acc = (VEC_ACCUM_TYPE)(INIT);
  VEC_ACCUM_TYPE sq = (VEC_ACCUM_TYPE)(INIT);
  const VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(0);
#if VEC_SIZE_LEFTOVER != 0
  if (gid == 0) ACCUMULATE_LEADING(&acc, &sq, LOAD_VEC(src_ptr), shift, VEC_SIZE_LEFTOVER);
#endif
  __global const DTYPE *body = src_ptr + VEC_SIZE_LEFTOVER;
  const uint groups = (uint)get_num_groups(0);
  const uint run = (mult_of_vector_size + groups - 1) / groups;
  const uint begin = (uint)get_group_id(0) * run;
  const uint end = min(begin + run, mult_of_vector_size);
  for (uint i = begin + lid; i < end; i += BLOCK_SIZE) {
    accumulate(&acc, &sq, LOAD_VEC(body + (size_t)i * VEC_SIZE), shift);
  }
  ACCUM_DTYPE r = reduce_op(acc, entries, lid);
#ifdef ENABLE_REDUCE_LOGICAL
  r = r != 0 ? 1 : 0;
#endif
  if (lid == 0) dst_ptr[get_group_id(0)] = r;
}
#endif

// Finishes a whole-tensor result from the combined partial values and writes it to dst.
inline void write_whole_result(ACCUM_DTYPE r, long reduction_size, __global DTYPE_OUT *dst) {
#if defined(ENABLE_REDUCE_MEAN)
  r = r / (ACCUM_DTYPE)reduction_size;
#elif defined(ENABLE_REDUCE_LOGICAL)
  r = r != 0 ? 1 : 0;
#endif
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(r, DTYPE_OUT), 0, dst);
}

#ifdef GLOBAL_REDUCE_ITEMS
// A whole-tensor reduction in one launch on CPU devices: work item gid reduces one contiguous run
// of the vectors into its partial value (the variance: three, the run's mean as an estimate and
// a correction, and its sum of squared deviations from that mean). The item that finishes last combines the partial values in their
// order, so the result does not depend on which items finish first, and leaves `finished` at
// zero for the next launch. The global size is `items`, one item per group.

// The vectors of item k's run; the last item also takes the leftover after them.
inline uint item_run(uint k, uint items, uint mult_of_vector_size, uint *begin) {
  const uint run = (mult_of_vector_size + items - 1) / items;
  *begin = min(k * run, mult_of_vector_size);
  return min(*begin + run, mult_of_vector_size) - *begin;
}

// Accumulates item gid's run of nvec vectors from `body`, then the `leftover` elements that
// follow them (only the last item has any: those after the tensor's last vector).
SWEEP_INLINE void accumulate_item_run(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq,
                                __global const DTYPE *body, uint nvec, uint leftover,
                                VEC_ACCUM_TYPE shift) {
  accumulate_vectors4(acc, sq, body, nvec, shift);
#ifdef RUN_LEFTOVER
  if (leftover != 0) {
    ACCUMULATE_TRAILING(&acc[1], &sq[1], body + (size_t)nvec * VEC_SIZE + leftover, shift,
                        leftover);
  }
#endif
}

__kernel void global_reduce_items(__global const DTYPE *src_ptr, __global ACCUM_DTYPE *partials,
                                  uint mult_of_vector_size, uint leftover, uint items,
                                  volatile __global uint *finished, __global DTYPE_OUT *dst_ptr,
                                  long reduction_size, float correction, float correction_lo) {
  const uint gid = get_global_id(0);
  uint begin = 0;
  const uint nvec = item_run(gid, items, mult_of_vector_size, &begin);
  const uint own_leftover = gid == items - 1 ? leftover : 0;
  __global const DTYPE *body = src_ptr + (size_t)begin * VEC_SIZE;
  VEC_ACCUM_TYPE acc[4], sq[4];
  RESET4(acc, INIT);
  RESET4(sq, INIT);
#ifdef ENABLE_REDUCE_VAR
  // Deviations from the run's own mean, then the run's mean and squared deviations from it.
  accumulate_item_run(acc, sq, body, nvec, own_leftover, (VEC_ACCUM_TYPE)(0));
  const ACCUM_DTYPE n = (ACCUM_DTYPE)nvec * VEC_SIZE + (ACCUM_DTYPE)own_leftover;
  const ACCUM_DTYPE estimate = n > 0 ? OP_REDUCE(COMBINE4(acc), VEC_SIZE) / n : 0;
  RESET4(acc, 0);
  RESET4(sq, 0);
  accumulate_item_run(acc, sq, body, nvec, own_leftover, (VEC_ACCUM_TYPE)(estimate));
  const ACCUM_DTYPE deviation = OP_REDUCE(COMBINE4(acc), VEC_SIZE);
  partials[3 * gid] = estimate;
  partials[3 * gid + 1] = n > 0 ? deviation / n : 0;
  partials[3 * gid + 2] = n > 0 ? OP_REDUCE(COMBINE4(sq), VEC_SIZE) - deviation * deviation / n : 0;
#else
  accumulate_item_run(acc, sq, body, nvec, own_leftover, (VEC_ACCUM_TYPE)(0));
  partials[gid] = OP_REDUCE(COMBINE4(acc), VEC_SIZE);
#endif

  mem_fence(CLK_GLOBAL_MEM_FENCE);
  if (atomic_inc(finished) != items - 1) return;
  mem_fence(CLK_GLOBAL_MEM_FENCE);
  volatile __global ACCUM_DTYPE *values = partials;
#ifdef ENABLE_REDUCE_VAR
  // Runs join one by one into one mean and one sum of squared deviations. A run's mean is its
  // estimate and a small correction; the means are taken relative to the first run's estimate,
  // so that an offset far from zero does not round away the differences between them.
  ACCUM_DTYPE count = 0, mean = 0, m2 = 0;
  const ACCUM_DTYPE reference = values[0];
  for (uint k = 0; k < items; ++k) {
    const ACCUM_DTYPE nk =
        (ACCUM_DTYPE)item_run(k, items, mult_of_vector_size, &begin) * VEC_SIZE +
        (ACCUM_DTYPE)(k == items - 1 ? leftover : 0);
    if (nk == 0) continue;
    const ACCUM_DTYPE total = count + nk;
    const ACCUM_DTYPE delta = ((values[3 * k] - reference) + values[3 * k + 1]) - mean;
    mean += delta * nk / total;
    m2 += values[3 * k + 2] + delta * delta * count * nk / total;
    count = total;
  }
  *finished = 0;
  const ACCUM_DTYPE result =
      m2 / fmax((ACCUM_DTYPE)reduction_size - VAR_CORRECTION, (ACCUM_DTYPE)0);
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(result, DTYPE_OUT), 0, dst_ptr);
#else
  ACCUM_DTYPE r = (ACCUM_DTYPE)(INIT);
  for (uint k = 0; k < items; ++k) r = LANE_OP(r, values[k]);
  *finished = 0;
  write_whole_result(r, reduction_size, dst_ptr);
#endif
}
#endif

#ifdef GLOBAL_REDUCE_TO_SCALAR
// Second pass: one work-group reduces the partial values into element 0 of the output.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void reduce_to_scalar(
    __global const ACCUM_DTYPE *src_ptr, __global DTYPE_OUT *dst_ptr, long reduction_size,
    uint mult_of_vector_size) {
  __local ACCUM_DTYPE entries[BLOCK_SIZE];
  const int lid = get_local_id(0);
  ACCUM_DTYPE acc = (ACCUM_DTYPE)(INIT);
  // Partial counts of non-zeros are added as they are.
  for (uint i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) acc = COMBINE(acc, src_ptr[i]);
  ACCUM_DTYPE r = reduce_op(acc, entries, lid);
  if (lid == 0) write_whole_result(r, reduction_size, dst_ptr);
}
#endif
