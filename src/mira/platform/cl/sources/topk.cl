// Top-k along one axis: one work-group per line sorts in local memory with a bitonic network.
// Lines of up to 1024 elements are sorted whole; longer lines stream through 1024-entry chunks
// while the best 512 entries are kept. Values compare in the order of sort_order.h (NaN the
// largest); positions travel with them. Padding is marked by its position rather than by a value,
// so that it ranks below every entry of the line (infinities and NaN included) and is never
// returned.

#define TOPK_PAD_VALUE ((KEY_DTYPE)(0))
#define TOPK_PAD_POS 0xffffffffu

#if defined(IS_3D)
#define DECL_TOPK_TENSOR DECL_TENSOR3D
#define TOPK_Z(name) ((size_t)get_global_id(2) * name##_stride_z)
#else
#define DECL_TOPK_TENSOR DECL_TENSOR2D
#define TOPK_Z(name) 0
#endif

// True when (a, ia) ranks above (b, ib): the larger (or, without LARGEST, the smaller) value
// first, then the smaller position.
inline bool ranks_above(KEY_DTYPE a, uint ia, KEY_DTYPE b, uint ib) {
  if (ia == TOPK_PAD_POS) return false;
  if (ib == TOPK_PAD_POS) return true;
#ifdef LARGEST
  const bool better = SORT_GREATER(a, b);
#else
  const bool better = SORT_GREATER(b, a);
#endif
  return better || (SORT_SAME(a, b) && ia < ib);
}

// Passes first_stage ... stages of a bitonic network over 2m entries starting at `base`, held by
// the m work items of the group. Every work item reaches every barrier.
inline void bitonic_stages(__local KEY_DTYPE *keys, __local uint *pos, uint base, uint t,
                           int first_stage, int stages, bool descending) {
  for (int s = first_stage; s <= stages; ++s) {
    const bool direction = ((t >> s) & 1) != 0;
    for (int p = 0; p <= s; ++p) {
      const uint q = s - p;
      const uint left = base + ((t >> q) << (q + 1)) + (t & ((1u << q) - 1));
      const uint right = left + (1u << q);
      const KEY_DTYPE kl = keys[left];
      const KEY_DTYPE kr = keys[right];
      const uint pl = pos[left];
      const uint pr = pos[right];
      const bool out_of_order =
          descending ? ranks_above(kr, pr, kl, pl) : ranks_above(kl, pl, kr, pr);
      if (out_of_order != direction) {
        keys[left] = kr;
        keys[right] = kl;
        pos[left] = pr;
        pos[right] = pl;
      }
      barrier(CLK_LOCAL_MEM_FENCE);
    }
  }
}

inline KEY_DTYPE load_value(__global const uchar *line, uint step, uint k) {
  return CONVERT(VLOAD_TYPED(DTYPE_IN, 1)(0, (__global const DTYPE_IN *)(line + k * step)),
                 KEY_DTYPE);
}

inline void store_entry(__global uchar *values, uint values_step, __global uchar *indices,
                        uint indices_step, uint q, KEY_DTYPE value, uint position) {
  VSTORE_TYPED(DTYPE_OUT, 1)
  (CONVERT(value, DTYPE_OUT), 0, (__global DTYPE_OUT *)(values + q * values_step));
  VSTORE_TYPED(DTYPE_INDICES, 1)
  (CONVERT(position, DTYPE_INDICES), 0, (__global DTYPE_INDICES *)(indices + q * indices_step));
}

#ifdef TOPK_ITEMS
// CPU devices, where a work-group's items run one after another on one thread and a bitonic
// network through local memory stops at every barrier: each work item takes one line and keeps
// its best TOPK_K entries in registers, best first, in one pass (an entry enters only above the
// current last, so equal values keep their first positions, as the networks rank them).
inline void topk_scan(__global const uchar *src, uint src_step, __global uchar *values,
                      uint values_step, __global uchar *indices, uint indices_step, int length,
                      int k) {
  KEY_DTYPE best[TOPK_K];
  uint where[TOPK_K];
  int count = 0;
  for (int i = 0; i < length; ++i) {
    const KEY_DTYPE v = load_value(src, src_step, (uint)i);
    if (count == k && !ranks_above(v, (uint)i, best[k - 1], where[k - 1])) continue;
    int p = count < k ? count++ : k - 1;
    for (; p > 0 && ranks_above(v, (uint)i, best[p - 1], where[p - 1]); --p) {
      best[p] = best[p - 1];
      where[p] = where[p - 1];
    }
    best[p] = v;
    where[p] = (uint)i;
  }
  for (int q = 0; q < count; ++q) {
    store_entry(values, values_step, indices, indices_step, (uint)q, best[q], where[q]);
  }
}

#ifdef IS_AXIS0
// Line y runs along x.
__kernel void topk_items(DECL_TENSOR2D(src), DECL_TENSOR2D(values), DECL_TENSOR2D(indices),
                         int num_stages, int k, int width, int height, int limit) {
  const size_t y = get_global_id(0);
  topk_scan(src_ptr + y * src_stride_y, src_stride_x, values_ptr + y * values_stride_y,
            values_stride_x, indices_ptr + y * indices_stride_y, indices_stride_x, width, k);
}
#else
// Line (x, z) runs along y.
__kernel void topk_items(DECL_TOPK_TENSOR(src), DECL_TOPK_TENSOR(values),
                         DECL_TOPK_TENSOR(indices), int num_stages, int k, int width, int height,
                         int limit) {
  const size_t x = get_global_id(0);
  topk_scan(src_ptr + x * src_stride_x + TOPK_Z(src), src_stride_y,
            values_ptr + x * values_stride_x + TOPK_Z(values), values_stride_y,
            indices_ptr + x * indices_stride_x + TOPK_Z(indices), indices_stride_y, height, k);
}
#endif

#elif !defined(IS_SEGMENT)

// The whole line in local memory: 2 * LOCAL_SIZE0 entries, sorted best first.
inline void topk_line(__global const uchar *src, uint src_step, __global uchar *values,
                      uint values_step, __global uchar *indices, uint indices_step, int length,
                      int stages, int k, __local KEY_DTYPE *keys, __local uint *pos) {
  const uint t = get_local_id(0) + get_local_id(1);
  keys[t] = load_value(src, src_step, t);
  pos[t] = t;
  const uint u = t + LOCAL_SIZE0;
  const bool real = u < (uint)length;
  keys[u] = real ? load_value(src, src_step, u) : TOPK_PAD_VALUE;
  pos[u] = real ? u : TOPK_PAD_POS;
  barrier(CLK_LOCAL_MEM_FENCE);
  bitonic_stages(keys, pos, 0, t, 0, stages, true);
  for (uint q = t; q < (uint)k; q += LOCAL_SIZE0) {
    store_entry(values, values_step, indices, indices_step, q, keys[q], pos[q]);
  }
}

__kernel __attribute__((reqd_work_group_size(LOCAL_SIZE0, 1, 1))) void topk_axis0(
    DECL_TENSOR2D(src), DECL_TENSOR2D(values), DECL_TENSOR2D(indices), int num_stages, int k,
    int width, int height, int limit) {
  __local KEY_DTYPE keys[1024];
  __local uint pos[1024];
  const size_t y = get_global_id(1);
  topk_line(src_ptr + y * src_stride_y, src_stride_x, values_ptr + y * values_stride_y,
            values_stride_x, indices_ptr + y * indices_stride_y, indices_stride_x, width,
            num_stages, k, keys, pos);
}

__kernel __attribute__((reqd_work_group_size(1, LOCAL_SIZE0, 1))) void topk_axis1(
    DECL_TOPK_TENSOR(src), DECL_TOPK_TENSOR(values), DECL_TOPK_TENSOR(indices), int num_stages,
    int k, int width, int height, int limit) {
  __local KEY_DTYPE keys[1024];
  __local uint pos[1024];
  const size_t x = get_global_id(0);
  topk_line(src_ptr + x * src_stride_x + TOPK_Z(src), src_stride_y,
            values_ptr + x * values_stride_x + TOPK_Z(values), values_stride_y,
            indices_ptr + x * indices_stride_x + TOPK_Z(indices), indices_stride_y, height,
            num_stages, k, keys, pos);
}

#else

inline void clear_staging(__local KEY_DTYPE *keys, __local uint *pos, uint t) {
  keys[512 + t] = TOPK_PAD_VALUE;
  pos[512 + t] = TOPK_PAD_POS;
  keys[1024 + t] = TOPK_PAD_VALUE;
  pos[1024 + t] = TOPK_PAD_POS;
}

// Lines longer than 1024: entries 0 ... 511 hold the running best list (descending), entries
// 512 ... 1535 stage one chunk.
inline void topk_segments(__global const uchar *src, uint src_step, __global uchar *values,
                          uint values_step, __global uchar *indices, uint indices_step,
                          int length, int k, int limit, __local KEY_DTYPE *keys, __local uint *pos) {
  const uint t = get_local_id(0) + get_local_id(1);
  keys[t] = load_value(src, src_step, t);
  pos[t] = t;
  keys[t + 512] = load_value(src, src_step, t + 512);
  pos[t + 512] = t + 512;
  barrier(CLK_LOCAL_MEM_FENCE);
  bitonic_stages(keys, pos, 0, t, 0, 9, true);
  KEY_DTYPE kth = keys[k - 1];
  uint kth_pos = pos[k - 1];
  barrier(CLK_LOCAL_MEM_FENCE);
  clear_staging(keys, pos, t);
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint c = 1024; c + t < (uint)limit; c += 1024) {
    const uint a = c + t;
    const uint b = a + 512;
    if (a < (uint)length) {
      keys[512 + t] = load_value(src, src_step, a);
      pos[512 + t] = a;
    }
    if (b < (uint)length) {
      keys[1024 + t] = load_value(src, src_step, b);
      pos[1024 + t] = b;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    bitonic_stages(keys, pos, 512, t, 0, 9, false);
    // Every work item reads the same chunk best and takes the same branch.
    const bool better = ranks_above(keys[1535], pos[1535], kth, kth_pos);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (better) {
      keys[512 + t] = keys[1024 + t];
      pos[512 + t] = pos[1024 + t];
      barrier(CLK_LOCAL_MEM_FENCE);
      bitonic_stages(keys, pos, 0, t, 9, 9, true);
      kth = keys[k - 1];
      kth_pos = pos[k - 1];
      barrier(CLK_LOCAL_MEM_FENCE);
    }
    clear_staging(keys, pos, t);
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (t < (uint)k) {
    store_entry(values, values_step, indices, indices_step, t, keys[t], pos[t]);
  }
}

__kernel __attribute__((reqd_work_group_size(512, 1, 1))) void topk_axis0_bitnoic_segment(
    DECL_TENSOR2D(src), DECL_TENSOR2D(values), DECL_TENSOR2D(indices), int num_stages, int k,
    int width, int height, int limit) {
  __local KEY_DTYPE keys[1536];
  __local uint pos[1536];
  const size_t y = get_global_id(1);
  topk_segments(src_ptr + y * src_stride_y, src_stride_x, values_ptr + y * values_stride_y,
                values_stride_x, indices_ptr + y * indices_stride_y, indices_stride_x, width, k,
                limit, keys, pos);
}

__kernel __attribute__((reqd_work_group_size(1, 512, 1))) void topk_axis1_bitnoic_segment(
    DECL_TOPK_TENSOR(src), DECL_TOPK_TENSOR(values), DECL_TOPK_TENSOR(indices), int num_stages,
    int k, int width, int height, int limit) {
  __local KEY_DTYPE keys[1536];
  __local uint pos[1536];
  const size_t x = get_global_id(0);
  topk_segments(src_ptr + x * src_stride_x + TOPK_Z(src), src_stride_y,
                values_ptr + x * values_stride_x + TOPK_Z(values), values_stride_y,
                indices_ptr + x * indices_stride_x + TOPK_Z(indices), indices_stride_y, height, k,
                limit, keys, pos);
}

#endif
