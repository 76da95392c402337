/*
 * Checks mira's cl copy kernels against references computed on the host. Two operations are
 * submitted: Cast converts a contiguous tensor from one element type to another, and Copy does the
 * same through strided views with offsets. In the comparison tests, Values builds inputs that the
 * source type can hold, Converted and ViewIndex work out what should land where, and
 * ExpectSameValues compares that with the downloaded buffer. Output buffers made by Scratch start
 * as 0xab bytes, so an element written outside the view differs from the expected pattern. The
 * remaining tests pin down the refusals, each with its exception type and message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a converting copy stores: a bool output takes every non-zero value, NaN included, as 1.
double Converted(DataType type, double value) {
  // The comparison is done on the double itself, so 0.5 becomes 1 rather than being truncated to 0
  // first, and -0.0 compares equal to zero and becomes 0.
  if (type == DataType::kBool) return value != 0 ? 1 : 0;
  return CastTo(type, value);
}

// Bool is not listed, and Values does not need it to be: Converted already reduces a bool input to
// 0 or 1, whatever the sign.
bool IsUnsigned(DataType type) {
  return type == DataType::kUInt8 || type == DataType::kUInt16 || type == DataType::kUInt32 ||
         type == DataType::kUInt64;
}

// Distinct values that both types hold: quarters only where both are floating, no negatives
// where either is unsigned. `pool`, when given, is repeated instead.
std::vector<double> Values(DataType in, DataType out, size_t count,
                           const std::vector<double>& pool = {}) {
  // A fraction is only added when the output can keep it, so a float to int32 case sees whole
  // numbers here and truncation is left to the tests written for it.
  const bool fractions =
      TypeTraitsHelper::IsFloattingPoint(in) && TypeTraitsHelper::IsFloattingPoint(out);
  const bool positive = IsUnsigned(in) || IsUnsigned(out);
  std::vector<double> values(count);
  for (size_t i = 0; i < count; ++i) {
    // The product is taken modulo 23 in size_t and cast to long before 11 is subtracted, because
    // an unsigned subtraction would wrap. Indices 0 to 4 give -11, -4, 3, 10 and -6; 7 and 23
    // share no factor, so the whole numbers repeat only after 23 elements.
    double v = static_cast<double>(static_cast<long>(i * 7 % 23) - 11);
    if (fractions) v += 0.25 * static_cast<double>(i % 4);
    // The sign is dropped after the quarter is added, so index 1 gives 3.75 from -4 + 0.25 when
    // both types are floating, and 4 when the output is unsigned and no quarter was added.
    if (positive) v = std::fabs(v);
    if (!pool.empty()) v = pool[i % pool.size()];
    // The value is stored as the input type would hold it. Callers derive their expectation from
    // this result, so a pool value that the input type rounds or overflows is already adjusted
    // before the second conversion.
    values[i] = Converted(in, v);
  }
  return values;
}

void ExpectSameValues(const std::vector<double>& expected, const std::vector<double>& actual,
                      const std::string& what) {
  // A size mismatch ends this helper before the loop can read past the shorter vector. ASSERT_EQ
  // returns only from this function, so the calling test goes on to its next case.
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    // NaN compares unequal to itself, so EXPECT_EQ would fail on a correct NaN. The other elements
    // are compared exactly, with no tolerance, though 0.0 and -0.0 count as equal.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << what << ", element " << i;
    } else {
      EXPECT_EQ(expected[i], actual[i]) << what << ", element " << i;
    }
  }
}

// The element index offset + sum(c_i * strides[i]) of output element `flat` of `dims`, strides
// matched from the innermost end and missing outer ones taken as 0.
size_t ViewIndex(const std::vector<long>& dims, const std::vector<int32_t>& strides,
                 uint64_t offset, size_t flat) {
  // Coordinates are peeled off the flat index from the last dimension outwards. With dims [3, 3],
  // strides {1, 3}, offset 0 and flat 5, the inner coordinate is 2 and adds 2 * 3, then the outer
  // one is 1 and adds 1 * 1, giving 7. A scalar has no dimensions and yields the offset. No extent
  // may be 0 here, as it is a divisor; callers only ask for indices below the element count.
  size_t index = offset;
  for (size_t j = 0; j < dims.size(); ++j) {
    const size_t extent = static_cast<size_t>(dims[dims.size() - 1 - j]);
    const size_t coordinate = flat % extent;
    flat /= extent;
    if (j < strides.size()) {
      index += coordinate * static_cast<size_t>(strides[strides.size() - 1 - j]);
    }
  }
  return index;
}

// Adds two ways to run a flat conversion to the common kernel fixture. Cast carries values as
// doubles and so serves any pair of types chosen at run time, while CastRaw keeps the host's own
// element type and bits.
class CopyKernelTest : public KernelTest {
 protected:
  // "Copy" of `values` (elements of `in`, shaped `dims`) into a fresh `out` buffer with one
  // spare element, which must stay untouched.
  static std::vector<double> Cast(DataType in, DataType out, const std::vector<long>& dims,
                                  const std::vector<double>& values) {
    Buffer x = UploadAs(in, values);
    // The shapes given to the kernel cover values.size() elements, one fewer than the buffer
    // holds. The returned vector includes that spare element, so callers must either append its
    // 0xab value to their expectation or pop it off.
    Buffer y = Scratch(out, values.size() + 1);
    queue().Submit<mira::Cast>(TensorOption(Shape(dims), in), x, TensorOption(Shape(dims), out), y);
    return DownloadAs(out, y, values.size() + 1);
  }

  // The same through raw host arrays, for values a double cannot carry (64-bit integers).
  template <typename Out, typename In>
  static std::vector<Out> CastRaw(DataType in, DataType out, const std::vector<In>& values) {
    // The template types must match the DataType arguments in size and layout, since the bytes go
    // up and come back unconverted. Half has no host type here, so its tests pass uint16_t bit
    // patterns.
    Buffer x = Upload(values);
    Buffer y = Upload(std::vector<Out>(values.size()));
    const Shape shape({static_cast<long>(values.size())});
    queue().Submit<mira::Cast>(TensorOption(shape, in), x, TensorOption(shape, out), y);
    return Download<Out>(y, values.size());
  }
};

struct CastCase {
  DataType in;
  DataType out;
  std::vector<long> dims;
};

// Every vector width and leftover of the flat path (3, [2,5] -> 4/1 over two rows,
// [2,3,4,5] -> rows of 10, 7 -> 4/3, 1, 4/0, a scalar) and the type pairs the extension uses.
TEST_F(CopyKernelTest, CastMatchesReference) {
  using T = DataType;
  const std::vector<CastCase> cases = {
      {T::kFloat, T::kInt32, {3}},          {T::kFloat, T::kInt32, {2, 5}},
      {T::kFloat, T::kInt32, {2, 3, 4, 5}}, {T::kFloat, T::kInt32, {7}},
      {T::kFloat, T::kInt32, {1}},          {T::kFloat, T::kInt32, {4, 4}},
      {T::kFloat, T::kInt32, {}},           {T::kFloat, T::kHalf, {2, 5}},
      {T::kHalf, T::kFloat, {2, 5}},        {T::kHalf, T::kInt64, {7}},
      {T::kInt32, T::kFloat, {2, 5}},       {T::kInt64, T::kDouble, {2, 5}},
      {T::kDouble, T::kHalf, {2, 5}},       {T::kUInt8, T::kFloat, {2, 5}},
      {T::kInt8, T::kInt64, {2, 5}},        {T::kUInt16, T::kInt32, {3}},
      {T::kInt64, T::kInt32, {2, 5}},       {T::kFloat, T::kBool, {2, 5}},
      {T::kBool, T::kFloat, {2, 5}},        {T::kBool, T::kInt64, {7}},
      {T::kFloat, T::kUInt8, {2, 5}},       {T::kFloat, T::kFloat, {2, 3, 4, 5}},
      {T::kBool, T::kBool, {2, 5}},         {T::kInt8, T::kBool, {7}},
      {T::kInt16, T::kBool, {4, 4}},        {T::kUInt64, T::kBool, {3}},
  };
  for (const CastCase& c : cases) {
    const std::vector<double> in = Values(c.in, c.out, Numel(c.dims));
    std::vector<double> expected(in.size());
    for (size_t i = 0; i < in.size(); ++i) expected[i] = Converted(c.out, in[i]);
    // The spare element is expected to read as 0xab bytes decoded in the output type, for example
    // four such bytes for a float and two for a half.
    expected.push_back(
        DecodeAs(c.out, std::vector<uint8_t>(TypeTraitsHelper::GetSize(c.out), 0xab))[0]);
    ExpectSameValues(expected, Cast(c.in, c.out, c.dims, in),
                     MakeMessage(c.in, " -> ", c.out, " ", c.dims));
  }
}

// The values are chosen so that a detour through a narrower type shows. 16777217 is the first
// positive integer a float cannot hold, so a kernel converting int32 to int64 by way of float
// would return 16777216.
TEST_F(CopyKernelTest, IntegersAboveFloatPrecisionStayExact) {
  const int32_t big = (1 << 24) + 1;
  const std::vector<int32_t> i32 = {big, -big, std::numeric_limits<int32_t>::max(),
                                    std::numeric_limits<int32_t>::min(), 3};
  EXPECT_EQ(CastRaw<int64_t>(DataType::kInt32, DataType::kInt64, i32),
            std::vector<int64_t>(i32.begin(), i32.end()));
  EXPECT_EQ(CastRaw<double>(DataType::kInt32, DataType::kDouble, i32),
            std::vector<double>(i32.begin(), i32.end()));
  EXPECT_EQ(CastRaw<int32_t>(DataType::kInt32, DataType::kInt32, i32), i32);

  // The first two values have the top bit set. Widening them as signed integers would turn
  // 4294967295 into -1 and 2147483648 into -2147483648.
  const std::vector<uint32_t> u32 = {std::numeric_limits<uint32_t>::max(), 1u << 31, 16777217u};
  EXPECT_EQ(CastRaw<int64_t>(DataType::kUInt32, DataType::kInt64, u32),
            std::vector<int64_t>(u32.begin(), u32.end()));
  EXPECT_EQ(CastRaw<uint64_t>(DataType::kUInt32, DataType::kUInt64, u32),
            std::vector<uint64_t>(u32.begin(), u32.end()));
  EXPECT_EQ(CastRaw<double>(DataType::kUInt32, DataType::kDouble, u32),
            std::vector<double>(u32.begin(), u32.end()));

  // 2^53 + 1 is the first positive integer a double rounds away, which is why this goes through
  // CastRaw. In the conversion to uint64 the negative value wraps modulo 2^64, in the expectation
  // as on the host.
  const std::vector<int64_t> i64 = {(int64_t{1} << 53) + 1, -(int64_t{1} << 62) - 3,
                                    std::numeric_limits<int64_t>::max(), big};
  EXPECT_EQ(CastRaw<int64_t>(DataType::kInt64, DataType::kInt64, i64), i64);
  EXPECT_EQ(CastRaw<uint64_t>(DataType::kInt64, DataType::kUInt64, i64),
            std::vector<uint64_t>(i64.begin(), i64.end()));
}

// Fractions are cut towards zero: -2.75 becomes -2, where flooring would give -3, and 3.99 becomes
// 3, where rounding would give 4.
TEST_F(CopyKernelTest, FloatToIntegerTruncates) {
  const std::vector<float> in = {-2.75f, -0.5f, 0.5f, 2.75f, 3.99f, -3.99f, 16777216.0f, -7.0f};
  std::vector<int32_t> expected;
  for (float v : in) expected.push_back(static_cast<int32_t>(std::trunc(v)));
  EXPECT_EQ(CastRaw<int32_t>(DataType::kFloat, DataType::kInt32, in), expected);
}

// A float into an 8- or 16-bit integer keeps the low bits of its int conversion, as the host
// does; NaN, ±inf and values past int's range convert to INT_MIN first (low bits 0). A
// saturating vector conversion gave -32768 or 32767 instead. Both the flat path (every vector
// width) and the strided path.
TEST_F(CopyKernelTest, FloatToNarrowIntegerKeepsLowBitsOfInt) {
  using T = DataType;
  // The 14 entries fill the shapes [14], [2, 7] and [7, 2] exactly, so each of these sees the
  // whole pool; the shape [1] sees only the NaN.
  const std::vector<double> pool = {kNaN, kInf,   -kInf,  40000.0, -40000.0, 3e9,    300.5,
                                    -200.75, 65535.0, 65536.0, -1.0,  -3e9,   127.0, 1e30};
  // The host's rule: truncation to int (INT_MIN where int cannot hold the value), then the low
  // bits.
  auto expected_of = [](double v, DataType out) {
    // The bounds are open and lie one past int's range, because truncation comes afterwards:
    // -2147483648.5 still fits as INT_MIN. NaN is tested first in its own right, and casting a
    // value that does not fit would be undefined in C++, hence the explicit INT_MIN.
    const bool fits = !std::isnan(v) && v > -2147483649.0 && v < 2147483648.0;
    const uint32_t bits =
        static_cast<uint32_t>(fits ? static_cast<int32_t>(std::trunc(v))
                                   : std::numeric_limits<int32_t>::min());
    // 40000 is 0x9c40, so int16 gets -25536, uint16 gets 40000 and both 8-bit types get 0x40, or
    // 64. 300.5 truncates to 300, 0x12c, whose low byte is 44. 3e9 does not fit an int, so its low
    // bits are those of INT_MIN and the result is 0.
    switch (out) {
      case T::kInt16: return static_cast<double>(static_cast<int16_t>(bits & 0xffff));
      case T::kUInt16: return static_cast<double>(static_cast<uint16_t>(bits & 0xffff));
      case T::kInt8: return static_cast<double>(static_cast<int8_t>(bits & 0xff));
      default: return static_cast<double>(static_cast<uint8_t>(bits & 0xff));
    }
  };
  for (T in : {T::kFloat, T::kHalf, T::kDouble}) {
    for (T out : {T::kInt16, T::kUInt16, T::kInt8, T::kUInt8}) {
      for (const std::vector<long>& dims :
           std::vector<std::vector<long>>{{14}, {2, 7}, {7, 2}, {1}}) {
        const std::vector<double> values = Values(in, out, Numel(dims), pool);
        Buffer x = UploadAs(in, values);
        std::vector<double> expected;
        // The expectation starts from the stored values, not from the pool. A half cannot hold 3e9
        // and has infinity in its place, and both lead to INT_MIN.
        for (double v : values) expected.push_back(expected_of(v, out));
        const std::string what = MakeMessage(in, " -> ", out, " ", dims);
        Buffer y = Scratch(out, values.size());
        queue().Submit<mira::Cast>(TensorOption(Shape(dims), in), x, TensorOption(Shape(dims), out),
                                   y);
        ExpectSameValues(expected, DownloadAs(out, y, values.size()), what);
        // The same elements through the strided path, read transposed back to front.
        if (dims.size() != 2) continue;
        // For dims [2, 7] the strides are {1, 7} and the output is [7, 2], so output element (i,
        // j) reads input element j * 7 + i. The loop below rearranges the flat expectation in the
        // same order.
        Buffer z = Scratch(out, values.size());
        ClQueue().Submit<mira::Copy>(
            CopyOption({1, static_cast<int32_t>(dims[1])}, 0, {}, 0),
            TensorOption(Shape({static_cast<long>(values.size())}), in), x,
            TensorOption(Shape({dims[1], dims[0]}), out), z);
        std::vector<double> transposed;
        for (long i = 0; i < dims[1]; ++i) {
          for (long j = 0; j < dims[0]; ++j) transposed.push_back(expected[j * dims[1] + i]);
        }
        ExpectSameValues(transposed, DownloadAs(out, z, values.size()), "strided " + what);
      }
    }
  }
}

// Every half survives half -> float -> half bit for bit (NaNs stay NaN), and float -> half
// rounds to nearest even.
TEST_F(CopyKernelTest, HalfRoundTrips) {
  // Covers all 65536 bit patterns, so subnormals, both zeros, infinities and every NaN payload are
  // included.
  std::vector<uint16_t> all(1 << 16);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  const std::vector<float> wide = CastRaw<float>(DataType::kHalf, DataType::kFloat, all);
  const std::vector<uint16_t> back = CastRaw<uint16_t>(DataType::kFloat, DataType::kHalf, wide);
  for (size_t i = 0; i < all.size(); ++i) {
    const float expected = HalfToFloat(all[i]);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(wide[i]) && std::isnan(HalfToFloat(back[i]))) << "half " << i;
    } else {
      EXPECT_EQ(wide[i], expected) << "half " << i;
      // Comparing bits is stricter than the float comparison above it, which treats the two zeros
      // as equal; here a lost sign on -0.0 fails.
      EXPECT_EQ(back[i], all[i]) << "half " << i;
    }
  }
  // Several inputs sit on or beside a rounding boundary. 65519 goes down to 65504, the largest
  // finite half, while 65520 is the midpoint and goes to infinity. Halves are 2 apart near 2049,
  // so 2049 ties to 2048 and 2051 to 2052. 6e-8 lands on the smallest subnormal and -1e-9 on
  // negative zero.
  const std::vector<float> rounded = {0.1f,  1.0f / 3, 65504.0f, 65519.0f, 65520.0f, 70000.0f,
                                      6e-8f, -2.5f,    1e-3f,    2049.0f,  2051.0f,  -1e-9f};
  const std::vector<uint16_t> halves =
      CastRaw<uint16_t>(DataType::kFloat, DataType::kHalf, rounded);
  for (size_t i = 0; i < rounded.size(); ++i) {
    EXPECT_EQ(halves[i], FloatToHalf(rounded[i])) << rounded[i];
  }
}

// NaN is non-zero and -0.0 is zero, from every floating type, on both paths.
TEST_F(CopyKernelTest, BoolTakesNonZeroAsOne) {
  const std::vector<double> pool = {kNaN, -0.0, 0.0, 0.5, -2.0, kInf, -kInf, -kNaN, 1e-3};
  for (DataType in : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
    const std::vector<double> values = Values(in, DataType::kBool, pool.size(), pool);
    std::vector<double> expected;
    // Using the pool instead of the stored values is valid because no non-zero entry becomes zero
    // in any of the three types; even 1e-3 is well within a half's range.
    for (double v : pool) expected.push_back(v != 0 ? 1 : 0);
    std::vector<double> flat = Cast(in, DataType::kBool, {static_cast<long>(pool.size())}, values);
    // Cast also returns the spare element, which is not part of this comparison.
    flat.pop_back();
    ExpectSameValues(expected, flat, MakeMessage("Copy from ", in));

    Buffer x = UploadAs(in, values);
    Buffer y = Scratch(DataType::kBool, pool.size());
    // Read as a transposed [3, 3] view.
    queue().Submit<mira::Copy>(CopyOption({1, 3}, 0, {}, 0), TensorOption(Shape({3, 3}), in), x,
                               TensorOption(Shape({3, 3}), DataType::kBool), y);
    std::vector<double> transposed;
    // Output element i has row i / 3 and column i % 3, and strides {1, 3} read it from row + 3 *
    // column. Element 5 therefore comes from 2 * 3 + 1 = 7.
    for (size_t i = 0; i < pool.size(); ++i) transposed.push_back(expected[i % 3 * 3 + i / 3]);
    ExpectSameValues(transposed, DownloadAs(DataType::kBool, y, pool.size()),
                     MakeMessage("StridedCopy from ", in));
  }
}

// A conversion into its own buffer converts every element once, also where a row's tail vector
// would overlap its neighbour.
TEST_F(CopyKernelTest, InPlaceConvertsEachElementOnce) {
  // All the integers are exact as floats, 1 << 20 included, so any difference comes from the order
  // of reads and writes. An element converted twice would have its float bits read as an integer:
  // 5 would come back as 1084227584.
  const std::vector<int32_t> ints = {1, -2, 3, -4, 5, 6, -7, 8, 9, 1 << 20};
  Buffer buffer = Upload(ints);
  const Shape shape({2, 5});
  queue().Submit<mira::Cast>(TensorOption(shape, DataType::kInt32), buffer,
                             TensorOption(shape, DataType::kFloat), buffer);
  EXPECT_EQ(Download<float>(buffer, ints.size()), std::vector<float>(ints.begin(), ints.end()));
}

TEST_F(CopyKernelTest, ZeroElementsAreANoOp) {
  Buffer y = Scratch(DataType::kFloat, 2);
  // The input has no storage at all. That is accepted only because the shapes hold no elements;
  // CastRefusesBadOperands shows the same empty buffer being refused for a [2, 3] input.
  Buffer none;
  queue().Submit<mira::Cast>(TensorOption(Shape({0, 3}), DataType::kInt32), none,
                             TensorOption(Shape({0, 3}), DataType::kFloat), y);
  queue().Submit<mira::Copy>(CopyOption({3, 1}, 0, {}, 0),
                             TensorOption(Shape({2, 0, 3}), DataType::kInt32), none,
                             TensorOption(Shape({2, 0, 3}), DataType::kFloat), y);
  EXPECT_EQ(Download<uint8_t>(y, 8), std::vector<uint8_t>(8, 0xab));
}

// Strides and offsets count elements, not bytes. Empty out_strides stand for a contiguous output,
// for which CheckStridedCopy places element i at i and does not look at out_offset.
struct StridedCase {
  const char* name;
  DataType in;
  DataType out;
  std::vector<long> dims;  // of the output
  std::vector<int32_t> strides;
  uint64_t offset;
  std::vector<int32_t> out_strides;
  uint64_t out_offset;
};

// Runs "StridedCopy" over input and output storages just large enough for the views (plus two
// spare elements each) and compares the whole output storage, so stray writes show.
void CheckStridedCopy(const StridedCase& c) {
  const size_t count = Numel(c.dims);
  size_t in_size = 0;
  size_t out_size = c.out_strides.empty() ? count : 0;
  for (size_t i = 0; i < count; ++i) {
    // The storage must reach one past the largest index the view touches. For dims [7], stride 2
    // and offset 1 the last element is 1 + 6 * 2 = 13, so 14 elements are needed and 16 are
    // allocated with the spares.
    in_size = std::max(in_size, ViewIndex(c.dims, c.strides, c.offset, i) + 1);
    if (!c.out_strides.empty()) {
      out_size = std::max(out_size, ViewIndex(c.dims, c.out_strides, c.out_offset, i) + 1);
    }
  }
  in_size += 2;
  out_size += 2;
  const std::vector<double> in = Values(c.in, c.out, in_size);
  // The expectation begins as an untouched output and only the view's own elements are replaced
  // below, so gaps between strided elements and the space before the offset are compared as well
  // as the spares.
  std::vector<double> expected =
      DecodeAs(c.out, std::vector<uint8_t>(out_size * TypeTraitsHelper::GetSize(c.out), 0xab));
  for (size_t i = 0; i < count; ++i) {
    const size_t to = c.out_strides.empty() ? i : ViewIndex(c.dims, c.out_strides, c.out_offset, i);
    expected[to] = Converted(c.out, in[ViewIndex(c.dims, c.strides, c.offset, i)]);
  }
  Buffer x = KernelTest::UploadAs(c.in, in);
  Buffer y = KernelTest::Scratch(c.out, out_size);
  // The input is described as one flat run over its whole storage. The extents that the strides
  // apply to are those of the output shape.
  ClQueue().Submit<mira::Copy>(CopyOption(c.strides, c.offset, c.out_strides, c.out_offset),
                               TensorOption(Shape({static_cast<long>(in_size)}), c.in), x,
                               TensorOption(Shape(c.dims), c.out), y);
  ExpectSameValues(expected, KernelTest::DownloadAs(c.out, y, out_size), c.name);
}

// The names identify a failing case. In the broadcast rows case, strides {0, 1} and offset 2 make
// all four rows read elements 2, 3 and 4; with the missing outer stride, both batches of [2, 4, 3]
// read elements 0 to 11.
TEST_F(CopyKernelTest, StridedCopyMatchesReference) {
  using T = DataType;
  // clang-format off
  const std::vector<StridedCase> cases = {
      // name, input type, output type, output dims, strides, offset, out strides, out offset
      {"transposed [3,3]", T::kFloat, T::kFloat, {3, 3}, {1, 3}, 0, {}, 0},
      {"rank 5, permuted, offset", T::kInt32, T::kInt32, {2, 3, 4, 5, 6}, {1, 2, 6, 24, 120}, 3,
       {}, 0},
      {"rank 5 half into a sliced destination", T::kHalf, T::kFloat, {2, 3, 4, 5, 6},
       {1, 2, 6, 24, 120}, 0, {480, 160, 40, 8, 1}, 2},
      {"rank 4 without batch", T::kFloat, T::kHalf, {1, 3, 4, 5}, {60, 1, 0, 3}, 1, {}, 0},
      {"broadcast rows (stride 0)", T::kFloat, T::kDouble, {4, 3}, {0, 1}, 2, {}, 0},
      {"missing outer strides repeat", T::kInt64, T::kInt64, {2, 4, 3}, {3, 1}, 0, {}, 0},
      {"broadcast scalar into rank 5", T::kInt32, T::kFloat, {2, 1, 3, 2, 2}, {0, 0, 0, 0, 0}, 4,
       {}, 0},
      {"1-D every other element", T::kDouble, T::kFloat, {7}, {2}, 1, {}, 0},
      {"offsets on both sides", T::kUInt8, T::kInt16, {3, 4}, {1, 3}, 7, {8, 1}, 5},
      {"rank 4 folded, strided destination", T::kInt32, T::kInt64, {3, 2, 4, 5}, {1, 15, 3, 0}, 6,
       {1, 120, 5, 24}, 3},
      {"bool to float, sliced", T::kBool, T::kFloat, {5}, {2}, 1, {}, 0},
      {"scalar output", T::kFloat, T::kInt32, {}, {}, 5, {}, 0},
      // Transposes of at least a tile each way move in tiles: partial tiles on both edges, a
      // batch with an offset and a conversion, a strided destination, bool and narrowing casts.
      {"transposed [37, 19] in tiles", T::kFloat, T::kFloat, {37, 19}, {1, 37}, 0, {}, 0},
      {"batched transposes in tiles, converting", T::kFloat, T::kHalf, {3, 20, 33},
       {660, 1, 20}, 5, {}, 0},
      {"tiles into a strided destination", T::kInt32, T::kInt64, {18, 17}, {1, 18}, 2, {40, 2},
       3},
      {"tiles to bool", T::kFloat, T::kBool, {16, 16}, {1, 16}, 0, {}, 0},
      {"tiles narrowing through int", T::kDouble, T::kInt8, {16, 20}, {1, 16}, 1, {}, 0},
  };
  // clang-format on
  for (const StridedCase& c : cases) CheckStridedCopy(c);
}

// The element counts size real float buffers, which the limits in the messages are measured
// against, at four bytes an element.
struct ErrorCase {
  const char* name;
  CopyOption option;
  std::vector<long> dims;
  size_t in_elements;
  size_t out_elements;
  std::string message;
};

// Sizes in the messages follow from the last index. Offset 10 with 4 elements needs 14 * 4 = 56
// bytes; an output with offset 1 and stride 2 ends at element 7 and needs 32. Stride 2^30 over 5
// elements reaches index 2^32. The negative stride would stay inside the buffer, at elements 4, 3
// and 2, and is refused all the same. The oversized offsets would also overrun their buffers, so
// these cases fix that the 32-bit check reports first.
TEST_F(CopyKernelTest, StridedCopyRefusesWhatTheKernelCannotAddress) {
  // clang-format off
  const std::vector<ErrorCase> cases = {
      // name, option, output dims, input and output buffer elements (float), message
      {"negative stride", CopyOption({-1}, 4, {}, 0), {3}, 8, 3,
       "Tensor strided_copy/x stride -1 is negative; the copy kernels take unsigned strides"},
      {"offset beyond 32 bits", CopyOption({1}, uint64_t{1} << 32, {}, 0), {3}, 8, 3,
       "Tensor strided_copy/x offset 4294967296 does not fit the 32-bit offsets of the copy "
       "kernels"},
      {"index beyond 32 bits", CopyOption({1 << 30}, 0, {}, 0), {5}, 8, 5,
       "Tensor strided_copy/x element index 4294967296 does not fit the 32-bit offsets of the "
       "copy kernels"},
      {"input past its buffer", CopyOption({1}, 10, {}, 0), {4}, 8, 4,
       "Tensor strided_copy/x tensor size greater than buffer size: 56 vs 32"},
      {"output past its buffer", CopyOption({1}, 0, {2}, 1), {4}, 8, 4,
       "Tensor strided_copy/y tensor size greater than buffer size: 32 vs 16"},
      {"output offset beyond 32 bits", CopyOption({1}, 0, {1}, uint64_t{1} << 33), {4}, 8, 4,
       "Tensor strided_copy/y offset 8589934592 does not fit the 32-bit offsets of the copy "
       "kernels"},
      {"contiguous output too small", CopyOption({1}, 0, {}, 0), {6}, 8, 4,
       "Tensor strided_copy/y tensor size greater than buffer size: 24 vs 16"},
  };
  // clang-format on
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer x = Scratch(DataType::kFloat, c.in_elements);
    Buffer y = Scratch(DataType::kFloat, c.out_elements);
    ExpectThrowWith<std::runtime_error>(
        [&] {
          // The exception has to come out of Submit itself, since nothing in the lambda waits for
          // the queue.
          queue().Submit<mira::Copy>(c.option, TensorOption(Shape({8}), DataType::kFloat), x,
                                     TensorOption(Shape(c.dims), DataType::kFloat), y);
        },
        c.message);
  }
}

TEST_F(CopyKernelTest, CastRefusesBadOperands) {
  Buffer x = Scratch(DataType::kFloat, 6);
  // One element short: six int32 values need 24 bytes and five floats provide 20.
  Buffer small = Scratch(DataType::kFloat, 5);
  const TensorOption in(Shape({2, 3}), DataType::kFloat);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<mira::Cast>(in, x, TensorOption(Shape({2, 3}), DataType::kInt32), small);
      },
      "Tensor copy/y tensor size greater than buffer size: 24 vs 20");
  Buffer none;
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<mira::Cast>(in, none, TensorOption(Shape({2, 3}), DataType::kInt32), x);
      },
      "Tensor copy/x buffer is empty!");
  // The same buffer is input and output, but the element sizes differ, 4 bytes against 2. Half 2
  // would land on bytes 4 and 5, which belong to float 1, so the result would depend on the order
  // of the work.
  ExpectThrowWith<std::runtime_error>(
      [&] { queue().Submit<mira::Cast>(in, x, TensorOption(Shape({2, 3}), DataType::kHalf), x); },
      "Copy in place from DataType::kFloat to DataType::kHalf needs element types of equal size");
}

// The vendor's 16- and 8-bit float formats are refused before a build that could only fail.
TEST_F(CopyKernelTest, RefusesFloatFormatsTheDeviceLacks) {
  // Having either format is enough to skip, because the test expects both refusals and one of them
  // would then not occur.
  if (session_impl()->bf16_supported_ || session_impl()->fp8_supported_) {
    GTEST_SKIP() << "the device has the vendor float formats";
  }
  // Sixteen bytes are ample for four elements of either format, so buffer size cannot be the cause
  // of the exceptions below.
  Buffer x = Scratch(DataType::kFloat, 4);
  Buffer y = Scratch(DataType::kFloat, 4);
  const TensorOption in(Shape({4}), DataType::kFloat);
  ExpectThrowWith<std::runtime_error>(
      [&] { queue().Submit<mira::Cast>(in, x, TensorOption(Shape({4}), DataType::kBFloat), y); },
      "Tensor copy/y is bfloat16, which needs the device extension cl_kor_bhalf");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<mira::Copy>(CopyOption({1}, 0, {}, 0),
                                   TensorOption(Shape({4}), DataType::kFloat8_e5m2), x,
                                   TensorOption(Shape({4}), DataType::kFloat), y);
      },
      "Tensor strided_copy/x is an 8-bit float, which needs the device extension cl_kor_fp8");
}

}  // namespace
}  // namespace mira::testing
