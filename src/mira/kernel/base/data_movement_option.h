#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

// Element strides and offsets of a strided copy; an empty out_strides_ writes the output
// contiguously.
struct CopyOption : KernelOption {
  CopyOption(const std::vector<int32_t>& strides, uint64_t offset,
             const std::vector<int32_t>& out_strides, uint64_t out_offset)
      : strides_(strides), offset_(offset), out_strides_(out_strides), out_offset_(out_offset) {}

  std::vector<int32_t> strides_;
  uint64_t offset_;
  std::vector<int32_t> out_strides_;
  uint64_t out_offset_;
};

struct ConcatOption : KernelOption {
  explicit ConcatOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

struct SplitOption : KernelOption {
  int32_t axis_ = 0;
};

// Output dimension i is input dimension perm_[i].
struct PermuteOption : KernelOption {
  std::vector<int32_t> perm_;
};

struct FlipOption : KernelOption {
  std::vector<int32_t> dims_;
};

// An empty axes_ rolls the tensor as one flat sequence by shifts_[0].
struct RollOption : KernelOption {
  std::vector<int32_t> shifts_;
  std::vector<int32_t> axes_;
};

// Used by Slice and SliceScatter; entries align with the trailing dimensions.
struct SliceOption : KernelOption {
  std::vector<int64_t> starts_;
  std::vector<int64_t> ends_;
  std::vector<int64_t> steps_;
};

struct SelectScatterOption : KernelOption {
  int32_t axis_ = 0;
  int32_t index_ = 0;
};

// Eight bytes: the 32-bit axis, then whether it is given. An empty dim_ treats the operands as
// flat vectors.
struct RepeatOption : KernelOption {
  std::optional<int32_t> dim_;
};

// block_ is (height, width); mode_: 0 DCR, 1 CRD.
struct DepthToSpaceOption : KernelOption {
  std::array<uint64_t, 2> block_{};
  int32_t mode_ = 0;
};

// The same layout as DepthToSpaceOption.
struct SpaceToDepthOption : KernelOption {
  std::array<uint64_t, 2> block_{};
  int32_t mode_ = 0;
};

}  // namespace mira
