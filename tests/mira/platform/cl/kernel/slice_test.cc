/*
 * Checks a kernel that copies a strided window of x into y. The accepted cases upload known
 * values, submit a Slice and compare the download with a host result, which reads x at start +
 * coordinate * step for each output element. The refused cases submit windows, types or ranks that
 * do not fit and compare the exception's text. The window's size comes from y's shape in both.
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

class SliceKernelTest : public KernelTest {};

SliceOption MakeSlice(std::vector<int64_t> starts, std::vector<int64_t> steps) {
  SliceOption option;
  option.starts_ = starts;
  option.ends_ = std::vector<int64_t>(starts.size(), 0);  // the output's extents rule
  option.steps_ = steps;
  return option;
}

// Vector widths with and without leftovers, strided innermost reads, lists shorter than the
// rank, folded batches, types of every width, and windows of every tail length.
TEST_F(SliceKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> in;
    std::vector<long> out;
    std::vector<int64_t> starts;
    std::vector<int64_t> steps;
  };
  // In the kBool case, output [1, 1] reads x at [1 + 1 * 3, 1 + 1 * 4] = [4, 5], the last element
  // of a 5 by 6 input, so that window ends exactly on the border.
  std::vector<Case> cases = {
      {T::kFloat, {3, 9}, {2, 7}, {1, 1}, {1, 1}},
      {T::kFloat, {4, 5}, {4, 3}, {0, 2}, {1, 1}},
      {T::kHalf, {4, 9}, {2, 4}, {1, 1}, {2, 2}},
      {T::kInt64, {2, 3, 8}, {2, 3, 5}, {3}, {1}},
      {T::kBool, {5, 6}, {2, 2}, {1, 1}, {3, 4}},
      {T::kInt32, {3, 2, 4, 3, 6}, {2, 2, 2, 3, 5}, {1, 0, 1, 0, 1}, {1, 1, 2, 1, 1}},
      {T::kInt8, {10}, {1}, {9}, {1}},
      {T::kDouble, {6, 6}, {0, 3}, {0, 0}, {1, 1}},
  };
  for (long length : TailLengths()) {
    cases.push_back({T::kHalf, {2, 3, length + 1}, {2, 2, length}, {1, 1}, {1, 1}});
  }
  for (const Case& c : cases) {
    const std::vector<double> values = MovementValues(c.type, Numel(c.in));
    Buffer x = UploadAs(c.type, values);
    // One element more than y's shape needs. It must still hold the scratch value afterwards,
    // which shows that nothing was written past the end; for the empty output it is the only
    // element compared.
    Buffer y = Scratch(c.type, Numel(c.out) + 1);
    queue().Submit<Slice>(MakeSlice(c.starts, c.steps), TensorOption(Shape(c.in), c.type), x,
                          TensorOption(Shape(c.out), c.type), y);
    std::vector<double> expected;
    for (size_t i = 0; i < Numel(c.out); ++i) {
      std::vector<long> coord = Coordinates(c.out, i);
      for (size_t j = 0; j < c.starts.size(); ++j) {
        // Starts and steps belong to the trailing axes. With one start and three axes, d = 3 - 1 +
        // 0 = 2, so only the last coordinate moves and the leading ones pass through unchanged.
        const size_t d = c.out.size() - c.starts.size() + j;
        coord[d] = c.starts[j] + coord[d] * c.steps[j];
      }
      expected.push_back(values[FlatIndex(c.in, coord)]);
    }
    expected.push_back(ScratchValue(c.type));
    EXPECT_EQ(DownloadAs(c.type, y, expected.size()), expected)
        << MakeMessage(c.type, " ", c.in, " -> ", c.out);
  }
}

// A window's last index is start + (count - 1) * step and must stay below the extent: start 3 with
// 3 elements reaches 5 in an extent of 5, and step 2 with 3 elements reaches 4 in an extent of 4.
// Step 0 is refused although its reads would stay inside.
TEST_F(SliceKernelTest, RefusesWindowsOutsideTheInput) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 20);
  Buffer y = Scratch(f, 20);
  auto slice = [&](std::vector<long> out, std::vector<int64_t> starts, std::vector<int64_t> steps,
                   DataType out_type = DataType::kFloat) {
    queue().Submit<Slice>(MakeSlice(starts, steps), TensorOption(Shape({4, 5}), f), x,
                          TensorOption(Shape(out), out_type), y);
  };
  ExpectThrowWith<std::runtime_error>([&] { slice({2, 2}, {0, 0}, {1, 1}, DataType::kHalf); },
                                      "slice x and y tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>(
      [&] { slice({2, 3}, {0, 3}, {1, 1}); },
      "slice window of dimension 1 (start 3, step 1, 3 elements) lies outside x extent 5!");
  ExpectThrowWith<std::runtime_error>(
      [&] { slice({2, 3}, {0, 0}, {1, 0}); },
      "slice window of dimension 1 (start 0, step 0, 3 elements) lies outside x extent 5!");
  ExpectThrowWith<std::runtime_error>(
      [&] { slice({3, 2}, {-1, 0}, {1, 1}); },
      "slice window of dimension 0 (start -1, step 1, 3 elements) lies outside x extent 4!");
  ExpectThrowWith<std::runtime_error>(
      [&] { slice({3, 2}, {0, 0}, {2, 1}); },
      "slice window of dimension 0 (start 0, step 2, 3 elements) lies outside x extent 4!");
  ExpectThrowWith<std::runtime_error>(
      [&] { slice({4}, {0}, {1}); },
      "slice x of shape [4, 5] and y of shape [4] must have the same dimension number!");
}

}  // namespace
}  // namespace mira::testing
