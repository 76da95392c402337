/*
 * Checks the gradient of selecting one index along a dimension: the kernel's output is compared
 * with a reference scattered on the host. Options keep dimensions as the case gives them, negative
 * ones included, while the reference works with the normalized dimension. A second group of calls
 * gives shapes that contradict the options and expects an exception with an exact message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/train/selection_backward.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

class SelectBackwardKernelTest : public KernelTest {};

SelectBackwardOption MakeOption(const std::vector<long>& sizes, int dim, int index) {
  SelectBackwardOption option;
  option.input_sizes_.assign(sizes.begin(), sizes.end());
  option.dim_ = dim;
  option.index_ = index;
  return option;
}

// Zeros with the converted gradient at `index` along `dim`; the element after the tensor keeps
// its bytes.
TEST_F(SelectBackwardKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T grad_type;
    T out_type;
    std::vector<long> sizes;
    int dim;
    int index;
  };
  const std::vector<Case> cases = {
      {T::kFloat, T::kFloat, {2, 3, 4}, 1, 2}, {T::kInt64, T::kInt64, {5}, -1, 3},
      {T::kHalf, T::kFloat, {3, 4}, 0, 1},     {T::kFloat, T::kHalf, {3, 67}, 0, 2},
      {T::kInt32, T::kBool, {2, 5}, 1, 4},     {T::kBool, T::kBool, {2, 2, 3, 2}, -2, 0},
      {T::kInt8, T::kInt8, {0, 3}, 1, 1},
  };
  for (const Case& c : cases) {
    const int dim = c.dim < 0 ? c.dim + static_cast<int>(c.sizes.size()) : c.dim;
    // The gradient lacks the selected dimension: sizes {2, 3, 4} with dim 1 give {2, 4}.
    std::vector<long> grad_dims = c.sizes;
    grad_dims.erase(grad_dims.begin() + dim);
    const std::vector<double> grad = MovementValues(c.grad_type, Numel(grad_dims));
    // Sizes {0, 3} leave no gradient values, so one dummy element keeps the upload from being
    // empty.
    Buffer g = UploadAs(c.grad_type, grad.empty() ? std::vector<double>{1} : grad);
    Buffer y = Scratch(c.out_type, Numel(c.sizes) + 1);
    std::vector<double> expected(Numel(c.sizes), 0);
    for (size_t i = 0; i < grad.size(); ++i) {
      std::vector<long> coord = Coordinates(grad_dims, i);
      // Putting the index back at `dim` turns a gradient coordinate into an output one: (1, 3)
      // becomes (1, 2, 3) for dim 1 and index 2.
      coord.insert(coord.begin() + dim, c.index);
      expected[FlatIndex(c.sizes, coord)] =
          c.out_type == T::kBool ? (grad[i] != 0) : CastTo(c.out_type, grad[i]);
    }
    if (Numel(c.sizes) == 0) expected.clear();
    expected.push_back(ScratchValue(c.out_type));
    queue().Submit<SelectBackward>(MakeOption(c.sizes, c.dim, c.index),
                                   TensorOption(Shape(grad_dims), c.grad_type), g,
                                   TensorOption(Shape(c.sizes), c.out_type), y);
    EXPECT_EQ(DownloadAs(c.out_type, y, expected.size()), expected)
        << MakeMessage(c.grad_type, " -> ", c.out_type, " ", c.sizes, " dim ", c.dim);
  }
}

TEST_F(SelectBackwardKernelTest, RefusesGradientsOutsideTheOutput) {
  const DataType f = DataType::kFloat;
  Buffer g = Scratch(f, 20);
  Buffer y = Scratch(f, 20);
  auto backward = [&](std::vector<long> grad, std::vector<long> out) {
    queue().Submit<SelectBackward>(MakeOption({4, 5}, 1, 2), TensorOption(Shape(grad), f), g,
                                   TensorOption(Shape(out), f), y);
  };
  // Shape {5, 4} has the same 20 elements as {4, 5}, so comparing element counts alone would not
  // refuse it.
  ExpectThrowWith<std::runtime_error>(
      [&] { backward({4}, {5, 4}); },
      "select_backward y of shape [5, 4] must have the input sizes [4, 5]!");
  // Removing dimension 1 from {4, 5} leaves 4 gradient elements, one fewer than the 5 given.
  ExpectThrowWith<std::runtime_error>([&] { backward({5}, {4, 5}); },
                                      "select_backward x of shape [5] must hold 4 elements!");
}

}  // namespace
}  // namespace mira::testing
