/*
 * Checks the kernel that copies an input and overwrites one slice of it with a second tensor. The
 * reference does the same on the host: it starts from the input values and replaces those at the
 * chosen index along the axis. Negative axes and indices go to the kernel unchanged and are
 * normalized only for the reference, so the kernel's own handling of them is covered. Calls with
 * unfit indices, shapes, types or axes must throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

class SelectScatterKernelTest : public KernelTest {};

SelectScatterOption MakeOption(int axis, int index) {
  SelectScatterOption option;
  option.axis_ = axis;
  option.index_ = index;
  return option;
}

// The last-axis layout, the 3-D layout with vector widths 4 (with and without leftover), 3, 2
// and 1, one and several outer slices, negative axes and indices, types of every width, and
// inner rows and last axes of every tail length.
TEST_F(SelectScatterKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> dims;
    int axis;
    int index;
  };
  std::vector<Case> cases = {
      {T::kFloat, {3, 4}, 0, 1},       {T::kFloat, {3, 4}, -1, -1},  {T::kHalf, {2, 3, 6}, 1, 2},
      {T::kInt64, {2, 4, 3}, 1, 0},    {T::kBool, {3, 2, 2}, 0, -3}, {T::kInt8, {5, 1}, 0, 4},
      {T::kInt16, {2, 3, 2, 5}, 2, 1}, {T::kDouble, {7}, 0, 6},      {T::kUInt8, {0, 3}, 1, 2},
  };
  // Each tail length is used twice: as the row behind a middle axis, and as the extent of the
  // scattered last axis, where index -1 means length - 1.
  for (long length : TailLengths()) {
    cases.push_back({T::kFloat, {2, 3, length}, 1, 2});
    cases.push_back({T::kInt8, {2, length}, 1, -1});
  }
  for (const Case& c : cases) {
    const int axis = c.axis < 0 ? c.axis + static_cast<int>(c.dims.size()) : c.axis;
    // The index counts from the end of its own axis, so `axis` must be normalized first: dims {3,
    // 2, 2} with axis 0 and index -3 give 0.
    const int index = c.index < 0 ? c.index + static_cast<int>(c.dims[axis]) : c.index;
    std::vector<long> src_dims = c.dims;
    src_dims.erase(src_dims.begin() + axis);
    const std::vector<double> input = MovementValues(c.type, Numel(c.dims));
    // Five extra values are generated and the first five dropped, so src does not simply repeat
    // the start of the input and a slice left unwritten can show up.
    std::vector<double> src = MovementValues(c.type, Numel(src_dims) + 5);
    src.erase(src.begin(), src.begin() + 5);
    // With dims {0, 3} both tensors are empty; a single dummy element is uploaded for each, and
    // the expected result is the trailing scratch element alone.
    Buffer x = UploadAs(c.type, input.empty() ? std::vector<double>{0} : input);
    Buffer s = UploadAs(c.type, src.empty() ? std::vector<double>{0} : src);
    Buffer y = Scratch(c.type, Numel(c.dims) + 1);
    queue().Submit<SelectScatter>(MakeOption(c.axis, c.index), TensorOption(Shape(c.dims), c.type),
                                  x, TensorOption(Shape(src_dims), c.type), s,
                                  TensorOption(Shape(c.dims), c.type), y);
    std::vector<double> expected = input;
    for (size_t i = 0; i < src.size(); ++i) {
      std::vector<long> coord = Coordinates(src_dims, i);
      coord.insert(coord.begin() + axis, index);
      expected[FlatIndex(c.dims, coord)] = src[i];
    }
    expected.push_back(ScratchValue(c.type));
    EXPECT_EQ(DownloadAs(c.type, y, expected.size()), expected)
        << MakeMessage(c.type, " ", c.dims, " axis ", c.axis, " index ", c.index);
  }
}

TEST_F(SelectScatterKernelTest, RefusesWhatDoesNotFit) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 12);
  Buffer s = Scratch(f, 12);
  Buffer y = Scratch(f, 12);
  auto scatter = [&](int axis, int index, std::vector<long> src,
                     DataType out_type = DataType::kFloat, DataType src_type = DataType::kFloat) {
    queue().Submit<SelectScatter>(MakeOption(axis, index), TensorOption(Shape({3, 4}), f), x,
                                  TensorOption(Shape(src), src_type), s,
                                  TensorOption(Shape({3, 4}), out_type), y);
  };
  // Axis 0 has extent 3, so valid indices run from -3 to 2; 3 and -4 are the nearest values
  // outside.
  ExpectThrowWith<std::runtime_error>([&] { scatter(0, 3, {4}); },
                                      "index out of range for input tensor.");
  ExpectThrowWith<std::runtime_error>([&] { scatter(0, -4, {4}); },
                                      "index out of range for input tensor.");
  // Shape {1, 4} has the right 4 elements but keeps the selected axis, which the slice shape {4}
  // does not.
  ExpectThrowWith<std::runtime_error>([&] { scatter(0, 1, {1, 4}); },
                                      "expected src to have a size equal to the slice of input.");
  ExpectThrowWith<std::runtime_error>([&] { scatter(0, 1, {4}, DataType::kInt32); },
                                      "selectscatter x and y tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>([&] { scatter(0, 1, {4}, f, DataType::kHalf); },
                                      "selectscatter src and y tensor data type must be the same!");
  // A bad axis is reported as std::out_of_range, unlike the other refusals, which are
  // std::runtime_error.
  ExpectThrowWith<std::out_of_range>([&] { scatter(2, 0, {3}); },
                                     "index 2 out of range, the max dimension is 2");
}

}  // namespace
}  // namespace mira::testing
