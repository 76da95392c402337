/*
 * Checks the gradient of a strided slice: the kernel must spread the gradient over a zeroed output
 * of the original sizes. The host reference maps each gradient coordinate k along the sliced
 * dimension to start + k * step and leaves the others alone. The number of slice positions comes
 * from the gradient's shape, so the option's end stays at 0 throughout. Mismatched types, shapes,
 * windows and ranks must throw.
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

class SliceBackwardKernelTest : public KernelTest {};

SliceBackwardOption MakeOption(std::vector<int64_t> sizes, int dim, int start, int step) {
  SliceBackwardOption option;
  option.input_sizes_ = sizes;
  option.dim_ = dim;
  option.start_ = start;
  option.end_ = 0;  // the gradient's extent rules
  option.step_ = step;
  return option;
}

// Zeros with the gradient at start + k * step along `dim`; the element after the tensor keeps
// its bytes.
TEST_F(SliceBackwardKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> sizes;
    int dim;
    int start;
    int step;
  };
  const std::vector<Case> cases = {
      {T::kFloat, {4, 6}, 1, 1, 2},   {T::kFloat, {5, 6}, 0, 2, 1},
      {T::kHalf, {9}, 0, 1, 2},       {T::kInt64, {3}, 0, 0, 1},
      {T::kBool, {2, 3, 7}, 2, 3, 1}, {T::kInt32, {2, 3, 2, 4, 5}, 3, 1, 2},
      {T::kInt16, {4, 5}, 0, 4, 1},
  };
  // Gradient extents along `dim`, matched to `cases` by position, so both lists must grow
  // together. Each window has to satisfy start + (length - 1) * step < extent, or the reference
  // would index outside the output. The last entry is an empty window starting at the extent
  // itself, which leaves only zeros.
  const std::vector<long> lengths = {3, 2, 4, 3, 4, 2, 0};
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    std::vector<long> grad_dims = c.sizes;
    grad_dims[c.dim] = lengths[k];
    const std::vector<double> grad = MovementValues(c.type, Numel(grad_dims));
    Buffer g = UploadAs(c.type, grad.empty() ? std::vector<double>{1} : grad);
    Buffer y = Scratch(c.type, Numel(c.sizes) + 1);
    std::vector<double> expected(Numel(c.sizes), 0);
    for (size_t i = 0; i < grad.size(); ++i) {
      std::vector<long> coord = Coordinates(grad_dims, i);
      // For the first case, start 1, step 2 and length 3 put the gradient in columns 1, 3 and 5 of
      // 6.
      coord[c.dim] = c.start + coord[c.dim] * c.step;
      expected[FlatIndex(c.sizes, coord)] = grad[i];
    }
    expected.push_back(ScratchValue(c.type));
    // The sizes are passed as an iterator range because long and int64_t may be different types,
    // and vectors of them do not convert.
    queue().Submit<SliceBackward>(
        MakeOption({c.sizes.begin(), c.sizes.end()}, c.dim, c.start, c.step),
        TensorOption(Shape(grad_dims), c.type), g, TensorOption(Shape(c.sizes), c.type), y);
    EXPECT_EQ(DownloadAs(c.type, y, expected.size()), expected)
        << MakeMessage(c.type, " ", c.sizes, " dim ", c.dim);
  }
}

TEST_F(SliceBackwardKernelTest, RefusesGradientsOutsideTheOutput) {
  const DataType f = DataType::kFloat;
  Buffer g = Scratch(f, 20);
  Buffer y = Scratch(f, 20);
  auto backward = [&](std::vector<long> grad, std::vector<long> out,
                      DataType out_type = DataType::kFloat) {
    queue().Submit<SliceBackward>(MakeOption({4, 5}, 1, 1, 1), TensorOption(Shape(grad), f), g,
                                  TensorOption(Shape(out), out_type), y);
  };
  ExpectThrowWith<std::runtime_error>([&] { backward({4, 2}, {4, 5}, DataType::kInt32); },
                                      "slice_backward x and y tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>(
      [&] { backward({4, 2}, {5, 4}); },
      "slice_backward y of shape [5, 4] must have the input sizes [4, 5]!");
  // Dimension 0 is not sliced, so its window has start 0 and step 1; 5 elements overrun the extent
  // 4, while the window in dimension 1 fits.
  ExpectThrowWith<std::runtime_error>(
      [&] { backward({5, 2}, {4, 5}); },
      "slice_backward window of dimension 0 (start 0, step 1, 5 elements) lies outside y extent "
      "4!");
  // The trailing 1 leaves the element count at 8, so only the number of dimensions is wrong.
  ExpectThrowWith<std::runtime_error>(
      [&] { backward({4, 2, 1}, {4, 5}); },
      "slice_backward src of shape [4, 2, 1] and y of shape [4, 5] must have the same dimension "
      "number!");
}

}  // namespace
}  // namespace mira::testing
