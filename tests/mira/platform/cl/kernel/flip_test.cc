/*
 * Checks the Flip kernel against a reference worked out on the host. Values are uploaded, the
 * kernel runs on the test queue, and the download is compared with an array built by mirroring
 * coordinates. Further tests cover a tensor without elements and the exceptions for bad types,
 * shapes, dimensions and buffer sizes.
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

class FlipKernelTest : public KernelTest {};

// Reversed runs that merge (all, none, neighbours), runs that alternate (folded batch beyond the
// third dimension), unit extents between them, vector loads with a leftover, negative dims,
// duplicates, a tensor without dimensions, and rows of every tail length, kept and reversed.
TEST_F(FlipKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> dims;
    std::vector<int32_t> flip;
  };
  std::vector<Case> cases = {
      {T::kFloat, {2, 3}, {1}},
      {T::kFloat, {2, 3, 4}, {0}},
      {T::kHalf, {2, 3, 4}, {-3, -2, -1}},
      {T::kInt64, {2, 3, 4, 5}, {0, 2}},
      {T::kBool, {2, 3, 4, 5}, {1, 3}},
      {T::kInt8, {3, 2, 2, 3, 7}, {0, 2, 4}},
      {T::kFloat, {4, 1}, {1}},
      {T::kInt32, {1, 4}, {0}},
      {T::kHalf, {3, 1, 5}, {0, 2, 2}},
      {T::kUInt8, {5, 6}, {}},
      {T::kInt16, {2, 1, 3, 1, 6}, {1, 3, 4}},
      {T::kDouble, {}, {0}},
  };
  // Flipping dimension 0 moves whole rows and keeps their inner order, while flipping dimension 1
  // reverses inside the row.
  for (long length : TailLengths()) {
    cases.push_back({T::kFloat, {3, length}, {0}});
    cases.push_back({T::kInt16, {2, length}, {1}});
  }
  for (const Case& c : cases) {
    const size_t count = Numel(c.dims);
    const std::vector<double> values = MovementValues(c.type, count);
    Buffer x = UploadAs(c.type, values);
    Buffer y = Scratch(c.type, count + 1);
    FlipOption option;
    option.dims_ = c.flip;
    queue().Submit<Flip>(option, TensorOption(Shape(c.dims), c.type), x,
                         TensorOption(Shape(c.dims), c.type), y);
    // The extra last element is expected to keep its scratch value, so a write past count elements
    // fails the comparison.
    std::vector<double> expected(count + 1, ScratchValue(c.type));
    for (size_t i = 0; i < count; ++i) {
      std::vector<long> coord = Coordinates(c.dims, i);
      // The mirrored value comes from the original coordinate, not from coord, so a dimension
      // listed twice, as in {0, 2, 2}, is still reversed once. With dims {2, 3} and flip {1},
      // coordinate (0, 0) becomes (0, 2).
      for (int32_t d : c.flip) {
        if (c.dims.empty()) continue;
        // The unsigned sum wraps for a negative d, so -3 with three dimensions gives axis 0.
        const size_t axis = d < 0 ? d + c.dims.size() : d;
        coord[axis] = c.dims[axis] - 1 - Coordinates(c.dims, i)[axis];
      }
      expected[FlatIndex(c.dims, coord)] = values[i];
    }
    EXPECT_EQ(DownloadAs(c.type, y, count + 1), expected)
        << MakeMessage(c.type, " ", c.dims, " flip ", c.flip);
  }
}

TEST_F(FlipKernelTest, ZeroElementsWriteNothing) {
  const DataType f = DataType::kFloat;
  Buffer y = Scratch(f, 1);
  FlipOption option;
  option.dims_ = {1};
  // The input is a default-constructed Buffer, so the call has to succeed without any data behind
  // x.
  queue().Submit<Flip>(option, TensorOption(Shape({3, 0}), f), Buffer(),
                       TensorOption(Shape({3, 0}), f), y);
  EXPECT_EQ(DownloadAs(f, y, 1), std::vector<double>{ScratchValue(f)});
}

TEST_F(FlipKernelTest, RefusesWhatItCannotReverse) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 24);
  Buffer y = Scratch(f, 24);
  auto flip = [&](std::vector<int32_t> dims, std::vector<long> in, std::vector<long> out,
                  DataType out_type) {
    FlipOption option;
    option.dims_ = dims;
    queue().Submit<Flip>(option, TensorOption(Shape(in), f), x, TensorOption(Shape(out), out_type),
                         y);
  };
  ExpectThrowWith<std::runtime_error>([&] { flip({0}, {2, 3}, {2, 3}, DataType::kInt32); },
                                      "flip x and y tensor data type must be the same!");
  // Both shapes hold 6 elements, so comparing element counts alone would not catch this.
  ExpectThrowWith<std::runtime_error>([&] { flip({0}, {2, 3}, {3, 2}, f); },
                                      "flip x of shape [2, 3] and y of shape [3, 2] differ!");
  ExpectThrowWith<std::out_of_range>([&] { flip({2}, {2, 3}, {2, 3}, f); },
                                     "index 2 out of range, the max dimension is 2");
  ExpectThrowWith<std::out_of_range>([&] { flip({-3}, {2, 3}, {2, 3}, f); },
                                     "index -3 out of range, the max dimension is 2");
  // 30 floats need 120 bytes, while x was made for 24 floats, which is 96 bytes.
  ExpectThrowWith<std::runtime_error>([&] { flip({0}, {5, 6}, {5, 6}, f); },
                                      "Tensor flip/x tensor size greater than buffer size: 120 vs 96");
}

}  // namespace
}  // namespace mira::testing
