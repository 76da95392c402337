/*
 * Checks a shuffle that sorts indices by float keys and gathers the input in that order. A shared
 * helper uploads the operands, sizes the sort's scratch space, submits the kernel and reads back
 * both indices and output with one element more than the tensors hold, so writes past the end are
 * noticed. Ordered keys are compared with a host sort; unorderable ones need only yield a
 * permutation. Operands that do not fit together must be refused with exact messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

// The sort's scratch extent: the smallest power of two not below n, and at least 2.
long SortScratch(long n) {
  // For example, 5 gives 8, 2049 gives 4096, and both 0 and 1 give 2.
  long size = 2;
  while (size < n) size *= 2;
  return size;
}

class ShuffleKernelTest : public KernelTest {
 public:
  // Both vectors hold n + 1 elements; the last is the one behind the tensor, which should still
  // have its scratch value.
  struct Result {
    std::vector<double> indices;
    std::vector<double> output;
  };

  // Runs the shuffle of `values` (1-D, `type`) by float `keys` with indices of `index_type`;
  // the output has `out_type`.
  static Result Shuffle(DataType type, const std::vector<double>& values,
                        const std::vector<double>& keys, DataType index_type, DataType out_type) {
    const long n = static_cast<long>(values.size());
    const long scratch = SortScratch(n);
    // OpenCL has no empty buffers: an empty tensor comes without one.
    Buffer input = n == 0 ? Buffer() : UploadAs(type, values);
    Buffer key_buffer = n == 0 ? Buffer() : UploadAs(DataType::kFloat, keys);
    Buffer temp_indices = Scratch(index_type, scratch);
    Buffer temp = Scratch(out_type, scratch);
    Buffer indices = Scratch(index_type, n + 1);
    Buffer output = Scratch(out_type, n + 1);
    // The qualification is needed because the fixture's own static Shuffle hides the kernel of
    // that name.
    queue().Submit<mira::Shuffle>(
        TensorOption(Shape({n}), type), input, TensorOption(Shape({n}), DataType::kFloat),
        key_buffer, TensorOption(Shape({scratch}), index_type), temp_indices,
        TensorOption(Shape({scratch}), out_type), temp, TensorOption(Shape({n}), index_type),
        indices, TensorOption(Shape({n}), out_type), output);
    return {DownloadAs(index_type, indices, n + 1), DownloadAs(out_type, output, n + 1)};
  }

  // Distinct keys in a scattered order.
  static std::vector<double> DistinctKeys(size_t n, unsigned seed) {
    std::vector<double> keys(n);
    // Since 7919 is prime, the remainders are distinct as long as n + 13 is not a multiple of it,
    // which holds for the sizes used here. With n = 7 and seed 11 they are 11, 10, 9, 8, 7, 6, 5.
    // The division is done in float, so the host sorts exactly the values that are uploaded as
    // float keys.
    for (size_t i = 0; i < n; ++i) keys[i] = static_cast<float>((i * 7919 + seed) % (n + 13)) / 7;
    return keys;
  }
};

// Single-pass sizes (1, odd, the largest), the multi-pass form just above it and well above a
// work-group, with several element and index types.
TEST_F(ShuffleKernelTest, EqualsHostSortAndGather) {
  using T = DataType;
  const struct {
    long n;
    T type, index_type;
  } cases[] = {
      {1, T::kFloat, T::kInt64},    {7, T::kInt32, T::kInt32},   {300, T::kHalf, T::kInt64},
      {2048, T::kInt8, T::kInt16},  {2049, T::kFloat, T::kInt32}, {5000, T::kDouble, T::kInt64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MakeMessage(c.n, " ", c.type, " indices ", c.index_type));
    const std::vector<double> values = MovementValues(c.type, c.n);
    const std::vector<double> keys = DistinctKeys(c.n, 11);
    std::vector<long> order(c.n);
    std::iota(order.begin(), order.end(), 0);
    // Sorting positions rather than values gives the expected indices directly; distinct keys
    // leave one possible order, so the result does not hang on how the kernel treats ties.
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) { return keys[a] < keys[b]; });
    std::vector<double> want_indices(order.begin(), order.end());
    std::vector<double> want_output;
    for (long i : order) want_output.push_back(values[i]);
    want_indices.push_back(ScratchValue(c.index_type));
    want_output.push_back(ScratchValue(c.type));
    const Result got = Shuffle(c.type, values, keys, c.index_type, c.type);
    EXPECT_EQ(got.indices, want_indices);
    EXPECT_EQ(got.output, want_output);
  }
}

TEST_F(ShuffleKernelTest, ConvertsToTheOutputType) {
  const std::vector<double> values = {1.75, -2.5, 3.25};
  // Ascending keys pick positions 1, 2, 0, giving -2.5, 3.25, 1.75; conversion to int32 then drops
  // the fractions toward zero.
  const Result got = Shuffle(DataType::kFloat, values, {2, 0, 1}, DataType::kInt64, DataType::kInt32);
  EXPECT_EQ(got.output, (std::vector<double>{-2, 3, 1, ScratchValue(DataType::kInt32)}));
}

// Keys the sort cannot order (NaN, infinities, the pad value and beyond) still give a
// permutation: the gather never reads outside the input.
TEST_F(ShuffleKernelTest, AnyKeysGiveAPermutation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 5 stays within a single pass, while 2100 lies above the 2048 limit and takes the multi-pass
  // form.
  for (long n : {5L, 2100L}) {
    SCOPED_TRACE(n);
    std::vector<double> keys(n);
    for (long i = 0; i < n; ++i) {
      const double special[] = {nan, inf, -inf, 2147483648.0, 3e38};
      // Even positions cycle through the special values and odd ones get 0, 1 or 2; for n = 5 the
      // keys are NaN, 1, inf, 0, -inf.
      keys[i] = i % 2 == 0 ? special[(i / 2) % 5] : static_cast<double>(i % 3);
    }
    std::vector<double> values(n);
    // Each value equals its position, so the gathered output must equal the indices, and the
    // sorted indices must equal `values` if none is lost or repeated.
    std::iota(values.begin(), values.end(), 0.0);
    const Result got = Shuffle(DataType::kInt32, values, keys, DataType::kInt32, DataType::kInt32);
    std::vector<double> seen(got.indices.begin(), got.indices.end() - 1);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, values);
    std::vector<double> output(got.output.begin(), got.output.end() - 1);
    EXPECT_EQ(output, std::vector<double>(got.indices.begin(), got.indices.end() - 1));
  }
}

TEST_F(ShuffleKernelTest, ZeroElementsWriteNothing) {
  // The scratch extent is still 2 here, and each result consists of its untouched extra element.
  const Result got = Shuffle(DataType::kFloat, {}, {}, DataType::kInt64, DataType::kFloat);
  EXPECT_EQ(got.indices, std::vector<double>{ScratchValue(DataType::kInt64)});
  EXPECT_EQ(got.output, std::vector<double>{ScratchValue(DataType::kFloat)});
}

TEST_F(ShuffleKernelTest, RefusesWhatWouldLeaveTheOperands) {
  const DataType f = DataType::kFloat;
  // One buffer of 512 * 8 = 4096 bytes serves as every operand, which is acceptable only because
  // each call is expected to throw.
  Buffer big = Scratch(DataType::kInt64, 512);
  auto shuffle = [&](std::vector<long> in, long keys, long out, DataType index_type,
                     DataType temp_index_type, DataType temp_type) {
    const long n = Numel(in);
    const long scratch = SortScratch(n);
    queue().Submit<mira::Shuffle>(
        TensorOption(Shape(in), f), big, TensorOption(Shape({keys}), f), big,
        TensorOption(Shape({scratch}), temp_index_type), big, TensorOption(Shape({scratch}), temp_type),
        big, TensorOption(Shape({out}), index_type), big, TensorOption(Shape({out}), f), big);
  };
  using T = DataType;
  ExpectThrowWith<std::runtime_error>([&] { shuffle({2, 3}, 6, 6, T::kInt64, T::kInt64, f); },
                                      "Shuffle only support 1 dim tensor!");
  ExpectThrowWith<std::runtime_error>(
      [&] { shuffle({6}, 5, 6, T::kInt64, T::kInt64, f); },
      "Shuffle keys has 5 elements, input has 6!");
  // 200 elements need a sort extent of 256, whose positions reach 255, while int8 ends at 127.
  ExpectThrowWith<std::runtime_error>(
      [&] { shuffle({200}, 200, 200, T::kInt8, T::kInt8, f); },
      "Shuffle indices of type DataType::kInt8 cannot hold the sort's 256 positions");
  ExpectThrowWith<std::runtime_error>(
      [&] { shuffle({6}, 6, 6, T::kFloat, T::kFloat, f); },
      "Shuffle indices must have an integer type, got DataType::kFloat");
  ExpectThrowWith<std::runtime_error>(
      [&] { shuffle({6}, 6, 6, T::kInt64, T::kInt32, f); },
      "Shuffle temp_indices must have the indices' type DataType::kInt64, got DataType::kInt32");
  ExpectThrowWith<std::runtime_error>(
      [&] { shuffle({6}, 6, 6, T::kInt64, T::kInt64, T::kHalf); },
      "Shuffle temp must have the output's type DataType::kFloat, got DataType::kHalf");
  // 2000 floats take 8000 bytes. Other operands exceed the buffer as well, so the message also
  // fixes that the input is the one reported.
  ExpectThrowWith<std::runtime_error>(
      [&] { shuffle({2000}, 2000, 2000, T::kInt64, T::kInt64, f); },
      "Shuffle input tensor size greater than buffer size: 8000 vs 4096");
}

}  // namespace
}  // namespace mira::testing
