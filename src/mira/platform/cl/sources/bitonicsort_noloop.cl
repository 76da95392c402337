// Single-pass bitonic sort: one work-group sorts one whole line (up to 2048 keys) in local memory.
// Keys compare in the order of sort_order.h; positions travel with them, and a position at or
// beyond the line's length marks padding, which sorts after every key of the line (infinities and
// NaN included).

#if defined(IS_3D)
#define DECL_SORT_TENSOR DECL_TENSOR3D
#define SORT_Z(name) ((size_t)get_global_id(2) * name##_stride_z)
#else
#define DECL_SORT_TENSOR DECL_TENSOR2D
#define SORT_Z(name) 0
#endif

// True when the entry (a, ia) belongs after (b, ib) in the sorted line.
inline bool goes_after(KEY_DTYPE a, uint ia, KEY_DTYPE b, uint ib, uint length) {
  const bool pad_a = ia >= length;
  const bool pad_b = ib >= length;
  return pad_a ? (!pad_b || ia > ib) : (!pad_b && SORT_ENTRY_AFTER(a, ia, b, ib));
}

inline KEY_DTYPE load_key(__global const uchar *line, uint step, uint k) {
  return CONVERT(VLOAD_TYPED(DTYPE_IN, 1)(0, (__global const DTYPE_IN *)(line + k * step)),
                 KEY_DTYPE);
}

// Work item i of W = 2^stages sorts the line with its partners; every item reaches every barrier.
inline void sort_line(__global const uchar *src, uint src_step, __global uchar *dst, uint dst_step,
                      __global uchar *ind, uint ind_step, int length, int stages, __local KEY_DTYPE *keys,
                      __local uint *pos) {
  const uint i = get_local_id(0) + get_local_id(1);
  const uint w = get_local_size(0) * get_local_size(1);
  keys[i] = load_key(src, src_step, i);
  pos[i] = i;
  keys[i + w] = i + w < (uint)length ? load_key(src, src_step, i + w) : (KEY_DTYPE)(0);
  pos[i + w] = i + w;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int s = 0; s <= stages; ++s) {
    const uint direction = (i >> s) & 1;
    for (int p = 0; p <= s; ++p) {
      const uint q = s - p;
      const uint left = ((i >> q) << (q + 1)) + (i & ((1u << q) - 1));
      const uint right = left + (1u << q);
      const KEY_DTYPE kl = keys[left];
      const KEY_DTYPE kr = keys[right];
      const uint pl = pos[left];
      const uint pr = pos[right];
      if (goes_after(kl, pl, kr, pr, (uint)length) != (direction != 0)) {
        keys[left] = kr;
        keys[right] = kl;
        pos[left] = pr;
        pos[right] = pl;
      }
      barrier(CLK_LOCAL_MEM_FENCE);
    }
  }
  for (uint k = i; k < (uint)length && k < i + 2 * w; k += w) {
    VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(keys[k], DTYPE_OUT), 0, (__global DTYPE_OUT *)(dst + k * dst_step));
#ifdef WITH_INDICES
    VSTORE_TYPED(DTYPE_INDICES, 1)
    (CONVERT(pos[k], DTYPE_INDICES), 0, (__global DTYPE_INDICES *)(ind + k * ind_step));
#endif
  }
}

#ifdef WITH_INDICES
#define SORT_INDICES_PARAM(decl) decl(indices),
#define SORT_INDICES_BASE(expr) (expr)
#define SORT_INDICES_STEP(expr) (expr)
#else
#define SORT_INDICES_PARAM(decl)
#define SORT_INDICES_BASE(expr) ((__global uchar *)0)
#define SORT_INDICES_STEP(expr) 0
#endif

__kernel __attribute__((reqd_work_group_size(LOCAL_SIZE0, 1, 1))) void bitonicsort_axis0(
    DECL_TENSOR2D(src), SORT_INDICES_PARAM(DECL_TENSOR2D) DECL_TENSOR2D(dst), int num_stages,
    int width) {
  __local KEY_DTYPE keys[2048];
  __local uint pos[2048];
  const size_t y = get_global_id(1);
  if (width == 0) return;
  sort_line(src_ptr + src_first_element_offset + y * src_stride_y, src_stride_x,
            dst_ptr + dst_first_element_offset + y * dst_stride_y, dst_stride_x,
            SORT_INDICES_BASE(indices_ptr + indices_first_element_offset + y * indices_stride_y),
            SORT_INDICES_STEP(indices_stride_x), width, num_stages, keys, pos);
}

__kernel __attribute__((reqd_work_group_size(1, LOCAL_SIZE0, 1))) void bitonicsort_axis1(
    DECL_SORT_TENSOR(src), SORT_INDICES_PARAM(DECL_SORT_TENSOR) DECL_SORT_TENSOR(dst),
    int num_stages, int height) {
  __local KEY_DTYPE keys[2048];
  __local uint pos[2048];
  const size_t x = get_global_id(0);
  if (height == 0) return;
  sort_line(src_ptr + src_first_element_offset + x * src_stride_x + SORT_Z(src), src_stride_y,
            dst_ptr + dst_first_element_offset + x * dst_stride_x + SORT_Z(dst), dst_stride_y,
            SORT_INDICES_BASE(indices_ptr + indices_first_element_offset + x * indices_stride_x +
                              SORT_Z(indices)),
            SORT_INDICES_STEP(indices_stride_y), height, num_stages, keys, pos);
}
