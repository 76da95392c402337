// Copies and fills of device memory as kernels, for devices whose own buffer commands run on one
// thread (CPU devices). Byte for byte what clEnqueueCopyBuffer and clEnqueueFillBuffer write, for
// any offset and length.
//
// Each work-item moves one span of the destination: the bytes [offset + span * id, offset +
// span * (id + 1)) of the range [offset, offset + bytes). Copies and fills may move rows: row r
// starts r pitches after the first, in the source and in the destination, and an item moves its
// span of `group_rows` rows in turn (the second dimension of the range counts groups of rows:
// rows shorter than a span go many to an item, so that each item's share stays large beside its
// launch).
// Items align their wide stores to the addresses themselves: a buffer over a caller's block may
// start at any address.
// Work-groups of one item: a CPU device runs a group's items one after another on one thread.
//
// STREAM_STORES (a build definition): the wide stores of the "_stream" kernels bypass the caches
// where the compiler offers it; a large destination that no cache holds is written at the
// memory's speed without first being read in.

#ifndef STREAM_STORES
#define STREAM_STORES 0
#endif

#if STREAM_STORES && defined(__has_builtin)
#if __has_builtin(__builtin_nontemporal_store)
#define STREAM_STORE(value, pointer) __builtin_nontemporal_store((value), (pointer))
#endif
#endif
#ifndef STREAM_STORE
#define STREAM_STORE(value, pointer) (*(pointer) = (value))
#endif
#define PLAIN_STORE(value, pointer) (*(pointer) = (value))

// The bytes [*begin, *end) of the destination that this item moves; empty past the last span.
inline void ItemSpan(ulong offset, ulong bytes, ulong span, ulong* begin, ulong* end) {
  *begin = offset + min(span * get_global_id(0), bytes);
  *end = offset + min(span * (get_global_id(0) + 1), bytes);
}

// Moves n elements of type T from s to d, both aligned to T.
#define MOVE_RUN(T, STORE, d, s, n)                               \
  do {                                                            \
    __global T* to = (__global T*)(d);                            \
    __global const T* from = (__global const T*)(s);              \
    for (ulong i = 0; i < (n); ++i) STORE(from[i], to + i);       \
  } while (0)

// The byte address of p, to align to.
#define ADDRESS(p) ((ulong)(p))

// Destination bytes [b, e) from the source `shift` bytes further on (modulo 2^64). Moves in the
// widest unit (up to 16 bytes) at which the source's and destination's addresses are aligned
// alike.
#define COPY_SPAN(STORE)                                                               \
  ulong b, e;                                                                          \
  ItemSpan(dst_offset, bytes, span, &b, &e);                                           \
  const ulong shift = src_offset - dst_offset;                                         \
  const ulong gap = (ADDRESS(src) + shift - ADDRESS(dst)) & 15;                        \
  const ulong unit = gap == 0 ? 16 : (gap & (~gap + 1));                               \
  while (b < e && ((ADDRESS(dst) + b) & (unit - 1)) != 0) {                            \
    dst[b] = src[b + shift];                                                           \
    ++b;                                                                               \
  }                                                                                    \
  const ulong n = (e - b) / unit;                                                      \
  if (unit == 16) {                                                                    \
    MOVE_RUN(uint4, STORE, dst + b, src + b + shift, n);                               \
  } else if (unit == 8) {                                                              \
    MOVE_RUN(ulong, STORE, dst + b, src + b + shift, n);                               \
  } else if (unit == 4) {                                                              \
    MOVE_RUN(uint, STORE, dst + b, src + b + shift, n);                                \
  } else if (unit == 2) {                                                              \
    MOVE_RUN(ushort, PLAIN_STORE, dst + b, src + b + shift, n);                        \
  } else {                                                                             \
    MOVE_RUN(uchar, PLAIN_STORE, dst + b, src + b + shift, n);                         \
  }                                                                                    \
  for (b += n * unit; b < e; ++b) dst[b] = src[b + shift];

// The rows of this item's group, [first, last), each copied by COPY_SPAN.
#define COPY_ROWS(STORE)                                                   \
  const ulong first = get_global_id(1) * group_rows;                      \
  const ulong last = min(first + group_rows, rows);                       \
  for (ulong row = first; row < last; ++row) {                            \
    ulong dst_offset = dst_start + row * dst_pitch;                       \
    ulong src_offset = src_start + row * src_pitch;                       \
    COPY_SPAN(STORE)                                                       \
  }

__kernel void copy_bytes(__global uchar* dst, ulong dst_start, __global const uchar* src,
                         ulong src_start, ulong bytes, ulong span, ulong dst_pitch,
                         ulong src_pitch, ulong rows, ulong group_rows) {
  COPY_ROWS(PLAIN_STORE)
}

__kernel void copy_bytes_stream(__global uchar* dst, ulong dst_start, __global const uchar* src,
                                ulong src_start, ulong bytes, ulong span, ulong dst_pitch,
                                ulong src_pitch, ulong rows, ulong group_rows) {
  COPY_ROWS(STREAM_STORE)
}

// `pattern` holds the fill pattern repeated over 128 bytes: byte b of the buffer is byte b % 128
// of it (every row's offset is a multiple of the pattern's size, which divides 128). The wide
// stores start at 128-byte addresses, so they store `turned`, the pattern turned to start there.
#define FILL_SPAN(STORE)                                                     \
  ulong b, e;                                                                \
  ItemSpan(offset, bytes, span, &b, &e);                                     \
  while (b < e && ((ADDRESS(dst) + b) & 127) != 0) {                         \
    dst[b] = pattern_bytes[b & 127];                                         \
    ++b;                                                                     \
  }                                                                          \
  const ulong n = (e - b) / 128;                                             \
  __global ulong16* to = (__global ulong16*)(dst + b);                       \
  for (ulong i = 0; i < n; ++i) STORE(turned, to + i);                       \
  for (b += n * 128; b < e; ++b) dst[b] = pattern_bytes[b & 127];

// The rows of this item's group, [first, last), each filled by FILL_SPAN.
#define FILL_ROWS(STORE)                                                              \
  const uchar* pattern_bytes = (const uchar*)&pattern;                                \
  const uint turn = (uint)(0 - ADDRESS(dst)) & 127;                                   \
  ulong16 turning;                                                                    \
  uchar* turning_bytes = (uchar*)&turning;                                            \
  for (uint i = 0; i < 128; ++i) turning_bytes[i] = pattern_bytes[(turn + i) & 127];  \
  const ulong16 turned = turning;                                                     \
  const ulong first = get_global_id(1) * group_rows;                                  \
  const ulong last = min(first + group_rows, rows);                                   \
  for (ulong row = first; row < last; ++row) {                                        \
    const ulong offset = start + row * pitch;                                         \
    FILL_SPAN(STORE)                                                                  \
  }

__kernel void fill_bytes(__global uchar* dst, ulong start, ulong bytes, ulong span,
                         ulong16 pattern, ulong pitch, ulong rows, ulong group_rows) {
  FILL_ROWS(PLAIN_STORE)
}

__kernel void fill_bytes_stream(__global uchar* dst, ulong start, ulong bytes, ulong span,
                                ulong16 pattern, ulong pitch, ulong rows, ulong group_rows) {
  FILL_ROWS(STREAM_STORE)
}
