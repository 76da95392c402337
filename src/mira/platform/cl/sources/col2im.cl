// Folds columns back into images: one work item per output pixel gathers every column entry
// whose window tap lands on it, summing in FLOAT_TYPE(DTYPE_OUT) (double for double). Definitions:
// DTYPE_IN, DTYPE_OUT; STRIDE_X_ONE, STRIDE_Y_ONE, DILATION_X_ONE, DILATION_Y_ONE drop the modulo
// and division steps. Work items past the image width `x_items` (a rounded-up range) do nothing.
// Work item (x, y, ch) writes plane ch. With IMAGES_SIDE_BY_SIDE (columns [C * kh * kw, N, L]) that
// is plane ch / images of image ch % images, whose columns start image_stride bytes after the
// previous image's: the items go in the order in which the columns lie.
// #include "common.h"

__kernel void col2im(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), uint kernel_x_new, uint kernel_y_new,
                     uint kernel_x, uint stride_x, uint stride_y, uint dilation_x,
                     uint dilation_y, int pad_left, int pad_top, int width, int height,
                     int move_time_x, int x_items
#ifdef IMAGES_SIDE_BY_SIDE
                     , uint images, uint channels, uint image_stride
#endif
) {
  int x = get_global_id(0);
  if (x >= x_items) return;
  int y = get_global_id(1);
  const int ch = get_global_id(2);
#ifdef IMAGES_SIDE_BY_SIDE
  const uint image = (uint)ch % images;
  const uint channel = (uint)ch / images;
  __global const uchar* plane = src_ptr + src_first_element_offset +
                                channel * (size_t)src_stride_z + image * (size_t)image_stride;
  __global uchar* out = dst_ptr + dst_first_element_offset + x * dst_stride_x +
                        y * dst_stride_y + (image * channels + channel) * (size_t)dst_stride_z;
#else
  __global const uchar* plane = src_ptr + src_first_element_offset + ch * src_stride_z;
  __global uchar* out =
      dst_ptr + dst_first_element_offset + x * dst_stride_x + y * dst_stride_y + ch * dst_stride_z;
#endif
  x += pad_left;
  y += pad_top;
  FLOAT_TYPE(DTYPE_OUT) sum = 0;
  // The taps that land on the pixel are those of its stride's phase: tap i of the window's
  // reach lands there from window position (x - i) / stride, which is x / stride less the taps
  // counted so far, with no division per tap.
#ifdef STRIDE_X_ONE
  const int offset_x = 0;
  const int window_x = x;
#else
  const int offset_x = x % (int)stride_x;
  const int window_x = x / (int)stride_x;
#endif
#ifdef STRIDE_Y_ONE
  const int offset_y = 0;
  const int window_y = y;
#else
  const int offset_y = y % (int)stride_y;
  const int window_y = y / (int)stride_y;
#endif
  int tap_y = 0;
  for (int j = offset_y; j < (int)kernel_y_new; j += stride_y, ++tap_y) {
    if (y - j < 0 || y + ((int)kernel_y_new - j) > height) continue;
#ifndef DILATION_Y_ONE
    if (j % (int)dilation_y != 0) continue;
#endif
    int tap_x = 0;
    for (int i = offset_x; i < (int)kernel_x_new; i += stride_x, ++tap_x) {
      if (x - i < 0 || x + ((int)kernel_x_new - i) > width) continue;
#ifndef DILATION_X_ONE
      if (i % (int)dilation_x != 0) continue;
#endif
#if defined(STRIDE_X_ONE) && defined(STRIDE_Y_ONE)
      const int column = (x - i) + (y - j) * move_time_x;
#else
      const int column = (window_x - tap_x) + (window_y - tap_y) * move_time_x;
#endif
#if defined(DILATION_X_ONE) && defined(DILATION_Y_ONE)
      const int row = i + j * (int)kernel_x;
#else
      const int row = i / (int)dilation_x + (j * (int)kernel_x) / (int)dilation_y;
#endif
      DECL_VEC_TYPE(DTYPE_IN, 1) value = VLOAD_TYPED(DTYPE_IN, 1)(
          0, (__global const DTYPE_IN*)(plane + column * src_stride_x + row * src_stride_y));
      sum += CONVERT(value, FLOAT_TYPE(DTYPE_OUT));
    }
  }
  VSTORE_TYPED(DTYPE_OUT, 1)(CONVERT(sum, DECL_VEC_TYPE(DTYPE_OUT, 1)), 0, (__global DTYPE_OUT*)out);
}
