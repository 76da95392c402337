/*
 * Checks the tile kernel, which fills an output by repeating the input along each dimension and
 * converts the element type on the way. The main test works out each expected element on the host
 * by wrapping output coordinates into the input shape, and it also watches one element past the
 * end of the output. The second test expects an error for shapes, buffer sizes and types the
 * kernel can't handle.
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

class TileKernelTest : public KernelTest {};

// Repetitions per dimension, rank growth, folded batches (dimensions beyond the third), extents
// that are not multiples, and conversions (truncation to integers, non-zero to bool).
TEST_F(TileKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T in_type;
    T out_type;
    std::vector<long> in;
    std::vector<long> out;
  };
  // The last case has an empty output, so its expected data is just the untouched element behind
  // it.
  const std::vector<Case> cases = {
      {T::kFloat, T::kFloat, {2, 3}, {4, 9}},
      {T::kHalf, T::kHalf, {3}, {2, 6}},
      {T::kInt64, T::kInt64, {2, 1, 3}, {2, 2, 4, 6}},
      {T::kFloat, T::kInt32, {2, 2}, {4, 4}},
      {T::kInt8, T::kBool, {3, 2}, {3, 2}},
      {T::kBool, T::kBool, {2, 3}, {2, 5, 7}},
      {T::kInt16, T::kInt16, {2, 1, 2, 3}, {3, 2, 3, 4, 5}},
      {T::kDouble, T::kHalf, {}, {}},
      {T::kUInt8, T::kUInt8, {4, 5}, {0, 5}},
  };
  for (const Case& c : cases) {
    const std::vector<double> values = MovementValues(c.in_type, Numel(c.in));
    Buffer x = UploadAs(c.in_type, values);
    const size_t count = Numel(c.out);
    // The extra element keeps its scratch value unless the kernel writes past the end of the
    // output.
    Buffer y = Scratch(c.out_type, count + 1);
    queue().Submit<Tile>(TensorOption(Shape(c.in), c.in_type), x,
                         TensorOption(Shape(c.out), c.out_type), y);
    // Aligns the shapes at their last dimension by putting ones in front: {2, 1, 3} against four
    // output dimensions becomes {1, 2, 1, 3}. The min keeps the unsigned subtraction from
    // wrapping.
    std::vector<long> padded(c.out.size() - std::min(c.out.size(), c.in.size()), 1);
    padded.insert(padded.end(), c.in.begin(), c.in.end());
    std::vector<double> expected;
    for (size_t i = 0; i < count; ++i) {
      std::vector<long> coord = Coordinates(c.out, i);
      // Wraps each coordinate into the input: for {2, 3} tiled to {4, 9}, output (3, 7) reads
      // input (1, 1), which is element 4.
      for (size_t d = 0; d < coord.size(); ++d) coord[d] %= padded[d];
      const double v = values[FlatIndex(padded, coord)];
      // Bool asks whether the value is non-zero, so 2 is stored as 1.
      expected.push_back(c.out_type == T::kBool ? (v != 0) : CastTo(c.out_type, v));
    }
    expected.push_back(ScratchValue(c.out_type));
    EXPECT_EQ(DownloadAs(c.out_type, y, expected.size()), expected)
        << MakeMessage(c.in_type, " ", c.in, " -> ", c.out_type, " ", c.out);
  }
}

TEST_F(TileKernelTest, RefusesShapesItCannotFill) {
  const DataType f = DataType::kFloat;
  // Twelve floats are 48 bytes, enough for the shapes below except {4, 6}, which needs 24 * 4 = 96
  // bytes.
  Buffer x = Scratch(f, 12);
  Buffer y = Scratch(f, 12);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Tile>(TensorOption(Shape({2, 2, 3}), f), x, TensorOption(Shape({2, 6}), f),
                             y);
      },
      "tile x of shape [2, 2, 3] has more dimensions than y of shape [2, 6]!");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // An empty input has nothing to repeat, so it can't fill six elements. An empty output, as
        // in the test above, is accepted.
        queue().Submit<Tile>(TensorOption(Shape({0, 3}), f), x, TensorOption(Shape({2, 3}), f), y);
      },
      "tile x of shape [0, 3] is empty but y of shape [2, 3] is not!");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Tile>(TensorOption(Shape({2, 3}), f), x, TensorOption(Shape({4, 6}), f), y);
      },
      "Tensor tile/y tensor size greater than buffer size: 96 vs 48");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Tile>(TensorOption(Shape({2, 3}), f), x,
                             TensorOption(Shape({2, 3}), DataType::kBFloat), y);
      },
      "Tensor tile/y has data type DataType::kBFloat, which this device lacks");
}

}  // namespace
}  // namespace mira::testing
