/*
 * Runs the BroadcastTo kernel on a device queue and holds its output against a reference worked
 * out on the host. For each accepted case, generated values go up to the device, the kernel is
 * submitted, and the download is compared with the same values picked through BroadcastIndex. The
 * other tests submit shapes, types or buffers that do not go together and check the exact message
 * of the exception thrown.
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

class BroadcastToKernelTest : public KernelTest {};

// Equal shapes (one flat copy), rows repeated, single elements widened, folded batches, a
// scalar of no dimensions, and an empty output.
TEST_F(BroadcastToKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> in;
    std::vector<long> out;
  };
  const std::vector<Case> cases = {
      {T::kFloat, {2, 3, 4}, {2, 3, 4}},
      {T::kFloat, {3}, {2, 3}},
      {T::kInt32, {2, 1}, {2, 4}},
      {T::kHalf, {1}, {5}},
      {T::kInt64, {3, 1, 5}, {2, 3, 4, 5}},
      {T::kBool, {4, 1}, {1, 3, 4, 5}},
      {T::kDouble, {}, {3, 7}},
      {T::kInt8, {1, 1, 7}, {2, 3, 2, 7}},
      {T::kFloat, {3, 1}, {0, 3, 4}},
      // Rows of each leftover of four, a prime, and work-group sizes plus and minus one.
      {T::kFloat, {257}, {3, 257}},
      {T::kFloat, {1, 255}, {2, 255}},
      {T::kInt32, {4098}, {2, 4098}},
      {T::kFloat, {3, 1}, {3, 1031}},
  };
  for (const Case& c : cases) {
    const std::vector<double> values = MovementValues(c.type, Numel(c.in));
    Buffer x = UploadAs(c.type, values);
    // One element more than the output needs: it must still hold the scratch fill afterwards, so a
    // write past the end fails the comparison. For the output {0, 3, 4} it is the only element
    // compared.
    Buffer y = Scratch(c.type, Numel(c.out) + 1);
    queue().Submit<BroadcastTo>(TensorOption(Shape(c.in), c.type), x,
                                TensorOption(Shape(c.out), c.type), y);
    std::vector<double> expected;
    for (size_t i = 0; i < Numel(c.out); ++i) {
      // For {2, 1} -> {2, 4}, output element 5 is row 1, column 1, and reads input element 1.
      expected.push_back(values[BroadcastIndex(c.out, c.in, i)]);
    }
    expected.push_back(ScratchValue(c.type));
    EXPECT_EQ(DownloadAs(c.type, y, expected.size()), expected)
        << MakeMessage(c.type, " ", c.in, " -> ", c.out);
  }
}

TEST_F(BroadcastToKernelTest, RefusesWhatDoesNotBroadcast) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 6);
  Buffer y = Scratch(f, 12);
  auto broadcast = [&](std::vector<long> in, DataType out_type, std::vector<long> out) {
    queue().Submit<BroadcastTo>(TensorOption(Shape(in), f), x, TensorOption(Shape(out), out_type),
                                y);
  };
  ExpectThrowWith<std::runtime_error>([&] { broadcast({3}, DataType::kInt32, {2, 3}); },
                                      "broadcast_to x and y tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>(
      [&] { broadcast({2, 3}, f, {3}); },
      "broadcast_to x of shape [2, 3] has more dimensions than y of shape [3]");
  // Twelve floats fit `y` exactly, so the shapes alone cause this refusal: 3 is neither 1 nor 6.
  ExpectThrowWith<std::runtime_error>(
      [&] { broadcast({2, 3}, f, {2, 6}); },
      "BroadcastTo input 0 of shape [2, 3] does not broadcast to the output shape [2, 6]");
  // {3} does broadcast to {5, 3}, but 15 floats take 60 bytes and `y` holds 12 floats, 48 bytes.
  ExpectThrowWith<std::runtime_error>(
      [&] { broadcast({3}, f, {5, 3}); },
      "Tensor broadcast_to/y tensor size greater than buffer size: 60 vs 48");
}

// bfloat16 needs the vendor extension, which this device lacks: refused before any build.
TEST_F(BroadcastToKernelTest, RefusesBFloat16WithoutTheExtension) {
  // The refusal expected below exists only where the type is unsupported, so other devices skip.
  if (session_impl()->bf16_supported_) GTEST_SKIP() << "the device holds bfloat16";
  Buffer x = Scratch(DataType::kBFloat, 3);
  Buffer y = Scratch(DataType::kBFloat, 6);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<BroadcastTo>(TensorOption(Shape({3}), DataType::kBFloat), x,
                                    TensorOption(Shape({2, 3}), DataType::kBFloat), y);
      },
      "Tensor broadcast_to/y has data type DataType::kBFloat, which this device lacks");
}

}  // namespace
}  // namespace mira::testing
