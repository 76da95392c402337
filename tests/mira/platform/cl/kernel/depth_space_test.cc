/*
 * Tests the depth-to-space and space-to-depth kernels against a host reference and against each
 * other. The main test sends values through depth-to-space, compares the result with the
 * reference, then feeds that device result to space-to-depth, which must restore the input. Both
 * directions need the same block and mode for this to hold. The other tests cover type conversion,
 * inputs without elements, and operands that must be refused.
 */
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

class DepthSpaceKernelTest : public KernelTest {};

// Depth-to-space as a reshape and a transpose: the input [B, C, H, W] read as
// [B, b0, b1, C', H, W] (DCR) or [B, C', b0, b1, H, W] (CRD), so that output element
// (c, h * b0 + i, w * b1 + j) comes from channel (i * b1 + j) * C' + c or c * b0 * b1 + i * b1 + j.
std::vector<double> DepthToSpaceReference(const std::vector<long>& in_dims,
                                          const std::vector<double>& in, long b0, long b1,
                                          int mode) {
  // Channel, height and width are counted from the end, so any number of leading axes, even none,
  // folds into one batch count below. {2, 3, 18, 1, 7} gives 6 batches. No extent may be 0, as
  // their product is a divisor.
  const size_t r = in_dims.size();
  const long c_in = in_dims[r - 3], h = in_dims[r - 2], w = in_dims[r - 1];
  const long c_out = c_in / (b0 * b1);
  const long batch = static_cast<long>(in.size()) / (c_in * h * w);
  std::vector<double> out(in.size());
  for (long n = 0; n < batch; ++n) {
    for (long c = 0; c < c_out; ++c) {
      for (long y = 0; y < h * b0; ++y) {
        for (long x = 0; x < w * b1; ++x) {
          const long i = y % b0, j = x % b1;
          // With 2x2 blocks and 8 channels, c_out is 2. For c = 1, i = 1, j = 0, mode 0 reads
          // channel (1 * 2 + 0) * 2 + 1 = 5 and mode 1 reads 1 * 4 + 2 = 6.
          const long from_c = mode == 0 ? (i * b1 + j) * c_out + c : c * b0 * b1 + i * b1 + j;
          // For input {1, 8, 2, 3}, 2x2 blocks and mode 0, output (1, 3, 4) is entry (4 + 3) * 6 +
          // 4 = 46. It comes from channel 5, row 1, column 2, which is entry (5 * 2 + 1) * 3 + 2 =
          // 35.
          out[((n * c_out + c) * h * b0 + y) * w * b1 + x] =
              in[((n * c_in + from_c) * h + y / b0) * w + x / b1];
        }
      }
    }
  }
  return out;
}

struct DepthSpaceCase {
  DataType type;
  // The channel extent, third from the end, must be a multiple of b0 * b1.
  std::vector<long> dims;  // the depth-to-space input
  long b0, b1;
};

// A 3-D input (one batch), folded batches (5-D), rectangular blocks, odd extents, more work
// items than one work-group, and every element type width.
const std::vector<DepthSpaceCase>& Cases() {
  using T = DataType;
  static const std::vector<DepthSpaceCase> cases = {
      {T::kFloat, {1, 8, 2, 3}, 2, 2},      {T::kFloat, {12, 3, 5}, 2, 3},
      {T::kHalf, {2, 3, 18, 1, 7}, 3, 2},   {T::kInt64, {3, 4, 5, 7}, 1, 4},
      {T::kInt8, {2, 9, 33, 17}, 3, 3},     {T::kDouble, {1, 1, 1, 1}, 1, 1},
      {T::kUInt16, {1, 16, 40, 30}, 4, 4},
  };
  return cases;
}

TEST_F(DepthSpaceKernelTest, DepthToSpaceMatchesReferenceAndSpaceToDepthUndoesIt) {
  for (const DepthSpaceCase& c : Cases()) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE(MakeMessage(c.type, " ", c.dims, " block ", c.b0, "x", c.b1, " mode ", mode));
      const size_t count = Numel(c.dims);
      const std::vector<double> values = MovementValues(c.type, count);
      std::vector<long> space = c.dims;
      const size_t r = space.size();
      // The element count does not change: {12, 3, 5} with a 2x3 block becomes {2, 6, 15}, 180
      // values both ways. This is why one count sizes all three buffers.
      space[r - 3] /= c.b0 * c.b1;
      space[r - 2] *= c.b0;
      space[r - 1] *= c.b1;
      Buffer x = UploadAs(c.type, values);
      // The extra entry lies outside the bound shape and must keep its scratch value; the expected
      // vectors below end with that value.
      Buffer y = Scratch(c.type, count + 1);
      Buffer z = Scratch(c.type, count + 1);
      DepthToSpaceOption to_space;
      to_space.block_ = {static_cast<uint64_t>(c.b0), static_cast<uint64_t>(c.b1)};
      to_space.mode_ = mode;
      queue().Submit<DepthToSpace>(to_space, TensorOption(Shape(c.dims), c.type), x,
                                   TensorOption(Shape(space), c.type), y);
      SpaceToDepthOption to_depth;
      to_depth.block_ = to_space.block_;
      // The inverse needs the same mode, since the two modes assign block cells to different
      // channels.
      to_depth.mode_ = mode;
      queue().Submit<SpaceToDepth>(to_depth, TensorOption(Shape(space), c.type), y,
                                   TensorOption(Shape(c.dims), c.type), z);
      std::vector<double> want = DepthToSpaceReference(c.dims, values, c.b0, c.b1, mode);
      want.push_back(ScratchValue(c.type));
      // Exact equality is right here: values are moved without arithmetic, and MovementValues
      // yields only what the type can hold.
      EXPECT_EQ(DownloadAs(c.type, y, count + 1), want);
      std::vector<double> back = values;
      back.push_back(ScratchValue(c.type));
      EXPECT_EQ(DownloadAs(c.type, z, count + 1), back);
    }
  }
}

TEST_F(DepthSpaceKernelTest, ConvertsBetweenElementTypes) {
  const std::vector<long> dims = {2, 8, 3, 5};
  // These floats end in .5, such as -39.5, so the conversion to int32 has a fraction to deal with.
  const std::vector<double> values = MovementValues(DataType::kFloat, Numel(dims));
  Buffer x = UploadAs(DataType::kFloat, values);
  Buffer y = Scratch(DataType::kInt32, values.size());
  DepthToSpaceOption option;
  option.block_ = {2, 2};
  queue().Submit<DepthToSpace>(option, TensorOption(Shape(dims), DataType::kFloat), x,
                               TensorOption(Shape({2, 2, 6, 10}), DataType::kInt32), y);
  std::vector<double> want = DepthToSpaceReference(dims, values, 2, 2, 0);
  // The reference moves the values first and casts them afterwards; each cast depends on its own
  // value alone, so the order does not matter.
  for (double& v : want) v = CastTo(DataType::kInt32, v);
  EXPECT_EQ(DownloadAs(DataType::kInt32, y, values.size()), want);
}

TEST_F(DepthSpaceKernelTest, ZeroElementsWriteNothing) {
  const DataType f = DataType::kFloat;
  // A single entry bound as the output of both calls, so a write by either one would show at the
  // end.
  Buffer y = Scratch(f, 1);
  DepthToSpaceOption to_space;
  to_space.block_ = {2, 2};
  queue().Submit<DepthToSpace>(to_space, TensorOption(Shape({0, 8, 2, 3}), f), Buffer(),
                               TensorOption(Shape({0, 2, 4, 6}), f), y);
  SpaceToDepthOption to_depth;
  to_depth.block_ = {2, 2};
  queue().Submit<SpaceToDepth>(to_depth, TensorOption(Shape({2, 0, 4}), f), Buffer(),
                               TensorOption(Shape({8, 0, 2}), f), y);
  EXPECT_EQ(DownloadAs(f, y, 1), std::vector<double>{ScratchValue(f)});
}

TEST_F(DepthSpaceKernelTest, RefusesWhatWouldLeaveTheOperands) {
  const DataType f = DataType::kFloat;
  // 64 floats, 256 bytes, which is enough for the small shapes below.
  Buffer x = Scratch(f, 64);
  Buffer y = Scratch(f, 64);
  auto to_space = [&](std::array<uint64_t, 2> block, int mode, std::vector<long> in,
                      std::vector<long> out) {
    DepthToSpaceOption option;
    option.block_ = block;
    option.mode_ = mode;
    queue().Submit<DepthToSpace>(option, TensorOption(Shape(in), f), x, TensorOption(Shape(out), f),
                                 y);
  };
  auto to_depth = [&](std::array<uint64_t, 2> block, int mode, std::vector<long> in,
                      std::vector<long> out) {
    SpaceToDepthOption option;
    option.block_ = block;
    option.mode_ = mode;
    queue().Submit<SpaceToDepth>(option, TensorOption(Shape(in), f), x, TensorOption(Shape(out), f),
                                 y);
  };
  // 12 channels leave 4 over when divided by 8. The output given is what truncating division would
  // produce, so the shape comparison alone would accept it.
  ExpectThrowWith<std::runtime_error>([&] { to_space({2, 4}, 0, {12, 1, 1}, {1, 2, 4}); },
                                      "input c % (block[0] * block[1]) must be zero!");
  // Height 5 and width 3 are both odd, so the message also fixes that height is tested first. The
  // next call has an even height to reach the width test.
  ExpectThrowWith<std::runtime_error>([&] { to_depth({2, 2}, 0, {1, 5, 3}, {4, 2, 1}); },
                                      "input h % block[0] must be zero!");
  ExpectThrowWith<std::runtime_error>([&] { to_depth({2, 2}, 0, {1, 4, 3}, {4, 2, 1}); },
                                      "input w % block[1] must be zero!");
  ExpectThrowWith<std::invalid_argument>([&] { to_space({2, 2}, 2, {4, 2, 2}, {1, 4, 4}); },
                                         "Unsupport mode type: 2");
  ExpectThrowWith<std::invalid_argument>([&] { to_depth({2, 2}, 2, {1, 4, 4}, {4, 2, 2}); },
                                         "Unsupport mode type: 2");
  // A zero block size has to be caught before it is used as a divisor.
  ExpectThrowWith<std::runtime_error>([&] { to_space({0, 2}, 0, {4, 2, 2}, {1, 4, 4}); },
                                      "DepthToSpace block sizes must be positive, got [0, 2]");
  ExpectThrowWith<std::runtime_error>(
      [&] { to_space({2, 2}, 0, {4, 2}, {1, 4}); },
      "DepthToSpace input must have at least 3 dimensions, got [4, 2]");
  // An output larger than the block arithmetic gives would be written past the input's reach.
  ExpectThrowWith<std::runtime_error>(
      [&] { to_space({2, 2}, 0, {4, 2, 2}, {1, 4, 8}); },
      "DepthToSpace output of shape [1, 4, 8] does not match the input [4, 2, 2] and block "
      "[2, 2]: expected [1, 4, 4]");
  // The element counts agree at 32, but the batch axes differ, so comparing totals would not be
  // enough.
  ExpectThrowWith<std::runtime_error>(
      [&] { to_depth({2, 2}, 0, {2, 1, 4, 4}, {1, 4, 2, 2}); },
      "SpaceToDepth output of shape [1, 4, 2, 2] does not match the input [2, 1, 4, 4] and block "
      "[2, 2]: expected [2, 4, 2, 2]");
  // The shapes fit each other here, and 8 * 4 * 4 floats need 512 bytes, so just the buffer size
  // is left to refuse.
  ExpectThrowWith<std::runtime_error>(
      [&] { to_space({2, 2}, 0, {8, 4, 4}, {2, 8, 8}); },
      "Tensor DepthToSpace/x tensor size greater than buffer size: 512 vs 256");
}

}  // namespace
}  // namespace mira::testing
