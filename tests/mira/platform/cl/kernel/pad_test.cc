/*
 * Compares the pad kernel with a slow coordinate-by-coordinate reference and checks the messages
 * it raises for bad requests. Each table case derives the output shape from the padding, submits
 * the kernel, then rebuilds every expected element by mapping its output coordinate back through
 * SourceOf to an input element or the fill value. Results are compared exactly, since padding only
 * copies elements. The refusal test needs no reference, only the exception type and text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/nn/nn.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

using Mode = PadOption::Mode;

// The input coordinate that padded coordinate `c` reads along an axis of extent `s`, or -1 for
// a constant-padded position.
long SourceOf(Mode mode, long c, long s) {
  switch (mode) {
    case PadOption::kConstant:
      return c >= 0 && c < s ? c : -1;
    case PadOption::kReflect:
      // Reflection mirrors about the edge element without repeating it: with extent 3, c = -2
      // reads 2 and c = 4 reads 2 * 3 - 2 - 4 = 0. Only one mirror per side is applied, so a pad
      // must stay below the extent.
      c = c < 0 ? -c : c;
      return c >= s ? 2 * s - 2 - c : c;
    case PadOption::kReplicate:
      // Clamping also covers a crop past the whole extent: padding {-7, 3} on extent 5 leaves one
      // output element, whose coordinate 7 reads element 4.
      return std::clamp(c, 0L, s - 1);
    default:
      // Adding s first keeps the remainder non-negative, because % takes the sign of its left
      // operand. With extent 3, -3 reads 0 and 5 reads 2; below -s the result would turn negative.
      return (c + s) % s;
  }
}

class PadKernelTest : public KernelTest {};

// Every mode at the ranks and pad counts it takes, negative (cropping) constant, replicate and
// reflect pads (one crop past the whole extent), folded batches, and an empty padding list.
TEST_F(PadKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    Mode mode;
    T type;
    std::vector<long> in;
    std::vector<int32_t> padding;
  };
  const std::vector<Case> cases = {
      {PadOption::kConstant, T::kFloat, {2, 3}, {1, 1}},
      {PadOption::kConstant, T::kInt32, {4}, {2, 0}},
      {PadOption::kConstant, T::kFloat, {4}, {-1, 0}},
      {PadOption::kConstant, T::kHalf, {2, 1, 3, 3}, {1, 1, 1, 1}},
      {PadOption::kConstant, T::kInt64, {2, 3, 1, 2, 2, 3}, {0, 1, 1, 0, 0, 0, 1, 1}},
      {PadOption::kConstant, T::kBool, {3, 2, 2, 2}, {0, 0, 0, 0, 0, 0, -1, 0}},
      {PadOption::kConstant, T::kDouble, {2, 3}, {}},
      {PadOption::kReplicate, T::kFloat, {3, 4}, {1, 2}},
      {PadOption::kReplicate, T::kHalf, {2, 3, 4}, {1, 2, 2, 1}},
      {PadOption::kReplicate, T::kInt64, {2, 2, 2, 3, 4}, {1, 0, 0, 2, 1, 1}},
      {PadOption::kReplicate, T::kFloat, {3, 5}, {-1, 2}},
      {PadOption::kReplicate, T::kFloat, {2, 5}, {-7, 3}},
      {PadOption::kReplicate, T::kHalf, {2, 3, 4}, {2, -3, -1, 1}},
      {PadOption::kReplicate, T::kInt32, {2, 2, 3, 4, 5}, {-2, 1, 1, -1, -1, 0}},
      // The depth cropped to one plane from the front: the plane kept is the last.
      {PadOption::kReplicate, T::kFloat, {1, 1, 2, 3, 4}, {0, 0, 0, 0, -1, 0}},
      {PadOption::kReplicate, T::kFloat, {1, 5, 3, 4}, {1, 0, 0, 0, -4, 0}},
      {PadOption::kReflect, T::kFloat, {1, 3}, {2, 2}},
      {PadOption::kReflect, T::kFloat, {2, 5}, {-2, 3}},
      {PadOption::kReflect, T::kDouble, {2, 3, 5}, {-4, 2, 1, -2}},
      {PadOption::kReflect, T::kInt8, {2, 3, 4}, {3, 1, 2, 0}},
      {PadOption::kCircular, T::kFloat, {1, 3}, {3, 3}},
      {PadOption::kCircular, T::kInt32, {2, 2, 3, 4}, {1, 2, 0, 3, 1, 1}},
  };
  const float fill = 7;
  for (const Case& c : cases) {
    // Padding pairs run from the last dimension backwards, so {2, 3, 4} padded by {1, 2, 2, 1}
    // becomes {2, 6, 7}. A negative entry shrinks the extent.
    std::vector<long> out = c.in;
    for (size_t i = 0; i < c.padding.size() / 2; ++i) {
      out[out.size() - 1 - i] += c.padding[2 * i] + c.padding[2 * i + 1];
    }
    const std::vector<double> values = MovementValues(c.type, Numel(c.in));
    Buffer x = UploadAs(c.type, values);
    // The extra element is expected to keep its scratch value, which exposes a write past the end
    // of the output.
    Buffer y = Scratch(c.type, Numel(out) + 1);
    const std::optional<float> value =
        c.mode == PadOption::kConstant ? std::optional<float>(fill) : std::nullopt;
    queue().Submit<Pad>(PadOption(c.padding, c.mode, value), TensorOption(Shape(c.in), c.type), x,
                        TensorOption(Shape(out), c.type), y);
    std::vector<double> expected;
    for (size_t i = 0; i < Numel(out); ++i) {
      std::vector<long> coord = Coordinates(out, i);
      bool inside = true;
      for (size_t j = 0; j < c.padding.size() / 2; ++j) {
        const size_t d = out.size() - 1 - j;
        // Subtracting the leading pad turns an output coordinate into an input one; a negative pad
        // therefore moves the read forward. A single axis in constant padding is enough to make
        // the whole element fill, and FlatIndex is then not evaluated, so the -1 never becomes an
        // index.
        coord[d] = SourceOf(c.mode, coord[d] - c.padding[2 * j], c.in[d]);
        inside = inside && coord[d] >= 0;
      }
      expected.push_back(inside ? values[FlatIndex(c.in, coord)] : CastTo(c.type, fill));
    }
    expected.push_back(ScratchValue(c.type));
    EXPECT_EQ(DownloadAs(c.type, y, expected.size()), expected)
        << MakeMessage(static_cast<int>(c.mode), " ", c.type, " ", c.in, " pad ", c.padding);
  }
}

TEST_F(PadKernelTest, RefusesBadPaddings) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 64);
  Buffer y = Scratch(f, 64);
  // The defaults describe a float output without a fill value, so constant cases that test
  // something else must pass 0.f explicitly.
  auto pad = [&](Mode mode, std::vector<long> in, std::vector<int32_t> padding,
                 std::vector<long> out, std::optional<float> value = std::nullopt,
                 DataType out_type = DataType::kFloat) {
    queue().Submit<Pad>(PadOption(padding, mode, value), TensorOption(Shape(in), f), x,
                        TensorOption(Shape(out), out_type), y);
  };
  ExpectThrowWith<std::runtime_error>(
      [&] { pad(PadOption::kConstant, {3}, {1, 1}, {5}, 0.f, DataType::kInt32); },
      "pad x and y tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>([&] { pad(PadOption::kConstant, {3}, {1, 1}, {5}); },
                                      "miss to take in constant value!");
  ExpectThrowWith<std::runtime_error>(
      [&] { pad(PadOption::kReplicate, {3, 4}, {1, 1, 1, 1}, {5, 6}); },
      "Only 2D, 3D, 4D, 5D padding with non-constant padding are supported for now!");
  // A pad of 3 on extent 3 would mirror coordinate -3 to 3, one past the last element.
  ExpectThrowWith<std::runtime_error>(
      [&] { pad(PadOption::kReflect, {1, 3}, {3, 0}, {1, 6}); },
      "Padding size should be less than the corresponding input dimension!");
  ExpectThrowWith<std::runtime_error>([&] { pad(PadOption::kCircular, {1, 3}, {4, 0}, {1, 7}); },
                                      "Padding size causes wrapping around more than once!");
  ExpectThrowWith<std::runtime_error>(
      [&] { pad(PadOption::kCircular, {1, 3}, {-1, 1}, {1, 3}); },
      "pad [-1, 1] has a negative entry, which circular padding does not take!");
  // The padded width should be 4 + 1 + 2 = 7, not 6.
  ExpectThrowWith<std::runtime_error>([&] { pad(PadOption::kReplicate, {3, 4}, {1, 2}, {3, 6}); },
                                      "pad y shape [3, 6] is not x shape [3, 4] padded by [1, 2]!");
  ExpectThrowWith<std::runtime_error>(
      [&] { pad(PadOption::kConstant, {3}, {1, 1, 1, 1}, {5}, 0.f); },
      "pad [1, 1, 1, 1] must hold one (before, after) pair per padded dimension of x of shape "
      "[3]!");
}

}  // namespace
}  // namespace mira::testing
