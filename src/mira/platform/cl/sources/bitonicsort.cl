// Multi-pass bitonic sort: one launch per pass of the network over a padded line in global
// memory (`temp`, with `tempindices`), in the order of sort_order.h. With positions, a position at
// or beyond the line's length marks padding, which sorts after every key of the line; without them
// the padding is SORT_PAD, the last key of the order, which no output can tell from a real one.
// The line's length is an argument, so that lines of any length share the programs.

#if defined(IS_3D)
#define DECL_SORT_TENSOR DECL_TENSOR3D
#define SORT_Z(name) ((size_t)get_global_id(2) * name##_stride_z)
#else
#define DECL_SORT_TENSOR DECL_TENSOR2D
#define SORT_Z(name) 0
#endif

inline bool goes_after(KEY_DTYPE a, uint ia, KEY_DTYPE b, uint ib, uint length) {
#ifdef WITH_INDICES
  const bool pad_a = ia >= length;
  const bool pad_b = ib >= length;
  return pad_a ? (!pad_b || ia > ib) : (!pad_b && SORT_ENTRY_AFTER(a, ia, b, ib));
#else
  return SORT_KEY_AFTER(a, b);
#endif
}

#define SORT_AT(base, type, k, step) ((__global type *)((base) + (size_t)(k) * (step)))
#define SORT_LOAD(base, type, k, step) \
  CONVERT(VLOAD_TYPED(type, 1)(0, SORT_AT(base, type, k, step)), KEY_DTYPE)
#define SORT_STORE(value, base, type, k, step) \
  VSTORE_TYPED(type, 1)(CONVERT(value, type), 0, SORT_AT(base, type, k, step))

#ifdef WITH_INDICES
// Positions between passes may be held in a wider type than the result's: a half result cannot
// tell apart the padding positions of a line longer than 2048.
#ifndef TEMP_INDICES_DTYPE
#define TEMP_INDICES_DTYPE INDICES_DTYPE
#endif
#define INDEX_LOAD(base, type, k, step) \
  convert_uint(VLOAD_TYPED(type, 1)(0, SORT_AT(base, type, k, step)))
#define INDEX_STORE(value, base, type, k, step) \
  VSTORE_TYPED(type, 1)(CONVERT(value, type), 0, SORT_AT(base, type, k, step))
#endif

// One compare-exchange of pass (post_shift, stage) for pair x of one line. Element k of a line
// lies k * step bytes after its base, step counted in elements of each tensor's own type.
inline void sort_pass(bool init, uint x, uint post_shift, uint pair_distance, uint stage,
                      __global const uchar *src, __global uchar *tempindices,
                      __global uchar *indices, __global uchar *temp, __global uchar *dst,
                      uint elements_between, uint length) {
  const uint left = ((x >> post_shift) << (post_shift + 1)) + (x & (pair_distance - 1));
  const uint right = left + pair_distance;
  const bool direction = ((x >> stage) & 1) != 0;
  const uint in_step = elements_between * sizeof(IN_DTYPE);
  const uint out_step = elements_between * sizeof(OUT_DTYPE);
  KEY_DTYPE kl, kr;
  uint pl = left, pr = right;
  if (init) {
    kl = left < length ? SORT_LOAD(src, IN_DTYPE, left, in_step) : SORT_PAD;
    kr = right < length ? SORT_LOAD(src, IN_DTYPE, right, in_step) : SORT_PAD;
  } else {
    kl = SORT_LOAD(temp, OUT_DTYPE, left, out_step);
    kr = SORT_LOAD(temp, OUT_DTYPE, right, out_step);
  }
#ifdef WITH_INDICES
  const uint temp_ind_step = elements_between * sizeof(TEMP_INDICES_DTYPE);
  if (!init) {
    pl = INDEX_LOAD(tempindices, TEMP_INDICES_DTYPE, left, temp_ind_step);
    pr = INDEX_LOAD(tempindices, TEMP_INDICES_DTYPE, right, temp_ind_step);
  }
#endif
  const bool exchange = goes_after(kl, pl, kr, pr, length) != direction;
  // The first pass fills every position of `temp`; later ones write only what they exchange.
  if (init || exchange) {
    SORT_STORE(exchange ? kr : kl, temp, OUT_DTYPE, left, out_step);
    SORT_STORE(exchange ? kl : kr, temp, OUT_DTYPE, right, out_step);
#ifdef WITH_INDICES
    INDEX_STORE(exchange ? pr : pl, tempindices, TEMP_INDICES_DTYPE, left, temp_ind_step);
    INDEX_STORE(exchange ? pl : pr, tempindices, TEMP_INDICES_DTYPE, right, temp_ind_step);
#endif
  }
#ifdef LAST_LOOP
  // Barrier-free: each work item copies only the pair it owns.
  for (int side = 0; side < 2; ++side) {
    const uint k = side == 0 ? left : right;
    if (k >= length) continue;
    SORT_STORE(SORT_LOAD(temp, OUT_DTYPE, k, out_step), dst, OUT_DTYPE, k, out_step);
#ifdef WITH_INDICES
    INDEX_STORE(INDEX_LOAD(tempindices, TEMP_INDICES_DTYPE, k, temp_ind_step), indices,
                INDICES_DTYPE, k, elements_between * sizeof(INDICES_DTYPE));
#endif
  }
#endif
}

#ifdef WITH_INDICES
#define SORT_INDEX_PARAMS(decl) decl(tempindices), decl(indices),
#define SORT_INDEX_BASE(name, line) (name##_ptr + name##_first_element_offset + (line))
#else
#define SORT_INDEX_PARAMS(decl)
#define SORT_INDEX_BASE(name, line) ((__global uchar *)0)
#endif

#define SORT_AXIS0_BODY(init)                                                                      \
  const size_t y = get_global_id(1);                                                          \
  sort_pass(init, get_global_id(0), post_shift, pair_distance, stage,                               \
            src_ptr + src_first_element_offset + y * src_stride_y,                            \
            SORT_INDEX_BASE(tempindices, y * tempindices_stride_y),                           \
            SORT_INDEX_BASE(indices, y * indices_stride_y),                                   \
            temp_ptr + temp_first_element_offset + y * temp_stride_y,                         \
            dst_ptr + dst_first_element_offset + y * dst_stride_y, 1, length)

#define SORT_AXIS1_BODY(init)                                                                      \
  const size_t x = get_global_id(0);                                                          \
  sort_pass(init, get_global_id(1), post_shift, pair_distance, stage,                               \
            src_ptr + src_first_element_offset + x * src_stride_x + SORT_Z(src),              \
            SORT_INDEX_BASE(tempindices, x * tempindices_stride_x + SORT_Z(tempindices)),     \
            SORT_INDEX_BASE(indices, x * indices_stride_x + SORT_Z(indices)),                 \
            temp_ptr + temp_first_element_offset + x * temp_stride_x + SORT_Z(temp),          \
            dst_ptr + dst_first_element_offset + x * dst_stride_x + SORT_Z(dst), width, length)

__kernel void bitonicsort_axis0_init(DECL_TENSOR2D(src), SORT_INDEX_PARAMS(DECL_TENSOR2D)
                                         DECL_TENSOR2D(temp), DECL_TENSOR2D(dst), uint post_shift,
                                     uint pair_distance, uint stage, uint length) {
  SORT_AXIS0_BODY(true);
}

__kernel void bitonicsort_axis0_loop(DECL_TENSOR2D(src), SORT_INDEX_PARAMS(DECL_TENSOR2D)
                                         DECL_TENSOR2D(temp), DECL_TENSOR2D(dst), uint post_shift,
                                     uint pair_distance, uint stage, uint length) {
  SORT_AXIS0_BODY(false);
}

__kernel void bitonicsort_axis1_init(DECL_SORT_TENSOR(src), SORT_INDEX_PARAMS(DECL_SORT_TENSOR)
                                         DECL_SORT_TENSOR(temp), DECL_SORT_TENSOR(dst),
                                     uint post_shift, uint pair_distance, uint stage, int width,
                                     uint length) {
  SORT_AXIS1_BODY(true);
}

__kernel void bitonicsort_axis1_loop(DECL_SORT_TENSOR(src), SORT_INDEX_PARAMS(DECL_SORT_TENSOR)
                                         DECL_SORT_TENSOR(temp), DECL_SORT_TENSOR(dst),
                                     uint post_shift, uint pair_distance, uint stage, int width,
                                     uint length) {
  SORT_AXIS1_BODY(false);
}
