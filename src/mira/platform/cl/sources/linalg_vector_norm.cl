// Vector p-norms over folded axis groups in the four reduction layouts. Elements are transformed
// by the order (|x|^p, |x|, x*x, or 1 for a non-zero) and combined in float.

KOR_NON_NEGATIVE_MEM_OFFSET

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

#define NORM_JOIN(a, b) CSTR(a, b)
#define VEC_TYPE DECL_VEC_TYPE(DTYPE, VEC_SIZE)
#define VEC_TYPE_OUT DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)
#define VEC_FLOAT DECL_VEC_TYPE(float, VEC_SIZE)
#define LOAD_VEC(ptr) CONVERT(VLOAD_TYPED(DTYPE, VEC_SIZE)(0, ptr), VEC_FLOAT)

#if VEC_SIZE == 1
#define VEC_SELECT(a, b, c) ((c) ? (b) : (a))
#define LANE0(v) (v)
#else
#define VEC_SELECT(a, b, c) select(a, b, c)
#define LANE0(v) ((v).s0)
#endif

#define COMBINE_MAX(a, b) VEC_SELECT(b, a, (a) > (b))
#define COMBINE_MIN(a, b) VEC_SELECT(b, a, (a) < (b))
#define COMBINE_SUM(a, b) ((a) + (b))
#define COMBINE(a, b) NORM_JOIN(COMBINE_, OP)(a, b)

#define LANE_MAX(a, b) ((a) > (b) ? (a) : (b))
#define LANE_MIN(a, b) ((a) < (b) ? (a) : (b))
#define LANE_SUM(a, b) ((a) + (b))
#define LANE_OP(a, b) NORM_JOIN(LANE_, OP)(a, b)

#define OP_REDUCE_1(v) LANE0(v)
#define OP_REDUCE_2(v) LANE_OP((v).s0, (v).s1)
#define OP_REDUCE_3(v) LANE_OP(OP_REDUCE_2(v), (v).s2)
#define OP_REDUCE_4(v) LANE_OP(OP_REDUCE_2(v), LANE_OP((v).s2, (v).s3))
#define OP_REDUCE(v, k) NORM_JOIN(OP_REDUCE_, k)(v)

#if defined(NORM_ZERO) || defined(NORM_ONE) || defined(NORM_TWO) || defined(ABS_MAX) || \
    defined(ABS_MIN)
#define NORM_SPECIAL
#endif

inline VEC_FLOAT transform(VEC_FLOAT x, float ord) {
#if defined(NORM_ZERO)
  return VEC_SELECT((VEC_FLOAT)(0.0f), (VEC_FLOAT)(1.0f), x != (VEC_FLOAT)(0.0f));
#elif defined(NORM_TWO)
  return x * x;
#elif defined(NORM_SPECIAL)
  return fabs(x);
#else
  return exp2(ord * log2(fabs(x)));
#endif
}

#if defined(NORM_TWO)
#define FINISH(r, inv_ord) sqrt(r)
#elif defined(NORM_SPECIAL)
#define FINISH(r, inv_ord) (r)
#else
#define FINISH(r, inv_ord) exp2((inv_ord) * log2(r))
#endif

// Accumulates a run of VEC_SIZE_LEFTOVER + nvec * VEC_SIZE elements, work item `lid` of the
// group taking every BLOCK_SIZE-th vector. The leading partial vector goes to work item 0: a
// maximum or minimum takes it whole (repeated elements cannot change them).
inline void accumulate_run(VEC_FLOAT *acc, __global const DTYPE *base, int lid, int nvec,
                           float ord) {
#if VEC_SIZE_LEFTOVER != 0
  if (lid == 0) {
    VEC_FLOAT t = transform(LOAD_VEC(base), ord);
#if defined(ABS_MAX) || defined(ABS_MIN)
    *acc = COMBINE(*acc, t);
#else
    VEC_FLOAT v = (VEC_FLOAT)(INIT);
    v.s0 = OP_REDUCE(t, VEC_SIZE_LEFTOVER);
    *acc = COMBINE(*acc, v);
#endif
  }
#endif
  __global const DTYPE *body = base + VEC_SIZE_LEFTOVER;
  for (int i = lid; i < nvec; i += BLOCK_SIZE) {
    *acc = COMBINE(*acc, transform(LOAD_VEC(body + i * VEC_SIZE), ord));
  }
}

// Tree over the group's accumulators; every work item gets the group's result.
inline float reduce_op(VEC_FLOAT v, __local VEC_FLOAT *entries, int lid) {
  entries[lid] = v;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_SIZE / 2; stride > 0; stride >>= 1) {
    if (lid < stride) {
      v = COMBINE(v, entries[lid + stride]);
      entries[lid] = v;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  VEC_FLOAT total = entries[0];
  return OP_REDUCE(total, VEC_SIZE);
}

inline void write_group_result(VEC_FLOAT acc, __local VEC_FLOAT *entries, int lid,
                               __global uchar *at, float inv_ord) {
  const float r = reduce_op(acc, entries, lid);
  if (lid == 0) {
    VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(FINISH(r, inv_ord), DTYPE_OUT), 0, (__global DTYPE_OUT *)at);
  }
}

// First element of the vector of work item x along an innermost run: the last vector ends on the
// run's end, so the first two may overlap (they then write equal values).
inline int vector_start(int x) {
  return max(x * VEC_SIZE - (VEC_SIZE - VEC_SIZE_LEFTOVER) % VEC_SIZE, 0);
}

#define VECTOR_ITEMS(mult) ((mult) + (VEC_SIZE_LEFTOVER != 0 ? 1 : 0))

#ifdef REDUCE_ON_ROW
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void linalg_vector_norm_on_row(
    DECL_TENSOR2D(src), DECL_TENSOR1D(dst), float ord, float inv_ord, int height, int channel,
    int mult_of_vector_size_x) {
  __local VEC_FLOAT entries[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const size_t b = get_global_id(1);
  VEC_FLOAT acc = (VEC_FLOAT)(INIT);
  accumulate_run(&acc, (__global const DTYPE *)(src_ptr + b * src_stride_y), lid,
                 mult_of_vector_size_x, ord);
  write_group_result(acc, entries, lid, dst_ptr + b * dst_stride_x, inv_ord);
}
#endif

#ifdef REDUCE_3DXZ
__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void linalg_vector_norm_on_xz(
    DECL_TENSOR3D(src), DECL_TENSOR1D(dst), float ord, float inv_ord, int height, int channel,
    int mult_of_vector_size_x) {
  __local VEC_FLOAT entries[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const size_t b = get_global_id(1);
  VEC_FLOAT acc = (VEC_FLOAT)(INIT);
  for (int j = 0; j < channel; ++j) {
    accumulate_run(&acc,
                   (__global const DTYPE *)(src_ptr + b * src_stride_y + (size_t)j * src_stride_z),
                   lid, mult_of_vector_size_x, ord);
  }
  write_group_result(acc, entries, lid, dst_ptr + b * dst_stride_x, inv_ord);
}
#endif

// Work item x combines VEC_SIZE adjacent inner positions over `height` rows of `plane`.
inline void norm_columns(__global const uchar *plane, uint stride_y, __global DTYPE_OUT *dst,
                         int height, int mult_of_vector_size_x, float ord, float inv_ord) {
  const int x = get_global_id(0);
  if (x >= VECTOR_ITEMS(mult_of_vector_size_x)) return;
  const int start = vector_start(x);
  VEC_FLOAT acc = (VEC_FLOAT)(INIT);
  for (int i = 0; i < height; ++i) {
    acc = COMBINE(acc, transform(LOAD_VEC((__global const DTYPE *)(plane + (size_t)i * stride_y) +
                                          start),
                                 ord));
  }
  VSTORE_TYPED(DTYPE_OUT, VEC_SIZE)(CONVERT(FINISH(acc, inv_ord), VEC_TYPE_OUT), 0, dst + start);
}

#ifdef REDUCE_ON_COL
__kernel void linalg_vector_norm_on_col(DECL_TENSOR2D(src), DECL_TENSOR1D(dst), float ord,
                                        float inv_ord, int height, int channel,
                                        int mult_of_vector_size_x) {
  norm_columns(src_ptr, src_stride_y, (__global DTYPE_OUT *)dst_ptr, height,
               mult_of_vector_size_x, ord, inv_ord);
}
#endif

#ifdef REDUCE_ON_3DY
__kernel void linalg_vector_norm_on_y(DECL_TENSOR3D(src), DECL_TENSOR2D(dst), float ord,
                                      float inv_ord, int height, int channel,
                                      int mult_of_vector_size_x) {
  const size_t z = get_global_id(2);
  norm_columns(src_ptr + z * src_stride_z, src_stride_y,
               (__global DTYPE_OUT *)(dst_ptr + z * dst_stride_y), height, mult_of_vector_size_x,
               ord, inv_ord);
}
#endif
