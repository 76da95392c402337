#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

// Windows list height before width (depth first in 3-D); a padding array lists before and after
// per dimension: (top, bottom, left, right), or (front, back, top, bottom, left, right).

// Field sets that a forward record shares with its gradient's record (and Col2im with max
// pooling), so that one layout serves both.

struct AvgPool2DFields : KernelOption {
  std::array<int32_t, 2> ksize_{};
  std::array<int32_t, 2> stride_{};
  std::array<int32_t, 4> padding_{};
  bool count_include_pad_ = false;
  // Non-zero: the divisor of every window.
  int32_t divisor_override_ = 0;
};

struct AvgPool3DFields : KernelOption {
  std::array<int32_t, 3> ksize_{};
  std::array<int32_t, 3> stride_{};
  std::array<int32_t, 6> padding_{};
  bool count_include_pad_ = false;
  int32_t divisor_override_ = 0;
};

struct MaxPool2DFields : KernelOption {
  MaxPool2DFields() = default;
  MaxPool2DFields(const std::array<uint32_t, 2>& ksize, const std::array<uint32_t, 2>& stride,
                  const std::array<int32_t, 4>& padding, const std::array<uint32_t, 2>& dilation)
      : ksize_(ksize), stride_(stride), padding_(padding), dilation_(dilation) {}

  std::array<uint32_t, 2> ksize_{};
  std::array<uint32_t, 2> stride_{};
  std::array<int32_t, 4> padding_{};
  std::array<uint32_t, 2> dilation_{};
};

struct MaxPool3DFields : KernelOption {
  std::array<int32_t, 3> ksize_{};
  std::array<int32_t, 3> stride_{};
  std::array<int32_t, 6> padding_{};
  std::array<int32_t, 3> dilation_{};
};

struct AvgPool2DOption : AvgPool2DFields {};
struct AvgPool3DOption : AvgPool3DFields {};
struct MaxPool3DOption : MaxPool3DFields {};

struct MaxPool2DOption : MaxPool2DFields {
  using MaxPool2DFields::MaxPool2DFields;
};

struct Col2imOption : MaxPool2DFields {
  using MaxPool2DFields::MaxPool2DFields;
  // The columns as [C·kh·kw, N, L]: each column row holds the images' blocks side by side.
  bool images_side_by_side_ = false;
};

struct Im2colOption : KernelOption {
  Im2colOption(const std::array<uint32_t, 2>& ksize, const std::array<uint32_t, 2>& stride,
               const std::array<int32_t, 4>& padding, float padding_const,
               const std::array<uint32_t, 2>& dilation)
      : ksize_(ksize),
        stride_(stride),
        padding_(padding),
        padding_const_(padding_const),
        dilation_(dilation) {}

  std::array<uint32_t, 2> ksize_;
  std::array<uint32_t, 2> stride_;
  std::array<int32_t, 4> padding_;
  // Written into the columns at window positions in the padding.
  float padding_const_;
  std::array<uint32_t, 2> dilation_;
  // The columns as [C·kh·kw, N, L]: each column row holds the images' blocks side by side.
  bool images_side_by_side_ = false;
};

struct ResizeOption : KernelOption {
  enum Mode : int32_t {
    kNearest = 0,
    kBicubic = 1,
    kBilinear = 2,
  };
  enum CoordinateTransformMode : int32_t {
    kHalfPixel = 0,
    kPytorchHalfPixel = 1,
    kAlignCorners = 2,
    kAsymmetric = 3,
  };

  Mode mode_ = kNearest;
  CoordinateTransformMode coordinate_transform_mode_ = kHalfPixel;
  // Output-to-input size ratio of each resized trailing dimension, outermost first; may be empty.
  std::vector<float> scales_;
  float cubic_coeff_ = 0.0f;
};

}  // namespace mira
