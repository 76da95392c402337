/*
 * Builds option records for the tests by default-constructing one, assigning the given fields and
 * returning it by value; nothing is checked, so a test can ask for group count 0, step 0 or
 * dimension -1.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "mira/kernel/base/elementwise_option.h"
#include "mira/kernel/train/selection_backward_option.h"

namespace mira::testing {

// Records without a constructor, filled for the requests of the tests.

template <typename Option>
Option Groups(int32_t num_groups) {
  Option option;
  option.num_groups_ = num_groups;
  return option;
}

inline ForEachTernaryOption Alphas(const std::vector<float>& alphas) {
  ForEachTernaryOption option;
  option.alphas_ = alphas;
  return option;
}

inline SelectBackwardOption Select(const std::vector<int64_t>& input_sizes, int32_t dim,
                                   int32_t index) {
  SelectBackwardOption option;
  option.input_sizes_ = input_sizes;
  option.dim_ = dim;
  option.index_ = index;
  return option;
}

// Takes no end or length: the number of entries written comes from the gradient operand, so a
// start of 2 can be valid or not depending on that shape.
inline SliceBackwardOption SliceBack(const std::vector<int64_t>& input_sizes, int32_t dim,
                                     int32_t start, int32_t step) {
  SliceBackwardOption option;
  option.input_sizes_ = input_sizes;
  option.dim_ = dim;
  option.start_ = start;
  option.step_ = step;
  return option;
}

}  // namespace mira::testing
