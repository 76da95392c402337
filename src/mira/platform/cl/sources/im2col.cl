// Unfolds image windows into columns. Column row (c, ky, kx) of image n holds, at window
// position (oy, ox), the element (oy * stride_y + ky * dilation_y - pad_top, ox * stride_x +
// kx * dilation_x - pad_left) of plane c, or the padding value where that lies outside the image.
//
// Definitions: DTYPE, the element type, in which the padding value is written; BITS, the
// unsigned type of its size, in which elements are copied (bit for bit, NaN payloads included);
// the window's KERNEL_X (its width), TAPS (width * height), STRIDE_X and STRIDE_Y. The image and
// the columns are dense.
// #include "common.h"

#define BITS_V(n) DECL_VEC_TYPE(BITS, n)
#define PAD_V(n) DECL_VEC_TYPE(DTYPE, n)

// Elements i .. i+n-1 of a run read every STRIDE_X-th element from `s`. A stride of 2 reads whole
// vectors and keeps their even lanes; that reads one element past the run's last, so the run's
// loop leaves its last vector to the gathers.
#define GATHER_2(s, i) (BITS_V(2))((s)[(i) * STRIDE_X], (s)[((i) + 1) * STRIDE_X])
#define GATHER_4(s, i) (BITS_V(4))(GATHER_2(s, i), GATHER_2(s, (i) + 2))
#define GATHER_8(s, i) (BITS_V(8))(GATHER_4(s, i), GATHER_4(s, (i) + 4))
#if STRIDE_X == 1
#define LOAD_2(s, i) vload2(0, (s) + (i))
#define LOAD_4(s, i) vload4(0, (s) + (i))
#define LOAD_8(s, i) vload8(0, (s) + (i))
#define LOOP_LOAD_8 LOAD_8
#define LOOP_TAIL 0
#else
#define LOAD_2 GATHER_2
#define LOAD_4 GATHER_4
#define LOAD_8 GATHER_8
#if STRIDE_X == 2
#define LOOP_LOAD_8(s, i) vload16(0, (s) + 2 * (i)).even
#define LOOP_TAIL 1
#else
#define LOOP_LOAD_8 GATHER_8
#define LOOP_TAIL 0
#endif
#endif

// Copies n elements, read every STRIDE_X-th from `s`, to d: whole vectors, then the rest in pieces
// of 4, 2 and 1.
inline void copy_run(__global BITS* d, __global const BITS* s, int n) {
  int i = 0;
  for (; i + 8 + LOOP_TAIL <= n; i += 8) vstore8(LOOP_LOAD_8(s, i), 0, d + i);
  if (n - i >= 8) {
    vstore8(LOAD_8(s, i), 0, d + i);
    i += 8;
  }
  if ((n - i) & 4) {
    vstore4(LOAD_4(s, i), 0, d + i);
    i += 4;
  }
  if ((n - i) & 2) {
    vstore2(LOAD_2(s, i), 0, d + i);
    i += 2;
  }
  if ((n - i) & 1) d[i] = s[i * STRIDE_X];
}

// As copy_run, in whole vectors only: it writes up to 7 elements past d's n and reads up to
// 8 * STRIDE_X - 1 past s's last, which the caller has checked to be its own and readable.
inline void copy_over(__global BITS* d, __global const BITS* s, int n) {
  for (int i = 0; i < n; i += 8) vstore8(LOOP_LOAD_8(s, i), 0, d + i);
}

// Writes `value` to n elements from d, in the same pieces.
inline void fill_run(__global BITS* d, int n, BITS value) {
  const BITS_V(8) v = (BITS_V(8))(value);
  int i = 0;
  for (; i + 8 <= n; i += 8) vstore8(v, 0, d + i);
  if (n & 4) {
    vstore4(v.lo, 0, d + i);
    i += 4;
  }
  if (n & 2) {
    vstore2(v.s01, 0, d + i);
    i += 2;
  }
  if (n & 1) d[i] = value;
}

// The window positions [*lo, *hi) of `count` whose image coordinate first + pos * step lies in
// [0, extent).
inline void inside_range(int first, int step, int extent, int count, int* lo, int* hi) {
  *lo = first >= 0 ? 0 : min(count, (-first + step - 1) / step);
  *hi = first >= extent ? 0 : min(count, (extent - 1 - first) / step + 1);
  *hi = max(*hi, *lo);
}

// Writes window rows [row0, row1) of one column row from `out`: rows above or below the image
// are padding; every other row is its padding columns around a copy of an image row segment.
// Where the window and image rows have one width and both strides are 1 (a "same" padding), the
// rows' segments lie as contiguously in the image as in the column: they go as one copy, whose
// elements in the padding columns the padding then overwrites. Elsewhere a row's copy goes in
// whole vectors where their overshoot stays inside the block (in elements that the later rows
// write again) and their reads inside the image plane.
inline void unfold_rows(__global BITS* out, __global const uchar* in_plane, uint src_stride_y,
                        int x0, int y0, int row0, int row1, int width, int height,
                        int input_width, int input_height, BITS padding) {
  int col_lo, col_hi, row_lo, row_hi;
  inside_range(x0, STRIDE_X, input_width, width, &col_lo, &col_hi);
  inside_range(y0, STRIDE_Y, input_height, height, &row_lo, &row_hi);
  if (col_hi == col_lo) row_hi = row_lo;
  row_lo = clamp(row_lo, row0, row1);
  row_hi = clamp(row_hi, row_lo, row1);

  if (row_lo > row0) fill_run(out + row0 * width, (row_lo - row0) * width, padding);
  if (row_hi > row_lo) {
    const int left = col_lo;
    const int right = width - col_hi;
    __global const BITS* in_row =
        (__global const BITS*)(in_plane + (y0 + row_lo * STRIDE_Y) * (size_t)src_stride_y) + x0 +
        col_lo * STRIDE_X;
    if (STRIDE_X == 1 && STRIDE_Y == 1 && width == input_width &&
        src_stride_y == input_width * sizeof(BITS)) {
      const int first = row_lo * width + left;
      const int last = (row_hi - 1) * width + col_hi;
      copy_run(out + first, in_row, last - first);
      if (left + right != 0) {
        for (int r = row_lo; r < row_hi; ++r) {
          fill_run(out + r * width, left, padding);
          fill_run(out + r * width + col_hi, right, padding);
        }
      }
    } else {
      const int count = col_hi - col_lo;
      const int rounded = (count + 7) & ~7;
      __global const BITS* fast_end = out + row1 * width - rounded;
      __global const BITS* in_end =
          (__global const BITS*)(in_plane + (input_height - 1) * (size_t)src_stride_y) +
          input_width - rounded * STRIDE_X;
      for (int r = row_lo; r < row_hi; ++r) {
        __global BITS* row = out + r * width;
        if (left != 0) fill_run(row, left, padding);
        if (row + left <= fast_end && in_row <= in_end) {
          copy_over(row + left, in_row, count);
        } else {
          copy_run(row + left, in_row, count);
        }
        if (right != 0) fill_run(row + col_hi, right, padding);
        in_row = (__global const BITS*)((__global const uchar*)in_row + STRIDE_Y * src_stride_y);
      }
    }
  }
  if (row1 > row_hi) fill_run(out + row_hi * width, (row1 - row_hi) * width, padding);
}

// One work item per (block of rows_per_item window rows, column row c * TAPS + ky * KERNEL_X + kx,
// image), or with images_first per (block, image, column row), the order in which the columns
// lie: it writes the block's stretch of that column row, which is contiguous. Blocks past the
// last row (a rounded-up range) do nothing.
__kernel void im2col_rows(DECL_TENSOR4D(src), DECL_TENSOR3D(dst), int pad_left, int pad_top,
                          uint dilation_x, uint dilation_y, uint out_w, uint out_h,
                          uint input_width, uint input_height, uint rows_per_item,
                          float pad_value, uint images_first) {
  const int block = get_global_id(0);
  const int column_row = get_global_id(images_first ? 2 : 1);
  const int batch = get_global_id(images_first ? 1 : 2);
  const int ch = column_row / TAPS;
  const int tap = column_row - ch * TAPS;
  const int ky = tap / KERNEL_X;
  const int kx = tap - ky * KERNEL_X;
  const int width = out_w;
  const int row0 = block * (int)rows_per_item;
  if (row0 >= (int)out_h) return;
  const int row1 = min(row0 + (int)rows_per_item, (int)out_h);
  __global BITS* out = (__global BITS*)(dst_ptr + dst_first_element_offset +
                                        batch * (size_t)dst_stride_z +
                                        column_row * (size_t)dst_stride_y);
  __global const uchar* in_plane = src_ptr + src_first_element_offset +
                                   batch * (size_t)src_stride_w + ch * (size_t)src_stride_z;
  // The padding value as an element's bits (half stores go through a function, so no union).
  BITS padding;
  VSTORE_TYPED(DTYPE, 1)(CONVERT(pad_value, PAD_V(1)), 0, (__private DTYPE*)&padding);
  unfold_rows(out, in_plane, src_stride_y, kx * (int)dilation_x - pad_left,
              ky * (int)dilation_y - pad_top, row0, row1, width, out_h, input_width,
              input_height, padding);
}

// One work item per (window position, image * plane), copying the position's taps: for unpadded
// planes of narrow window rows, too short for unfold_rows to pay for its setup. Positions past
// out_w (a rounded-up range) do nothing.
__kernel void im2col_taps(DECL_TENSOR4D(src), DECL_TENSOR3D(dst), uint dilation_x,
                          uint dilation_y, uint out_w, uint input_depth) {
  const int xc = get_global_id(0);
  if (xc >= (int)out_w) return;
  const int yc = get_global_id(1);
  const int batch = get_global_id(2) / input_depth;
  const int ch = get_global_id(2) - batch * input_depth;
  __global const uchar* in = src_ptr + src_first_element_offset + batch * (size_t)src_stride_w +
                             ch * (size_t)src_stride_z + yc * STRIDE_Y * (size_t)src_stride_y +
                             xc * STRIDE_X * sizeof(BITS);
  __global uchar* out = dst_ptr + dst_first_element_offset + batch * (size_t)dst_stride_z +
                        ch * (size_t)TAPS * dst_stride_y + (xc + yc * out_w) * sizeof(BITS);
  for (int ky = 0; ky < TAPS / KERNEL_X; ++ky) {
    __global const BITS* row = (__global const BITS*)(in + ky * dilation_y * src_stride_y);
    for (int kx = 0; kx < KERNEL_X; ++kx) {
      *(__global BITS*)out = row[kx * dilation_x];
      out += dst_stride_y;
    }
  }
}
