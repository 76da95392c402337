#pragma once

#include <ATen/native/im2col_shape_check.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include <array>
#include <cstdint>
#include <limits>

// The sliding window of im2col and col2im: (height, width) pairs read from lists of one or two
// values, narrowed to the device option's 32 bits.
namespace at_mira {
namespace window2d {

struct Window2D {
  std::array<int32_t, 2> kernel;
  std::array<int32_t, 2> dilation;
  std::array<int32_t, 2> padding;
  std::array<int32_t, 2> stride;
};

// A value that does not fit 32 bits is refused rather than truncated; an omitted list stands for
// `omitted` (1 for stride and dilation, 0 for padding).
inline std::array<int32_t, 2> Pair(c10::IntArrayRef list, const char* name, int32_t omitted) {
  if (list.empty()) return {omitted, omitted};
  std::array<int32_t, 2> pair;
  for (size_t i = 0; i < 2; ++i) {
    const int64_t value = list.size() > 1 ? list[i] : list[0];
    TORCH_CHECK(value >= std::numeric_limits<int32_t>::min() &&
                    value <= std::numeric_limits<int32_t>::max(),
                name, " value ", value, " does not fit the device's 32-bit window parameters");
    pair[i] = static_cast<int32_t>(value);
  }
  return pair;
}

inline Window2D Make(c10::IntArrayRef kernel_size, c10::IntArrayRef dilation,
                     c10::IntArrayRef padding, c10::IntArrayRef stride) {
  return {Pair(kernel_size, "kernel_size", 1), Pair(dilation, "dilation", 1),
          Pair(padding, "padding", 0), Pair(stride, "stride", 1)};
}

inline std::array<uint32_t, 2> Unsigned(const std::array<int32_t, 2>& pair) {
  return {static_cast<uint32_t>(pair[0]), static_cast<uint32_t>(pair[1])};
}

inline std::array<int32_t, 4> Padding(const Window2D& w) {
  return {w.padding[0], w.padding[0], w.padding[1], w.padding[1]};
}

}  // namespace window2d
}  // namespace at_mira
