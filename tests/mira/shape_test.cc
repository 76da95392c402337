/*
 * Checks the shape arithmetic that the rest of the library builds on: element counts, strides,
 * reshaping, edits of dimensions, and broadcasting. Shape counts sizes and strides in elements,
 * and TensorOption combines one with a data type to get bytes and the span of memory touched. The
 * helpers for axes, text and logging are tested at the end. Much of the file fixes the behaviour
 * at the edges: no dimensions, zero or negative sizes, overflow, and positions one past the end.
 */
#include "mira/shape.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "mira/tensor_option.h"
#include "mira/util.h"

namespace mira {
namespace {

using testing::ExpectThrowWith;
using V = std::vector<long>;

TEST(Shape, ConstructionAndElementCount) {
  Shape s({2, 3, 4});
  // Built from the last dimension outwards: 1, then 4, then 3 * 4 = 12.
  EXPECT_EQ(s.strides(), V({12, 4, 1}));
  EXPECT_EQ(s.size(), 24);
  // A stride multiplies the sizes to its right, so the 0 in the middle clears the first stride and
  // leaves the other two as usual.
  EXPECT_EQ(Shape({2, 0, 3}).strides(), V({0, 3, 1}));
  EXPECT_EQ(Shape({2, 0, 3}).size(), 0);
  // No dimensions means no elements here, not the single element of a scalar.
  EXPECT_EQ(Shape(std::vector<long>{}).size(), 0);
  EXPECT_TRUE(Shape(std::vector<long>{}).strides().empty());
  EXPECT_EQ(Shape(std::vector<long>{}).Str(), "[]");
  EXPECT_EQ(Shape({2, 3, 4}).Str(), "[2,3,4]");
  // Counts are 64-bit: no silent wrap at 2^31 or 2^32.
  EXPECT_EQ(Shape({65536, 65536}).size(), int64_t{1} << 32);
  EXPECT_EQ(Shape({2, 1L << 30}).size(), int64_t{1} << 31);
  // The product 2^80 is refused when size() is asked for. Construction succeeds, as the strides
  // 2^40 and 1 both fit.
  EXPECT_THROW(Shape({1L << 40, 1L << 40}).size(), std::overflow_error);
  // Strides are checked the same way; only real strides count, not the product of all sizes.
  EXPECT_EQ(Shape({1L << 40, 1L << 40}).strides(), V({1L << 40, 1}));
  // With one more dimension in front, its stride would be 2^80, so the constructor itself throws.
  // The leading 0 in the next case does not help, because a dimension's own size is not part of
  // its stride.
  EXPECT_THROW(Shape({2, 1L << 40, 1L << 40}), std::overflow_error);
  EXPECT_THROW(Shape(V{0, 1L << 40, 1L << 40}), std::overflow_error);
  // Strides given by the caller are kept as they are; {1, 2} lays the 2x3 array out by columns.
  V strides = {1, 2};
  EXPECT_EQ(Shape(V{2, 3}, IntArrayRef(strides)).strides(), V({1, 2}));
  V one = {1};
  ExpectThrowWith<std::runtime_error>([&] { Shape(V{2, 3}, IntArrayRef(one)); },
                                      "New shape dims of sizes and strides mismatch 2 vs 1");
  EXPECT_EQ(Shape({2, 3, 4})[-1], 4);
  EXPECT_THROW(Shape({2, 3, 4})[3], std::out_of_range);
}

TEST(Shape, Reshape) {
  Shape s({2, 3, 4});
  // The -1 is worked out from the rest: 24 / 4 = 6.
  Shape r = s.Reshape({-1, 4});
  EXPECT_EQ(r.dims(), V({6, 4}));
  EXPECT_EQ(r.strides(), V({4, 1}));
  // 24 is not a multiple of 5, so there is no size to put in place of the -1.
  ExpectThrowWith<std::runtime_error>([&] { s.Reshape({5, -1}); },
                                      "Cannot reshape: [2, 3, 4] to [5, -1]");
  ExpectThrowWith<std::runtime_error>([&] { s.Reshape({3, 3}); },
                                      "Cannot reshape: [2, 3, 4] to [3, 3], total size mismatch: 24 vs 9");
  ExpectThrowWith<std::runtime_error>([&] { s.Reshape({-2, 12}); }, "Invalid reshape size: [-2, 12]");
  // A second -1 is not inferred: the two multiply to 1, which explains the "24 vs 1" in the text.
  ExpectThrowWith<std::runtime_error>([&] { s.Reshape({-1, -1}); },
                                      "Cannot reshape: [2, 3, 4] to [-1, -1], total size mismatch: 24 vs 1");
  // An empty list of sizes has product 1, so a one-element shape may take it. A shape without
  // dimensions counts 0 and may not, even though source and target look the same.
  EXPECT_EQ(Shape({1}).Reshape({}).ndim(), 0u);
  ExpectThrowWith<std::runtime_error>([] { Shape(V{}).Reshape({}); },
                                      "Cannot reshape: [] to [], total size mismatch: 0 vs 1");
  // Reshape_ changes the object, where Reshape above returns a new shape and leaves s alone.
  Shape in_place({2, 3});
  in_place.Reshape_({-1});
  EXPECT_EQ(in_place.dims(), V({6}));
  EXPECT_THROW(in_place.Reshape_({4}), std::runtime_error);
  EXPECT_EQ(in_place.dims(), V({6}));  // a failed in-place form leaves the shape alone
}

TEST(Shape, DimensionArithmetic) {
  struct Case {
    const char* what;
    Shape got;
    V want;
  };
  Shape s({2, 3});
  Shape t({2, 3, 4});
  // Expand inserts a 1 at the axis, and -1 appends it at the end. ExpandTo repeats this up to the
  // wanted number of dimensions; with that number already reached it returns the shape unchanged,
  // even for axis 7. Slice limits an end that is too large and gives no dimensions when start is
  // not below end.
  const Case cases[] = {
      {"Expand(0)", s.Expand(0), {1, 2, 3}},
      {"Expand(1)", s.Expand(1), {2, 1, 3}},
      {"Expand(-2)", s.Expand(-2), {1, 2, 3}},
      {"Expand(-1)", s.Expand(-1), {2, 3, 1}},
      {"Expand(2)", s.Expand(2), {2, 3, 1}},
      {"ExpandTo(0,4)", s.ExpandTo(0, 4), {1, 1, 2, 3}},
      {"ExpandTo(2,4)", s.ExpandTo(2, 4), {2, 3, 1, 1}},
      {"ExpandTo(-1,4)", s.ExpandTo(-1, 4), {2, 3, 1, 1}},
      {"ExpandTo(7,2)", s.ExpandTo(7, 2), {2, 3}},
      {"Transpose({2,0,1})", t.Transpose({2, 0, 1}), {4, 2, 3}},
      {"Transpose({-1,-2})", t.Transpose({-1, -2}), {2, 4, 3}},
      {"Transpose({1,0})", t.Transpose({1, 0}), {2, 3, 2}},
      {"Reverse", t.Reverse(), {4, 3, 2}},
      {"Insert(0,5)", s.Insert(0, 5), {5, 2, 3}},
      {"Insert(-1,5)", s.Insert(-1, 5), {2, 3, 5}},
      {"Insert(2,5)", s.Insert(2, 5), {2, 3, 5}},
      {"Erase(1)", t.Erase(1), {2, 4}},
      {"Erase(0) of [5]", Shape({5}).Erase(0), {}},
      {"Slice(0,-3)", Shape({2, 3, 4, 5}).Slice(0, -3), {2, 3}},
      {"Slice(1,10)", Shape({2, 3, 4, 5}).Slice(1, 10), {3, 4, 5}},
      {"Slice(4,5)", Shape({2, 3, 4, 5}).Slice(4, 5), {}},
      {"Slice(2,1)", Shape({2, 3, 4, 5}).Slice(2, 1), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.dims(), c.want) << c.what;
  // Strides are computed again for the remaining sizes [2, 4]; the old 12 and 1 would skip over
  // elements.
  EXPECT_EQ(t.Erase(1).strides(), V({4, 1}));
  EXPECT_EQ(s.Slice(0, 0).strides(), V({0}));
  ExpectThrowWith<std::runtime_error>([&] { t.Transpose({0, 1, 2, 3}); },
                                      "Invalid transpose order [0, 1, 2, 3] with shape [2, 3, 4]");
  // The same axis 7 that passed in the table throws once a dimension really has to be inserted.
  EXPECT_THROW(s.ExpandTo(7, 4), std::out_of_range);
  // Insert accepts the position just past the last dimension, 2 for this shape, but nothing beyond
  // it. Erase needs an existing dimension, so 2 is already out of range there.
  EXPECT_THROW(s.Insert(4, 1), std::out_of_range);
  EXPECT_THROW(s.Erase(2), std::out_of_range);
}

TEST(TensorOption, Bytes) {
  TensorOption opt(Shape({2, 3}), DataType::kFloat);
  EXPECT_EQ(opt.bytes(), 24);
  EXPECT_EQ(opt.item_size(), 4u);
  // The element strides 3 and 1, times 4 bytes per float.
  EXPECT_EQ(opt.GetStrideInBytes(), V({12, 4}));
  TensorOption none;
  EXPECT_EQ(none.bytes(), 0);
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_FALSE(opt.IsEmpty());
  // A negative size made a negative byte count, which every "fits the buffer" check passed; two
  // of them a positive one.
  for (const V& dims : {V({-5, 33}), V({-2, -3}), V({4, 0, -1})}) {
    SCOPED_TRACE(Shape(dims).Str());
    // {4, 0, -1} multiplies to 0 and {-2, -3} to 6, so the sign has to be tested for each size and
    // not for the product.
    ExpectThrowWith<std::invalid_argument>(
        [&] { TensorOption(Shape(dims), DataType::kFloat).bytes(); },
        MakeMessage("Byte size of sizes ", dims, " is refused: a size is negative"));
  }
}

// The bytes the elements occupy, relative to element 0: what two operands' overlap is judged by.
TEST(TensorOption, ByteSpan) {
  // Expected span as a half-open byte range: hi lies just past the last byte of the highest
  // element. Without strides the shape is dense and row-major.
  struct Case {
    V dims;
    std::optional<V> strides;
    __int128 lo;
    __int128 hi;
  };
  // For the flipped rows, stride -3 puts the lowest element at -3, or -12 bytes, and the highest
  // at index 2, whose end is 3 * 4 = 12. The expanded shape has 12 elements, but stride 0 lays its
  // four rows over the same 3 floats, hence 12 bytes.
  const std::vector<Case> cases = {
      {{2, 3}, std::nullopt, 0, 24},
      {{4, 3}, V({0, 1}), 0, 12},    // expanded
      {{2, 3}, V({-3, 1}), -12, 12},  // flipped rows
      {{3, 2}, V({1, 3}), 0, 24},     // transposed
      {{2, 0}, std::nullopt, 0, 0},
      {{}, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shape(c.dims).Str());
    // The ArrayRef points into the case's own vector, which lives through the whole loop.
    const TensorOption option(Shape(c.dims, c.strides ? std::optional<ArrayRef<long>>(*c.strides)
                                                       : std::nullopt),
                              DataType::kFloat);
    const auto [lo, hi] = option.ByteSpan();
    // Compared inside EXPECT_TRUE and cast for the message because standard streams have no output
    // operator for __int128.
    EXPECT_TRUE(lo == c.lo && hi == c.hi)
        << static_cast<int64_t>(lo) << ", " << static_cast<int64_t>(hi);
  }
}

TEST(Broadcast, SizesAndShapes) {
  // Sizes are lined up from the last dimension and absent leading ones count as 1, so {4, 1} with
  // {3} gives {4, 3}.
  EXPECT_EQ(BroadcastSizes({}, {2, 3}), V({2, 3}));
  EXPECT_EQ(BroadcastSizes({4, 1}, {3}), V({4, 3}));
  EXPECT_EQ(BroadcastSizes({2, 1, 5}, {3, 1}), V({2, 3, 5}));
  EXPECT_EQ(BroadcastSizes({0}, {1}), V({1}));
  // The last sizes 3 and 4 differ and neither is 1, so no common size exists.
  ExpectThrowWith<std::runtime_error>([] { BroadcastSizes({2, 3}, {4}); },
                                      "Cannot broadcast shapes [2, 3] and [4]");
  EXPECT_FALSE(CanBroadcast({2, 3}, {4}));
  EXPECT_TRUE(CanBroadcast({}, {4}));
  Shape b = BroadcastShape(Shape({4, 1}), Shape({3}));
  EXPECT_EQ(b.dims(), V({4, 3}));
  // The result has fresh row-major strides for [4, 3], not the strides of either operand.
  EXPECT_EQ(b.strides(), V({3, 1}));
}

TEST(Util, AxesFloatsAndMessages) {
  // A negative axis counts from the end, so with 3 dimensions -1 is 2, and 3 and -4 are the first
  // values out of range on each side.
  EXPECT_EQ(GetRealAxis(-1, 3), 2);
  ExpectThrowWith<std::out_of_range>([] { GetRealAxis(3, 3); },
                                     "index 3 out of range, the max dimension is 3");
  ExpectThrowWith<std::out_of_range>([] { GetRealAxis(-4, 3); },
                                     "index -4 out of range, the max dimension is 3");
  // This variant names a position for insertion, where one past the last dimension is valid. So -1
  // means 3, and the limits move out to 4 and -5.
  EXPECT_EQ(GetRealAxisWithMaxDim(-1, 3), 3);
  EXPECT_EQ(GetRealAxisWithMaxDim(3, 3), 3);
  EXPECT_THROW(GetRealAxisWithMaxDim(4, 3), std::out_of_range);
  EXPECT_THROW(GetRealAxisWithMaxDim(-5, 3), std::out_of_range);
  EXPECT_EQ(FloatToString(0.5f, 9, false), "0.500000000");
  // Nine digits show the float nearest to a third, which is why the last ones are 343 and not 333.
  EXPECT_EQ(FloatToString(1.0f / 3, 9, false), "0.333333343");
  EXPECT_EQ(FloatToString(2, 1, true), "2.0f");
  EXPECT_EQ(MakeMessage("a ", std::vector<long>{}, " b ", DataType::kFloat, " ", 7ul),
            "a [] b DataType::kFloat 7");
  // Comparing addresses checks that the function returns a reference to one lasting object and not
  // a new string for each call.
  EXPECT_EQ(&GetDefautPlatform(), &GetDefautPlatform());
  EXPECT_EQ(GetDefautPlatform(), "opencl");
}

TEST(Util, LoggerPrintsOneLine) {
  ::testing::internal::CaptureStdout();
  { Logger(7, "MIRA", __FILE__, __LINE__).stream << "hello " << 3; }
  { MIRA_LOGW << "careful"; }
  std::string out = ::testing::internal::GetCapturedStdout();
  // "[YYYY-mm-dd HH:MM:SS] [UNKNOWN] [MIRA] hello 3"
  EXPECT_EQ(out.substr(0, 1), "[");
  // The bracket and the 19-character timestamp take up 20 characters, so the text compared starts
  // at the closing bracket. Its 30 characters run over the newline into the next line's "[20", the
  // start of the year, which shows that exactly one newline ends the message. Level 7 has no name
  // and prints as UNKNOWN.
  EXPECT_EQ(out.substr(20, 30), "] [UNKNOWN] [MIRA] hello 3\n[20");
  EXPECT_NE(out.find("] [W] [MIRA] careful\n"), std::string::npos);
}

}  // namespace
}  // namespace mira
