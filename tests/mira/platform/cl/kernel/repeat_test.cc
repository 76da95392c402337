/*
 * Checks the Repeat kernel, which writes each slice of a tensor several times in a row along one
 * dimension, or along the flattened tensor when none is given. It is submitted in two forms: with
 * shapes alone, where one count follows from the extents, and with a list of counts plus their
 * running sums. Repeated builds the expected output on the host for both. Outputs are allocated
 * one element longer than their shape says, and this guard must keep its scratch value, which
 * exposes a write past the end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

class RepeatKernelTest : public KernelTest {};

// Output (with its guard element) of repeating slice k of `values` counts[k] times along `axis`
// of `dims` (flat when absent), into an output of `out_dims`.
std::vector<double> Repeated(DataType type, const std::vector<long>& dims,
                             const std::vector<double>& values, std::optional<int32_t> dim,
                             const std::vector<long>& counts, const std::vector<long>& out_dims) {
  std::vector<long> in = dims;
  std::vector<long> out = out_dims;
  size_t axis = 0;
  // Without a dimension both shapes collapse to one axis, so {2, 3} becomes {6} and each element
  // is a slice of its own.
  if (!dim) {
    in = {static_cast<long>(Numel(dims))};
    out = {static_cast<long>(Numel(out_dims))};
  } else {
    // A negative dim is converted to size_t before the addition and wraps around to the right
    // axis: -1 with 2 dimensions gives 1.
    axis = *dim < 0 ? *dim + dims.size() : *dim;
  }
  std::vector<long> starts(counts.size());
  // Output position at which each slice begins, the sum of the counts before it. Counts {2, 0, 3}
  // give starts {0, 2, 2}; slice 1 writes nothing, so sharing a start with slice 2 does no harm.
  for (size_t k = 1; k < counts.size(); ++k) starts[k] = starts[k - 1] + counts[k - 1];
  // Everything starts as the scratch value, so the guard and any tail that no slice reaches are
  // expected to stay unwritten.
  std::vector<double> expected(Numel(out) + 1, ScratchValue(type));
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<long> c = Coordinates(in, i);
    // Saved before the loop, because c[axis] is overwritten there with output positions.
    const long k = c[axis];
    for (long r = 0; r < counts[k]; ++r) {
      c[axis] = starts[k] + r;
      expected[FlatIndex(out, c)] = values[i];
    }
  }
  return expected;
}

// One count from the shapes: flat and along every kind of dimension (innermost, with inner
// extents 2, 3, 5, 6 for the vector widths and leftovers), an output extent that is not a
// multiple (its tail stays unwritten), an output without elements, and inner and innermost
// extents of every tail length.
TEST_F(RepeatKernelTest, UniformCountMatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> in;
    std::optional<int32_t> dim;
    std::vector<long> out;
  };
  std::vector<Case> cases = {
      {T::kFloat, {2, 3}, std::nullopt, {12}},
      {T::kHalf, {2, 3}, -1, {2, 6}},
      {T::kInt64, {4, 5}, 0, {8, 5}},
      {T::kBool, {2, 3, 3}, 1, {2, 9, 3}},
      {T::kInt8, {3, 2, 6}, -2, {3, 4, 6}},
      {T::kHalf, {2, 2, 2}, 1, {2, 6, 2}},
      {T::kInt32, {3, 4}, 0, {7, 4}},
      {T::kDouble, {2, 3, 1}, 1, {2, 6, 1}},
      {T::kUInt8, {3, 2}, 0, {0, 2}},
  };
  for (long length : TailLengths()) {
    cases.push_back({T::kFloat, {2, 3, length}, 1, {2, 6, length}});
    cases.push_back({T::kInt32, {2, length}, -1, {2, 2 * length}});
  }
  for (const Case& c : cases) {
    const std::vector<double> values = MovementValues(c.type, Numel(c.in));
    Buffer x = UploadAs(c.type, values);
    Buffer y = Scratch(c.type, Numel(c.out) + 1);
    RepeatOption option;
    option.dim_ = c.dim;
    queue().Submit<Repeat>(option, TensorOption(Shape(c.in), c.type), x,
                           TensorOption(Shape(c.out), c.type), y);
    const long in_len = c.dim ? c.in[*c.dim < 0 ? *c.dim + c.in.size() : *c.dim]
                              : static_cast<long>(Numel(c.in));
    const long out_len = c.dim ? c.out[*c.dim < 0 ? *c.dim + c.out.size() : *c.dim]
                               : static_cast<long>(Numel(c.out));
    // The division rounds down. For {3, 4} to {7, 4} along dimension 0 it gives 7 / 3 = 2, so rows
    // 0 to 5 are written and row 6 keeps its scratch value; for an output extent of 0 every count
    // is 0.
    const std::vector<long> counts(in_len, out_len / in_len);
    EXPECT_EQ(DownloadAs(c.type, y, Numel(c.out) + 1),
              Repeated(c.type, c.in, values, c.dim, counts, c.out))
        << MakeMessage(c.type, " ", c.in, " -> ", c.out);
  }
}

// Counts per slice (zero counts included), the one-count list that falls back to the shapes, and
// counts whose running sums overrun the output, which are kept inside it.
TEST_F(RepeatKernelTest, CountListMatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> in;
    std::optional<int32_t> dim;
    std::vector<long> counts;
    std::vector<long> out;
  };
  const std::vector<Case> cases = {
      {T::kFloat, {3}, 0, {1, 0, 2}, {3}},
      {T::kHalf, {2, 3}, 1, {2, 0, 3}, {2, 5}},
      {T::kInt64, {3, 5}, 0, {1, 3, 0}, {4, 5}},
      {T::kBool, {2, 2}, std::nullopt, {1, 2, 0, 3}, {6}},
      {T::kFloat, {2, 3}, 1, {3}, {2, 9}},
  };
  for (const Case& c : cases) {
    const std::vector<double> values = MovementValues(c.type, Numel(c.in));
    Buffer x = UploadAs(c.type, values);
    Buffer y = Scratch(c.type, Numel(c.out) + 1);
    std::vector<double> counts(c.counts.begin(), c.counts.end());
    std::vector<double> sums = counts;
    // Running sums include the slice itself: counts {2, 0, 3} become {2, 2, 5}, the last being the
    // output extent.
    for (size_t k = 1; k < sums.size(); ++k) sums[k] += sums[k - 1];
    const TensorOption list(Shape({static_cast<long>(counts.size())}), T::kInt32);
    RepeatOption option;
    option.dim_ = c.dim;
    queue().Submit<Repeat>(option, TensorOption(Shape(c.in), c.type), x, list,
                           UploadAs(T::kInt32, counts), list, UploadAs(T::kInt32, sums),
                           TensorOption(Shape(c.out), c.type), y);
    std::vector<long> effective = c.counts;
    // A list of one count is expanded from the shapes: {2, 3} to {2, 9} along dimension 1 gives 9
    // / 3 = 3 for each of the 3 slices. The dimension is used directly as an index, so such a case
    // has to name one and must not use a negative value.
    if (effective.size() == 1) effective.assign(c.in[*c.dim], c.out[*c.dim] / c.in[*c.dim]);
    EXPECT_EQ(DownloadAs(c.type, y, Numel(c.out) + 1),
              Repeated(c.type, c.in, values, c.dim, effective, c.out))
        << MakeMessage(c.type, " ", c.in, " counts ", c.counts);
  }
}

TEST_F(RepeatKernelTest, OverrunningCountsStayInsideTheOutput) {
  const DataType f = DataType::kFloat;
  Buffer x = UploadAs(f, {1, 2, 3});
  Buffer y = Scratch(f, 5);
  const TensorOption list(Shape({3}), DataType::kInt32);
  RepeatOption option;
  option.dim_ = 0;
  queue().Submit<Repeat>(option, TensorOption(Shape({3}), f), x, list,
                         UploadAs(DataType::kInt32, {2, 1, 9}), list,
                         UploadAs(DataType::kInt32, {2, 3, 12}), TensorOption(Shape({4}), f), y);
  // The counts ask for 12 elements where the output has 4: slices 0 and 1 fill positions 0 to 2,
  // and slice 2 gets only position 3 of its 9. The result is written out by hand because Repeated
  // does not cut counts short and would index past its own vector.
  EXPECT_EQ(DownloadAs(f, y, 5), (std::vector<double>{1, 1, 2, 3, ScratchValue(f)}));
}

TEST_F(RepeatKernelTest, RefusesWhatItCannotRepeat) {
  const DataType f = DataType::kFloat;
  const DataType i32 = DataType::kInt32;
  Buffer x = Scratch(f, 6);
  Buffer y = Scratch(f, 12);
  // Three 8-byte elements, enough for a list of 3 in each of the types tried below.
  Buffer list = Scratch(DataType::kInt64, 3);
  auto repeat = [&](std::optional<int32_t> dim, std::vector<long> out, DataType out_type) {
    RepeatOption option;
    option.dim_ = dim;
    queue().Submit<Repeat>(option, TensorOption(Shape({2, 3}), f), x,
                           TensorOption(Shape(out), out_type), y);
  };
  auto interleave = [&](DataType repeats_type, long repeats, DataType cumsum_type, long sums) {
    RepeatOption option;
    option.dim_ = 1;
    queue().Submit<Repeat>(option, TensorOption(Shape({2, 3}), f), x,
                           TensorOption(Shape({repeats}), repeats_type), list,
                           TensorOption(Shape({sums}), cumsum_type), list,
                           TensorOption(Shape({2, 6}), f), y);
  };
  // Both lists have a wrong type here, and the message about repeats is expected, so that one is
  // checked first.
  ExpectThrowWith<std::runtime_error>([&] { interleave(DataType::kInt64, 3, f, 3); },
                                      "Repeat repeats tensor must be int32 type.");
  ExpectThrowWith<std::runtime_error>([&] { interleave(i32, 3, f, 3); },
                                      "Repeat cumsum tensor must be int32 type.");
  // The two lists agree with each other, yet x has 3 slices along dimension 1.
  ExpectThrowWith<std::runtime_error>(
      [&] { interleave(i32, 2, i32, 2); },
      "repeat repeats of 2 and cumsum of 2 elements do not match x's 3 slices!");
  ExpectThrowWith<std::out_of_range>([&] { repeat(2, {2, 6}, f); },
                                     "index 2 out of range, the max dimension is 2");
  // Dimension 0 changes from 2 to 3, although only dimension 1 may differ between x and y.
  ExpectThrowWith<std::runtime_error>(
      [&] { repeat(1, {3, 4}, f); },
      "repeat y of shape [3, 4] does not repeat x of shape [2, 3] along dim 1!");
  ExpectThrowWith<std::runtime_error>(
      [&] { repeat(1, {2, 6}, DataType::kHalf); },
      "repeat x of type DataType::kFloat and y of type DataType::kHalf differ!");
  // {2, 9} is a valid repeat by 3, so only the buffer is at fault: 18 floats need 72 bytes and y
  // has 12 floats, 48 bytes.
  ExpectThrowWith<std::runtime_error>(
      [&] { repeat(1, {2, 9}, f); },
      "Tensor repeat/y tensor size greater than buffer size: 72 vs 48");
}

}  // namespace
}  // namespace mira::testing
