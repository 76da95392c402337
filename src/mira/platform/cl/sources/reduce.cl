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
#ifndef VEC_SIZE_LEFTOVER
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

// A floating sum keeps its infinite and NaN terms apart in `sq` as well: the sum of those alone is
// NaN, an infinity or 0 in any order, and is the answer where it is not 0. The sum in `acc` may
// overflow to an infinity of the other sign than the terms', or meet them in another order than
// the host's, which would make NaN of -inf or -inf of NaN.
#if defined(ENABLE_REDUCE_SPLIT_INF) || defined(ENABLE_REDUCE_VAR)
#define REDUCE_SECOND_ACCUMULATOR
#endif
#ifdef ENABLE_REDUCE_SPLIT_INF
#define NON_FINITE_PART(v) VEC_SELECT((VEC_ACCUM_TYPE)(0), v, !isfinite(v))
#endif

// Partial sums of finite terms may overflow where the whole sum does not (FLT_MAX - FLT_MAX +
// ...). Such a sum is taken again over its terms times 2^-64, which no count of terms overflows,
// and scaled back: a sweep passes `scale`, a constant 1 (folded away) but in that rare sweep.
#define RESCUE_SCALE ((ACCUM_DTYPE)0x1p-64)
#define RESCUE_UNSCALE ((ACCUM_DTYPE)0x1p64)
// The mean of finite terms from their scaled sum over the count, s (a scalar, or lanes): within
// the range, although the rounding of s may take it just past.
#define ACCUM_MAX nextafter((ACCUM_DTYPE)INFINITY, (ACCUM_DTYPE)0)
#define UNSCALE_MEAN(s) \
  (isfinite(s) ? clamp((s) * RESCUE_UNSCALE, -ACCUM_MAX, ACCUM_MAX) : (s))
#define UNSCALE_MEAN_LANES(s) \
  VEC_SELECT((s), clamp((s) * RESCUE_UNSCALE, -ACCUM_MAX, ACCUM_MAX), isfinite(s))
// Lanes of a sum r whose non-finite terms sum to q (0: none) that overflowed.
#define SUM_OVERFLOWED(r, q) (!isfinite(r) & ((q) == 0))
#if VEC_SIZE == 1
#define ANY_LANE(c) (c)
#else
#define ANY_LANE(c) any(c)
#endif

// Adds one loaded vector, times `scale`, to the accumulator. The variance adds the deviations
// from `shift` and their squares.
inline void accumulate(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq, VEC_TYPE d, VEC_ACCUM_TYPE shift,
                       ACCUM_DTYPE scale) {
  d = transform(d);
#if defined(ENABLE_REDUCE_SPLIT_INF)
  VEC_ACCUM_TYPE v = CONVERT(d, VEC_ACCUM_TYPE) * scale;
  *acc += v;
  *sq += NON_FINITE_PART(v);
#elif defined(ENABLE_REDUCE_VAR)
  VEC_ACCUM_TYPE s = CONVERT(d, VEC_ACCUM_TYPE) * scale - shift;
  *acc += s;
  *sq += s * s;
#elif defined(ENABLE_REDUCE_LOGICAL)
  *acc = COMBINE(*acc, CONVERT(d != (VEC_TYPE)(0), VEC_ACCUM_TYPE));
#else
  *acc = COMBINE(*acc, CONVERT(d, VEC_ACCUM_TYPE));
#endif
}

#if VEC_SIZE_LEFTOVER != 0
// Adds the first VEC_SIZE_LEFTOVER lanes of `d` into lane 0. And / or take the whole vector:
// its other lanes are read again later, which cannot change them.
inline void accumulate_leftover(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq, VEC_TYPE d,
                                VEC_ACCUM_TYPE shift, ACCUM_DTYPE scale) {
#if defined(ENABLE_REDUCE_LOGICAL)
  accumulate(acc, sq, d, shift, scale);
#else
  VEC_ACCUM_TYPE s = CONVERT(transform(d), VEC_ACCUM_TYPE) * scale;
#if defined(ENABLE_REDUCE_VAR) || defined(ENABLE_REDUCE_SPLIT_INF)
#if defined(ENABLE_REDUCE_VAR)
  s -= shift;
  VEC_ACCUM_TYPE s2 = s * s;
#else
  VEC_ACCUM_TYPE s2 = NON_FINITE_PART(s);
#endif
  (*acc).s0 += OP_REDUCE(s, VEC_SIZE_LEFTOVER);
  (*sq).s0 += OP_REDUCE(s2, VEC_SIZE_LEFTOVER);
#else
  VEC_ACCUM_TYPE v = (VEC_ACCUM_TYPE)(INIT);
  v.s0 = OP_REDUCE(s, VEC_SIZE_LEFTOVER);
  *acc = COMBINE(*acc, v);
#endif
#endif
}
#endif

// Accumulates a run of VEC_SIZE_LEFTOVER + nvec * VEC_SIZE elements, work item `lid` of the
// group taking every BLOCK_SIZE-th vector.
inline void accumulate_run(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq, __global const DTYPE *base,
                           int lid, int nvec, VEC_ACCUM_TYPE shift, ACCUM_DTYPE scale) {
#if VEC_SIZE_LEFTOVER != 0
  if (lid == 0) accumulate_leftover(acc, sq, LOAD_VEC(base), shift, scale);
#endif
  __global const DTYPE *body = base + VEC_SIZE_LEFTOVER;
  for (int i = lid; i < nvec; i += BLOCK_SIZE) {
    accumulate(acc, sq, LOAD_VEC(body + (size_t)i * VEC_SIZE), shift, scale);
  }
}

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
#elif defined(ENABLE_REDUCE_SPLIT_INF)
// q sums the non-finite terms alone.
#define SPLIT_RESULT(SELECT, r, q) SELECT((r), (q), (q) != 0)
#if defined(ENABLE_REDUCE_MEAN)
#define FINISH(T, SELECT, r, q) (SPLIT_RESULT(SELECT, r, q) / (ACCUM_DTYPE)reduction_size)
#else
#define FINISH(T, SELECT, r, q) SPLIT_RESULT(SELECT, r, q)
#endif
#elif defined(ENABLE_REDUCE_MEAN)
#define FINISH(T, SELECT, r, q) ((r) / (ACCUM_DTYPE)reduction_size)
#elif defined(ENABLE_REDUCE_VAR)
// r and q sum the deviations from an estimate of the mean and their squares: the squares less
// the estimate's error, over max(N - correction, 0). That error never exceeds q, so an infinite q
// is the answer (subtracting an error that overflows with it would make NaN).
#define FINISH(T, SELECT, r, q)                                                       \
  (SELECT((q) - (r) * (r) / (ACCUM_DTYPE)reduction_size, (q), isinf(q)) /             \
   fmax((ACCUM_DTYPE)reduction_size - VAR_CORRECTION, (ACCUM_DTYPE)0))
#else
#define FINISH(T, SELECT, r, q) (r)
#endif
#define SCALAR_SELECT(a, b, c) ((c) ? (b) : (a))

// Work item 0 of a group finishes its reduction and writes it to element `at` of dst.
// SWEEP sums the group's elements again where their sum overflowed.
#define WRITE_GROUP_RESULT(acc, sq, entries, square_entries, lid, at, SWEEP)                  \
  do {                                                                                        \
    ACCUM_DTYPE r = reduce_op(acc, entries, lid);                                             \
    ACCUM_DTYPE q = 0;                                                                        \
    REDUCE_SQUARES(q, sq, square_entries, lid);                                               \
    RESCUE_GROUP_SUM(r, q, SWEEP)                                                             \
    if (lid == 0) {                                                                           \
      ACCUM_DTYPE result = FINISH(ACCUM_DTYPE, SCALAR_SELECT, r, q);                          \
      VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(result, DTYPE_OUT), 0, (__global DTYPE_OUT *)(at)); \
    }                                                                                         \
  } while (0)

#ifdef REDUCE_SECOND_ACCUMULATOR
#define DECL_SQUARE_ENTRIES __local VEC_ACCUM_TYPE square_entries[BLOCK_SIZE]
#define REDUCE_SQUARES(q, sq, square_entries, lid) q = reduce_op(sq, square_entries, lid)
#else
#define DECL_SQUARE_ENTRIES __local VEC_ACCUM_TYPE *square_entries = 0
#define REDUCE_SQUARES(q, sq, square_entries, lid)
#endif

// First element of the vector of work item x along an innermost run: the last vector ends on the
// run's end, so the first two may overlap (they then write equal values).
inline int vector_start(int x) {
  return max(x * VEC_SIZE - (VEC_SIZE - VEC_SIZE_LEFTOVER) % VEC_SIZE, 0);
}

// What a work-group reduction of output element b keeps: the local tree and the item's
// accumulators.
#define DECL_GROUP_STATE                          \
  __local VEC_ACCUM_TYPE entries[BLOCK_SIZE];     \
  DECL_SQUARE_ENTRIES;                            \
  const int lid = get_local_id(0);                \
  const size_t b = get_global_id(1);              \
  VEC_ACCUM_TYPE acc = (VEC_ACCUM_TYPE)(INIT);    \
  VEC_ACCUM_TYPE sq = (VEC_ACCUM_TYPE)(INIT)

// Along dimensions the variance's mean is its first element (the pivot) plus the mean deviation
// from it: exact where the values are equal, as the framework's running mean is. Where that
// overflows for finite values, the deviations are summed again scaled (see RESCUE_SCALE). Over a
// whole tensor the framework takes the sum over the count, which may overflow: the pivot is 0.
// PIVOT reads the first element (lanes: of each column) of an output that has elements.
#if defined(ENABLE_REDUCE_VAR) && defined(VAR_RESCUES_MEAN)
#define VAR_PIVOT(PIVOT, T) (reduction_size > 0 ? (PIVOT) : (T)(0))
#define RESCUE_GROUP_MEAN(mean, pivot, SWEEP)                                                 \
  if (!isfinite(mean)) {                                                                      \
    const ACCUM_DTYPE scale = RESCUE_SCALE;                                                   \
    shift = (VEC_ACCUM_TYPE)((pivot) * RESCUE_SCALE);                                         \
    acc = (VEC_ACCUM_TYPE)(0);                                                                \
    sq = (VEC_ACCUM_TYPE)(0);                                                                 \
    SWEEP;                                                                                    \
    mean = UNSCALE_MEAN((pivot) * RESCUE_SCALE +                                              \
                        reduce_op(acc, entries, lid) / (ACCUM_DTYPE)reduction_size);          \
  }
#define RESCUE_ITEM_MEAN(mean, pivot, SWEEP)                                                  \
  if (ANY_LANE(!isfinite(mean))) {                                                            \
    const ACCUM_DTYPE scale = RESCUE_SCALE;                                                   \
    shift = (pivot) * RESCUE_SCALE;                                                           \
    acc = (VEC_ACCUM_TYPE)(0);                                                                \
    sq = (VEC_ACCUM_TYPE)(0);                                                                 \
    SWEEP;                                                                                    \
    mean = VEC_SELECT(mean,                                                                   \
                      UNSCALE_MEAN_LANES((pivot) * RESCUE_SCALE +                             \
                                         acc / (ACCUM_DTYPE)reduction_size),                  \
                      !isfinite(mean));                                                       \
  }
#else
#define VAR_PIVOT(PIVOT, T) ((T)(0))
#define RESCUE_GROUP_MEAN(mean, pivot, SWEEP)
#define RESCUE_ITEM_MEAN(mean, pivot, SWEEP)
#endif
#define LOAD_ONE(ptr) CONVERT(VLOAD_TYPED(DTYPE, 1)(0, ptr), ACCUM_DTYPE)
#define LOAD_LANES(ptr) CONVERT(LOAD_VEC(ptr), VEC_ACCUM_TYPE)

#ifdef ENABLE_REDUCE_SPLIT_INF
#define RESCUE_GROUP_SUM(r, q, SWEEP)                         \
  if (SUM_OVERFLOWED(r, q)) {                                 \
    const ACCUM_DTYPE scale = RESCUE_SCALE;                   \
    acc = (VEC_ACCUM_TYPE)(0);                                \
    sq = (VEC_ACCUM_TYPE)(0);                                 \
    SWEEP;                                                    \
    r = reduce_op(acc, entries, lid) * RESCUE_UNSCALE;        \
  }
// The sweep again sums the same non-finite terms into sq, in the same order.
#define RESCUE_ITEM_SUM(SWEEP)                                                            \
  if (ANY_LANE(SUM_OVERFLOWED(acc, sq))) {                                                \
    const VEC_ACCUM_TYPE first = acc;                                                     \
    const ACCUM_DTYPE scale = RESCUE_SCALE;                                               \
    acc = (VEC_ACCUM_TYPE)(0);                                                            \
    sq = (VEC_ACCUM_TYPE)(0);                                                             \
    SWEEP;                                                                                \
    acc = VEC_SELECT(first, acc * RESCUE_UNSCALE, SUM_OVERFLOWED(first, sq));             \
  }
#else
#define RESCUE_GROUP_SUM(r, q, SWEEP)
#define RESCUE_ITEM_SUM(SWEEP)
#endif

#ifdef ENABLE_REDUCE_VAR
// The variance sweeps its elements twice: for the mean, then for the deviations from it. PIVOT
// gives the first element: a scalar in a group, the lanes' in an item.
#define GROUP_SWEEPS(SWEEP, PIVOT)                                                        \
  const ACCUM_DTYPE scale = 1;                                                            \
  const ACCUM_DTYPE pivot = VAR_PIVOT(PIVOT, ACCUM_DTYPE);                                        \
  VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(pivot);                                         \
  SWEEP;                                                                                  \
  ACCUM_DTYPE mean = pivot + reduce_op(acc, entries, lid) / (ACCUM_DTYPE)reduction_size;  \
  RESCUE_GROUP_MEAN(mean, pivot, SWEEP)                                                   \
  shift = (VEC_ACCUM_TYPE)(mean);                                                         \
  acc = (VEC_ACCUM_TYPE)(0);                                                              \
  sq = (VEC_ACCUM_TYPE)(0);                                                               \
  SWEEP
#define ITEM_SWEEPS(SWEEP, PIVOT)                                        \
  const ACCUM_DTYPE scale = 1;                                           \
  const VEC_ACCUM_TYPE pivot = VAR_PIVOT(PIVOT, VEC_ACCUM_TYPE);                      \
  VEC_ACCUM_TYPE shift = pivot;                                          \
  SWEEP;                                                                 \
  VEC_ACCUM_TYPE mean = pivot + acc / (ACCUM_DTYPE)reduction_size;       \
  RESCUE_ITEM_MEAN(mean, pivot, SWEEP)                                   \
  shift = mean;                                                          \
  acc = (VEC_ACCUM_TYPE)(0);                                             \
  sq = (VEC_ACCUM_TYPE)(0);                                              \
  SWEEP
#else
#define GROUP_SWEEPS(SWEEP, PIVOT)                     \
  const ACCUM_DTYPE scale = 1;                         \
  const VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(0);    \
  SWEEP
#define ITEM_SWEEPS(SWEEP, PIVOT)   \
  GROUP_SWEEPS(SWEEP, PIVOT);       \
  RESCUE_ITEM_SUM(SWEEP)
#endif

#define VECTOR_ITEMS(mult) ((mult) + (VEC_SIZE_LEFTOVER != 0 ? 1 : 0))

#ifdef REDUCE_ON_ROW
// Work-group b reduces row b of the [R, L] input.
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void reduce_on_row(
    DECL_TENSOR2D(src), DECL_TENSOR1D(dst), long reduction_size, float correction,
    float correction_lo, int height, int channel, int mult_of_vector_size_x) {
  DECL_GROUP_STATE;
  __global const DTYPE *row = (__global const DTYPE *)(src_ptr + b * src_stride_y);
#define ROW_SWEEP accumulate_run(&acc, &sq, row, lid, mult_of_vector_size_x, shift, scale)
  GROUP_SWEEPS(ROW_SWEEP, LOAD_ONE(row));
  WRITE_GROUP_RESULT(acc, sq, entries, square_entries, lid, dst_ptr + b * dst_stride_x, ROW_SWEEP);
#undef ROW_SWEEP
}
#endif

#ifdef REDUCE_3DXZ
// Work-group b reduces every element [a, b, c] of the [A, M, B] input (channel = A).
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void reduce_on_xz(
    DECL_TENSOR3D(src), DECL_TENSOR1D(dst), long reduction_size, float correction,
    float correction_lo, int height, int channel, int mult_of_vector_size_x) {
  DECL_GROUP_STATE;
#define XZ_SWEEP                                                                          \
  for (int j = 0; j < channel; ++j) {                                                     \
    accumulate_run(&acc, &sq,                                                             \
                   (__global const DTYPE *)(src_ptr + b * src_stride_y +                  \
                                            (size_t)j * src_stride_z),                    \
                   lid, mult_of_vector_size_x, shift, scale);                             \
  }
  GROUP_SWEEPS(XZ_SWEEP, LOAD_ONE((__global const DTYPE *)(src_ptr + b * src_stride_y)));
  WRITE_GROUP_RESULT(acc, sq, entries, square_entries, lid, dst_ptr + b * dst_stride_x, XZ_SWEEP);
#undef XZ_SWEEP
}
#endif

#ifdef REDUCE_ON_COL
// Work item x reduces VEC_SIZE adjacent columns over the `height` rows of the [H, W] input.
__kernel void reduce_on_col(DECL_TENSOR2D(src), DECL_TENSOR1D(dst), long reduction_size,
                            float correction, float correction_lo, int height, int channel,
                            int mult_of_vector_size_x) {
  const int x = get_global_id(0);
  if (x >= VECTOR_ITEMS(mult_of_vector_size_x)) return;
  const int start = vector_start(x);
  VEC_ACCUM_TYPE acc = (VEC_ACCUM_TYPE)(INIT);
  VEC_ACCUM_TYPE sq = (VEC_ACCUM_TYPE)(INIT);
  ITEM_SWEEPS(for (int i = 0; i < height; ++i) {
    accumulate(&acc, &sq,
               LOAD_VEC((__global const DTYPE *)(src_ptr + (size_t)i * src_stride_y) + start),
               shift, scale);
  }, LOAD_LANES((__global const DTYPE *)src_ptr + start));
  VEC_ACCUM_TYPE result = FINISH(VEC_ACCUM_TYPE, VEC_SELECT, acc, sq);
  VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)
  (CONVERT(result, VEC_TYPE_OUT), 0, (__global DTYPE_OUT *)dst_ptr + start);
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
  const int start = vector_start(x);
  __global const uchar *plane = src_ptr + z * src_stride_z;
  VEC_ACCUM_TYPE acc = (VEC_ACCUM_TYPE)(INIT);
  VEC_ACCUM_TYPE sq = (VEC_ACCUM_TYPE)(INIT);
  ITEM_SWEEPS(for (int i = 0; i < height; ++i) {
    accumulate(&acc, &sq,
               LOAD_VEC((__global const DTYPE *)(plane + (size_t)i * src_stride_y) + start),
               shift, scale);
  }, LOAD_LANES((__global const DTYPE *)plane + start));
  VEC_ACCUM_TYPE result = FINISH(VEC_ACCUM_TYPE, VEC_SELECT, acc, sq);
  VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)
  (CONVERT(result, VEC_TYPE_OUT), 0, (__global DTYPE_OUT *)(dst_ptr + z * dst_stride_y) + start);
}
#endif

// ---- CPU devices -------------------------------------------------------------------------------
// A CPU device runs a work-group's items one after another on one thread, and keeps what lives
// across a barrier in memory: there each work item reduces its own outputs, without local memory
// or barriers, with independent accumulators so that the combining chain does not bound the loop.

#define COMBINE4(a) COMBINE(COMBINE((a)[0], (a)[1]), COMBINE((a)[2], (a)[3]))

// Accumulates nvec vectors from `body` into four accumulators.
inline void accumulate_vectors4(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq,
                                __global const DTYPE *body, uint nvec, VEC_ACCUM_TYPE shift,
                                ACCUM_DTYPE scale) {
  uint i = 0;
  for (; i + 4 <= nvec; i += 4) {
    __global const DTYPE *at = body + (size_t)i * VEC_SIZE;
    accumulate(&acc[0], &sq[0], LOAD_VEC(at), shift, scale);
    accumulate(&acc[1], &sq[1], LOAD_VEC(at + VEC_SIZE), shift, scale);
    accumulate(&acc[2], &sq[2], LOAD_VEC(at + 2 * VEC_SIZE), shift, scale);
    accumulate(&acc[3], &sq[3], LOAD_VEC(at + 3 * VEC_SIZE), shift, scale);
  }
  for (; i < nvec; ++i) {
    accumulate(&acc[0], &sq[0], LOAD_VEC(body + (size_t)i * VEC_SIZE), shift, scale);
  }
}

// Accumulates a run of VEC_SIZE_LEFTOVER + nvec * VEC_SIZE elements into four accumulators.
inline void accumulate_run4(VEC_ACCUM_TYPE *acc, VEC_ACCUM_TYPE *sq, __global const DTYPE *base,
                            uint nvec, VEC_ACCUM_TYPE shift, ACCUM_DTYPE scale) {
#if VEC_SIZE_LEFTOVER != 0
  accumulate_leftover(&acc[0], &sq[0], LOAD_VEC(base), shift, scale);
#endif
  accumulate_vectors4(acc, sq, base + VEC_SIZE_LEFTOVER, nvec, shift, scale);
}

#define RESET4(a, v) (a)[0] = (a)[1] = (a)[2] = (a)[3] = (VEC_ACCUM_TYPE)(v)

#ifdef REDUCE_RUN_ITEMS
// Output element b: `channel` runs of VEC_SIZE_LEFTOVER + nvec * VEC_SIZE elements, run j
// starting at element b * stride_y + j * stride_z (rows: one run per row; outer and inner
// groups: one run per outer index).
inline void reduce_runs(__global const DTYPE *src_ptr, __global DTYPE_OUT *dst_ptr, size_t b,
                        long reduction_size, float correction, float correction_lo,
                        int channel, uint nvec, long stride_y, long stride_z) {
  __global const DTYPE *first = src_ptr + b * stride_y;
  VEC_ACCUM_TYPE acc[4], sq[4];
  RESET4(acc, INIT);
  RESET4(sq, INIT);
#ifdef ENABLE_REDUCE_VAR
  const ACCUM_DTYPE pivot = VAR_PIVOT(LOAD_ONE(first), ACCUM_DTYPE);
#else
  const ACCUM_DTYPE pivot = 0;
#endif
  VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(pivot);
  const ACCUM_DTYPE scale = 1;
#define RUNS_SWEEP                                                              \
  for (int j = 0; j < channel; ++j) {                                           \
    accumulate_run4(acc, sq, first + (size_t)j * stride_z, nvec, shift, scale); \
  }
  RUNS_SWEEP
#ifdef ENABLE_REDUCE_VAR
  // The variance sweeps again, over the deviations from the mean.
  ACCUM_DTYPE mean = pivot + OP_REDUCE(COMBINE4(acc), VEC_SIZE) / (ACCUM_DTYPE)reduction_size;
#ifdef VAR_RESCUES_MEAN
  if (!isfinite(mean)) {
    const ACCUM_DTYPE scale = RESCUE_SCALE;
    shift = (VEC_ACCUM_TYPE)(pivot * RESCUE_SCALE);
    RESET4(acc, 0);
    RESET4(sq, 0);
    RUNS_SWEEP
    mean = UNSCALE_MEAN(pivot * RESCUE_SCALE +
                        OP_REDUCE(COMBINE4(acc), VEC_SIZE) / (ACCUM_DTYPE)reduction_size);
  }
#endif
  shift = (VEC_ACCUM_TYPE)(mean);
  RESET4(acc, 0);
  RESET4(sq, 0);
  RUNS_SWEEP
#endif
#ifdef REDUCE_SECOND_ACCUMULATOR
  const ACCUM_DTYPE q = OP_REDUCE(COMBINE4(sq), VEC_SIZE);
#else
  const ACCUM_DTYPE q = 0;
#endif
  ACCUM_DTYPE r = OP_REDUCE(COMBINE4(acc), VEC_SIZE);
#ifdef ENABLE_REDUCE_SPLIT_INF
  if (SUM_OVERFLOWED(r, q)) {
    const ACCUM_DTYPE scale = RESCUE_SCALE;
    RESET4(acc, 0);
    RESET4(sq, 0);
    RUNS_SWEEP
    r = OP_REDUCE(COMBINE4(acc), VEC_SIZE) * RESCUE_UNSCALE;
  }
#endif
#undef RUNS_SWEEP
  const ACCUM_DTYPE result = FINISH(ACCUM_DTYPE, SCALAR_SELECT, r, q);
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(result, DTYPE_OUT), 0, dst_ptr + b);
}

// Work item g reduces output elements [g * per_item, (g + 1) * per_item) of `outputs`: short
// outputs share an item, so that a group's fixed cost is spread over enough work.
__kernel void reduce_run_items(__global const DTYPE *src_ptr, __global DTYPE_OUT *dst_ptr,
                               long reduction_size, float correction, float correction_lo,
                               int channel, uint nvec, long stride_y, long stride_z, long outputs,
                               long per_item) {
  const long begin = (long)get_global_id(0) * per_item;
  const long end = min(begin + per_item, outputs);
  for (long b = begin; b < end; ++b) {
    reduce_runs(src_ptr, dst_ptr, (size_t)b, reduction_size, correction, correction_lo, channel,
                nvec, stride_y, stride_z);
  }
}
#endif

#ifdef REDUCE_COLUMN_ITEMS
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
  VEC_ACCUM_TYPE acc[4], sq[4];
  RESET4(acc, INIT);
  RESET4(sq, INIT);
  VEC_ACCUM_TYPE shift[4], pivot[4];
  RESET4(pivot, 0);
#ifdef ENABLE_REDUCE_VAR
  for (int k = 0; k < 4; ++k) pivot[k] = VAR_PIVOT(LOAD_LANES(plane + start[k]), VEC_ACCUM_TYPE);
#endif
  for (int k = 0; k < 4; ++k) shift[k] = pivot[k];
  const ACCUM_DTYPE scale = 1;
#define COLUMN_SWEEP                                                 \
  for (int i = 0; i < height; ++i) {                                 \
    __global const DTYPE *row = plane + (size_t)i * width;           \
    for (int k = 0; k < 4; ++k) {                                    \
      accumulate(&acc[k], &sq[k], LOAD_VEC(row + start[k]), shift[k], scale); \
    }                                                                \
  }
  COLUMN_SWEEP
#ifdef ENABLE_REDUCE_VAR
  VEC_ACCUM_TYPE mean[4];
  for (int k = 0; k < 4; ++k) mean[k] = pivot[k] + acc[k] / (ACCUM_DTYPE)reduction_size;
#ifdef VAR_RESCUES_MEAN
  bool overflowed = false;
  for (int k = 0; k < 4; ++k) overflowed |= ANY_LANE(!isfinite(mean[k]));
  if (overflowed) {
    const ACCUM_DTYPE scale = RESCUE_SCALE;
    for (int k = 0; k < 4; ++k) shift[k] = pivot[k] * RESCUE_SCALE;
    RESET4(acc, 0);
    RESET4(sq, 0);
    COLUMN_SWEEP
    for (int k = 0; k < 4; ++k) {
      mean[k] = VEC_SELECT(mean[k],
                           UNSCALE_MEAN_LANES(pivot[k] * RESCUE_SCALE +
                                              acc[k] / (ACCUM_DTYPE)reduction_size),
                           !isfinite(mean[k]));
    }
  }
#endif
  for (int k = 0; k < 4; ++k) shift[k] = mean[k];
  RESET4(acc, 0);
  RESET4(sq, 0);
  COLUMN_SWEEP
#endif
#ifdef ENABLE_REDUCE_SPLIT_INF
  bool overflowed = false;
  for (int k = 0; k < 4; ++k) overflowed |= ANY_LANE(SUM_OVERFLOWED(acc[k], sq[k]));
  if (overflowed) {
    // The sweep again sums the same non-finite terms into sq, in the same order.
    VEC_ACCUM_TYPE first[4];
    for (int k = 0; k < 4; ++k) first[k] = acc[k];
    const ACCUM_DTYPE scale = RESCUE_SCALE;
    RESET4(acc, 0);
    RESET4(sq, 0);
    COLUMN_SWEEP
    for (int k = 0; k < 4; ++k) {
      acc[k] = VEC_SELECT(first[k], acc[k] * RESCUE_UNSCALE, SUM_OVERFLOWED(first[k], sq[k]));
    }
  }
#endif
#undef COLUMN_SWEEP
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
  const ACCUM_DTYPE scale = 1;
#if VEC_SIZE_LEFTOVER != 0
  if (gid == 0) accumulate_leftover(&acc, &sq, LOAD_VEC(src_ptr), shift, scale);
#endif
  __global const DTYPE *body = src_ptr + VEC_SIZE_LEFTOVER;
  const uint groups = (uint)get_num_groups(0);
  const uint run = (mult_of_vector_size + groups - 1) / groups;
  const uint begin = (uint)get_group_id(0) * run;
  const uint end = min(begin + run, mult_of_vector_size);
  for (uint i = begin + lid; i < end; i += BLOCK_SIZE) {
    accumulate(&acc, &sq, LOAD_VEC(body + (size_t)i * VEC_SIZE), shift, scale);
  }
  ACCUM_DTYPE r = reduce_op(acc, entries, lid);
#ifdef ENABLE_REDUCE_LOGICAL
  r = r != 0 ? 1 : 0;
#endif
#ifdef ENABLE_REDUCE_SPLIT_INF
  // The sums of the non-finite terms follow the partial values.
  const ACCUM_DTYPE q = reduce_op(sq, entries, lid);
  if (lid == 0) dst_ptr[get_num_groups(0) + get_group_id(0)] = q;
#endif
  if (lid == 0) dst_ptr[get_group_id(0)] = r;
}
#endif

// Finishes a whole-tensor result from the combined partial values (and the combined sums of the
// non-finite terms, q) and writes it to dst.
inline void write_whole_result(ACCUM_DTYPE r, ACCUM_DTYPE q, long reduction_size,
                               __global DTYPE_OUT *dst) {
#if defined(ENABLE_REDUCE_SPLIT_INF)
  r = SPLIT_RESULT(SCALAR_SELECT, r, q);
#endif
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

// The elements of item k's run; item 0 also takes the leftover.
inline uint item_run(uint k, uint items, uint mult_of_vector_size, uint *begin) {
  const uint run = (mult_of_vector_size + items - 1) / items;
  *begin = min(k * run, mult_of_vector_size);
  return min(*begin + run, mult_of_vector_size) - *begin;
}

__kernel void global_reduce_items(__global const DTYPE *src_ptr, __global ACCUM_DTYPE *partials,
                                  uint mult_of_vector_size, uint items,
                                  volatile __global uint *finished, __global DTYPE_OUT *dst_ptr,
                                  long reduction_size, float correction, float correction_lo) {
  const uint gid = get_global_id(0);
  uint begin = 0;
  const uint nvec = item_run(gid, items, mult_of_vector_size, &begin);
  __global const DTYPE *body = src_ptr + VEC_SIZE_LEFTOVER + (size_t)begin * VEC_SIZE;
  VEC_ACCUM_TYPE acc[4], sq[4];
  RESET4(acc, INIT);
  RESET4(sq, INIT);
  VEC_ACCUM_TYPE shift = (VEC_ACCUM_TYPE)(0);
  const ACCUM_DTYPE scale = 1;
#if VEC_SIZE_LEFTOVER != 0
#define ITEM_SWEEP                                                                       \
  if (gid == 0) accumulate_leftover(&acc[0], &sq[0], LOAD_VEC(src_ptr), shift, scale);          \
  accumulate_vectors4(acc, sq, body, nvec, shift, scale)
#else
#define ITEM_SWEEP accumulate_vectors4(acc, sq, body, nvec, shift, scale)
#endif
  ITEM_SWEEP;
#ifdef ENABLE_REDUCE_VAR
  // Deviations from the run's own mean, then the run's mean and squared deviations from it.
  const ACCUM_DTYPE n = (ACCUM_DTYPE)nvec * VEC_SIZE + (gid == 0 ? VEC_SIZE_LEFTOVER : 0);
  const ACCUM_DTYPE estimate = n > 0 ? OP_REDUCE(COMBINE4(acc), VEC_SIZE) / n : 0;
  shift = (VEC_ACCUM_TYPE)(estimate);
  RESET4(acc, 0);
  RESET4(sq, 0);
  ITEM_SWEEP;
  const ACCUM_DTYPE deviation = OP_REDUCE(COMBINE4(acc), VEC_SIZE);
  partials[3 * gid] = estimate;
  partials[3 * gid + 1] = n > 0 ? deviation / n : 0;
  const ACCUM_DTYPE squares = OP_REDUCE(COMBINE4(sq), VEC_SIZE);
  // As FINISH: an infinite sum of squares stays infinite.
  partials[3 * gid + 2] = n > 0 && !isinf(squares) ? squares - deviation * deviation / n : squares;
#else
  partials[gid] = OP_REDUCE(COMBINE4(acc), VEC_SIZE);
#ifdef ENABLE_REDUCE_SPLIT_INF
  partials[items + gid] = OP_REDUCE(COMBINE4(sq), VEC_SIZE);
#endif
#endif
#undef ITEM_SWEEP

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
        (k == 0 ? VEC_SIZE_LEFTOVER : 0);
    if (nk == 0) continue;
    // A sum of squares past the range (a run's mean that overflowed, or deviations that did) is
    // the answer, and NaN stays NaN: the means beside it would only make NaN of inf - inf.
    m2 += values[3 * k + 2];
    if (!isfinite(m2)) continue;
    const ACCUM_DTYPE total = count + nk;
    const ACCUM_DTYPE delta = ((values[3 * k] - reference) + values[3 * k + 1]) - mean;
    // Weights below 1 first: a huge delta times a count would overflow where the result does not.
    const ACCUM_DTYPE weight = nk / total;
    mean += delta * weight;
    if (count > 0) m2 += delta * delta * (count * weight);
    count = total;
  }
  *finished = 0;
  const ACCUM_DTYPE result =
      m2 / fmax((ACCUM_DTYPE)reduction_size - VAR_CORRECTION, (ACCUM_DTYPE)0);
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(result, DTYPE_OUT), 0, dst_ptr);
#else
  ACCUM_DTYPE r = (ACCUM_DTYPE)(INIT);
  ACCUM_DTYPE q = 0;
  for (uint k = 0; k < items; ++k) r = LANE_OP(r, values[k]);
#ifdef ENABLE_REDUCE_SPLIT_INF
  for (uint k = 0; k < items; ++k) q += values[items + k];
  if (SUM_OVERFLOWED(r, q)) {
    // Rare: this item sums the whole tensor again, scaled.
    const ACCUM_DTYPE scale = RESCUE_SCALE;
    RESET4(acc, 0);
    RESET4(sq, 0);
#if VEC_SIZE_LEFTOVER != 0
    accumulate_leftover(&acc[0], &sq[0], LOAD_VEC(src_ptr), shift, scale);
#endif
    accumulate_vectors4(acc, sq, src_ptr + VEC_SIZE_LEFTOVER, mult_of_vector_size, shift, scale);
    r = OP_REDUCE(COMBINE4(acc), VEC_SIZE) * RESCUE_UNSCALE;
  }
#endif
  *finished = 0;
  write_whole_result(r, q, reduction_size, dst_ptr);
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
  ACCUM_DTYPE q = 0;
#ifdef ENABLE_REDUCE_SPLIT_INF
  // The sums of the non-finite terms follow the partial values.
  ACCUM_DTYPE non_finite = 0;
  for (uint i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
    non_finite += src_ptr[mult_of_vector_size + i];
  }
  q = reduce_op(non_finite, entries, lid);
#endif
  if (lid == 0) write_whole_result(r, q, reduction_size, dst_ptr);
}
#endif

#ifdef REDUCE_PROD_SCALED
// Floating products of rows: a run shorter than PROD_IN_ORDER_BELOW multiplies in order, as the
// host does (an overflow midway stays inf, a half product is rounded to half after every step).
// A longer run keeps each lane's product as a mantissa and a power of two apart, so that lanes
// neither overflow nor underflow (inf * 0 = NaN where the product is finite): the product is
// rounded to the output once, at the end. While a step's product stays well inside the normal
// range it is the plain product (scaling by powers of two rounds alike); otherwise the step
// multiplies the factors' mantissas and adds their exponents.
#ifdef PROD_ROUNDS_TO_HALF
#define SCALED_LO 0x1p-60f
#define SCALED_HI 0x1p60f
#else
#define SCALED_LO 0x1p-960
#define SCALED_HI 0x1p960
#endif
#define SCALED_VEC DECL_VEC_TYPE(ACCUM_DTYPE, 4)

inline void scaled_mul4(SCALED_VEC *m, long4 *e, SCALED_VEC x) {
  const SCALED_VEC p = *m * x;
  const SCALED_VEC a = fabs(p);
  // A lane at 0, inf or NaN stays there (0 * inf is NaN as in any order).
  if (all(((a >= SCALED_LO) & (a <= SCALED_HI)) | (*m == 0) | !isfinite(*m))) {
    *m = p;
    return;
  }
  int4 em, ex;
  const SCALED_VEC mm = frexp(*m, &em);
  const SCALED_VEC mx = frexp(x, &ex);
  *m = mm * mx;
  *e += convert_long4(em) + convert_long4(ex);
}

inline void scaled_mul(ACCUM_DTYPE *m, long *e, ACCUM_DTYPE x) {
  const ACCUM_DTYPE p = *m * x;
  const ACCUM_DTYPE a = fabs(p);
  if ((a >= SCALED_LO && a <= SCALED_HI) || *m == 0 || !isfinite(*m)) {
    *m = p;
    return;
  }
  int em, ex;
  const ACCUM_DTYPE mm = frexp(*m, &em);
  const ACCUM_DTYPE mx = frexp(x, &ex);
  *m = mm * mx;
  *e += (long)em + (long)ex;
}

// The product of n elements from `base` as *m times 2 to the *e.
inline void scaled_run(__global const DTYPE *base, long n, ACCUM_DTYPE *m, long *e) {
  SCALED_VEC m4 = (SCALED_VEC)(1);
  long4 e4 = (long4)(0);
  long i = 0;
  for (; i + 4 <= n; i += 4) {
    scaled_mul4(&m4, &e4, CONVERT(VLOAD_TYPED(DTYPE, 4)(0, base + i), SCALED_VEC));
  }
  *m = 1;
  *e = e4.s0 + e4.s1 + e4.s2 + e4.s3;
  scaled_mul(m, e, m4.s0);
  scaled_mul(m, e, m4.s1);
  scaled_mul(m, e, m4.s2);
  scaled_mul(m, e, m4.s3);
  for (; i < n; ++i) scaled_mul(m, e, (ACCUM_DTYPE)VLOAD_TYPED(DTYPE, 1)(0, base + i));
}

// m times 2 to the e, rounded once to the output (an exponent past every range saturates).
inline void write_scaled(ACCUM_DTYPE m, long e, __global DTYPE_OUT *dst) {
  const ACCUM_DTYPE r = ldexp(m, (int)clamp(e, -4000L, 4000L));
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(r, DTYPE_OUT), 0, dst);
}

// Rows: item g reduces row g of the [rows, length] input (parts == 1). One long row: item g takes
// part g of it into partials (mantissas, then exponents), and the item that finishes last joins
// them in order and leaves `finished` at zero for the next launch.
__kernel void prod_scaled(__global const DTYPE *src_ptr, __global DTYPE_OUT *dst_ptr, long length,
                          long rows, uint parts, __global ACCUM_DTYPE *partials,
                          __global long *exponents, volatile __global uint *finished) {
  const long g = (long)get_global_id(0);
  if (parts == 1) {
    if (g >= rows) return;
    __global const DTYPE *row = src_ptr + g * length;
    if (length < PROD_IN_ORDER_BELOW) {
      ACCUM_DTYPE p = 1;
      for (long i = 0; i < length; ++i) {
        p = LANE_PROD(p, (ACCUM_DTYPE)VLOAD_TYPED(DTYPE, 1)(0, row + i));
      }
      VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(p, DTYPE_OUT), 0, dst_ptr + g);
      return;
    }
    ACCUM_DTYPE m;
    long e;
    scaled_run(row, length, &m, &e);
    write_scaled(m, e, dst_ptr + g);
    return;
  }
  const long run = (length + parts - 1) / parts;
  const long begin = min(g * run, length);
  ACCUM_DTYPE m;
  long e;
  scaled_run(src_ptr + begin, min(begin + run, length) - begin, &m, &e);
  partials[g] = m;
  exponents[g] = e;
  mem_fence(CLK_GLOBAL_MEM_FENCE);
  if (atomic_inc(finished) != parts - 1) return;
  mem_fence(CLK_GLOBAL_MEM_FENCE);
  volatile __global ACCUM_DTYPE *values = partials;
  volatile __global long *powers = exponents;
  ACCUM_DTYPE total = 1;
  long power = 0;
  for (uint k = 0; k < parts; ++k) {
    scaled_mul(&total, &power, values[k]);
    power += powers[k];
  }
  *finished = 0;
  write_scaled(total, power, dst_ptr);
}
#endif
