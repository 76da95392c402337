/*
 * Option records for the dropout, log-softmax and padding kernels.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct DropoutTrainOption : KernelOption {
  float probability_ = 0.0f;
};

struct LogSoftmaxOption : KernelOption {
  explicit LogSoftmaxOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

struct PadOption : KernelOption {
  enum Mode : int32_t {
    kConstant = 0,
    kReflect = 1,
    kReplicate = 2,
    kCircular = 3,
  };

  // Padding {1, 2, 3, 0} adds 1 before and 2 after the last dimension and 3 before the next one
  // out. A missing value passes here; Pad's Create refuses it for kConstant.
  PadOption(const std::vector<int32_t>& padding, Mode mode, std::optional<float> value)
      : padding_(padding), mode_(mode), value_(value) {}

  // (before, after) pairs, innermost dimension first.
  std::vector<int32_t> padding_;
  Mode mode_;
  // The fill value of kConstant.
  std::optional<float> value_;
};

}  // namespace mira
