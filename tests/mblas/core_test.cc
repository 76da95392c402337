// Element-type facts, shapes, the check line and matrices with their storage and dump file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "common/expect_throw.h"
#include "mblas/conversion.h"
#include "mblas/matrix.h"

namespace mblas {
namespace {

using mira::testing::ExpectThrowWith;

// Pins down element-type facts, dimension arithmetic, the check line and matrix storage by
// comparing results with values worked out by hand. Many refusals are matched on message text as
// well as exception type, so rewording a message can break a test. The matrix tests often read
// storage through typed data pointers, which exposes bit patterns, sharing and wrap-around that a
// converted value would hide. Dump tests go through a real file whose path and removal belong to
// the fixture, while printed output is captured around the call that prints it.
TEST(TypeTraitsTest, FactsAndRefusals) {
  // Indexed by the numeric value of DataType, so the entries must stay in enumerator order and
  // there must be at least kNumDataTypes of them, or the loop reads past the array.
  const size_t sizes[] = {2, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 1};
  for (int c = 0; c < kNumDataTypes; ++c) {
    EXPECT_EQ(TypeTraitsHelper::GetSize(static_cast<DataType>(c)), sizes[c]);
  }
  EXPECT_EQ(TypeTraitsHelper::GetBits(kDouble), 64u);
  ExpectThrowWith<std::invalid_argument>([] { TypeTraitsHelper::GetSize(kUnknown); },
                                         "Unsupport data type: -1");
  // The table above covers values 0 to 14, so 15 is the first value past the known types.
  ExpectThrowWith<std::invalid_argument>([] { TypeTraitsHelper::Str(static_cast<DataType>(15)); },
                                         "Str unsupport data type: 15");
  EXPECT_EQ(TypeTraitsHelper::Str(kFloat8_e4m3fn), "DataType::kFloat8_e4m3fn");
  EXPECT_FALSE(TypeTraitsHelper::IsIntegral(kBool, false));
  EXPECT_TRUE(TypeTraitsHelper::IsIntegral(kBool, true));
  EXPECT_FALSE(TypeTraitsHelper::IsFloattingPoint(kBool));
  EXPECT_TRUE(TypeTraitsHelper::IsFloattingPoint(kFloat8_e5m2));
  EXPECT_TRUE(TypeTraitsHelper::IsSigned(kBool));
  EXPECT_TRUE(TypeTraitsHelper::IsSigned(kFloat8_e5m2));
  EXPECT_FALSE(TypeTraitsHelper::IsSigned(kUInt8));
  EXPECT_EQ(TypeTraitsHelper::GetMaxValueStr(kUInt64), "18446744073709551615ull");
  EXPECT_EQ(TypeTraitsHelper::GetMinValueStr(kInt64), "-9223372036854775808ll");
  // The text for half is its bit pattern as an integer: 31743 is 0x7BFF, the largest finite half,
  // one below the infinity pattern 0x7C00.
  EXPECT_EQ(TypeTraitsHelper::GetMaxValueStr(kHalf), "31743");
  EXPECT_EQ(TypeTraitsHelper::GetMaxValueStr(kFloat),
            "340282346638528859811704183484516925440.000000f");
  EXPECT_EQ(TypeTraitsHelper::GetMinValueStr(kDouble).substr(0, 5), "-1797");
  // One sign, 309 integer digits and the 7 characters of ".000000"; unlike the float text there is
  // no suffix.
  EXPECT_EQ(TypeTraitsHelper::GetMinValueStr(kDouble).size(), 1 + 309 + 7u);
  EXPECT_EQ(TypeTraitsHelper::GetAccumType(kUInt32), kInt64);
  EXPECT_EQ(TypeTraitsHelper::GetAccumType(kFloat8_e4m3fn), kFloat);
}

TEST(TypeTraitsTest, Promotion) {
  struct Case {
    DataType a, b, result;
  };
  // Small integers widen to kInt32 even when both sides match. A floating type wins over an
  // integer whatever the widths, so kInt64 with the one-byte kFloat8_e4m3fn gives the latter.
  // kBFloat with kHalf is listed in both orders because the result must not depend on argument
  // order.
  const Case cases[] = {
      {kInt8, kInt8, kInt32},
      {kBool, kBool, kInt32},
      {kUInt16, kInt16, kInt32},
      {kInt8, kUInt32, kUInt32},
      {kUInt32, kInt64, kInt64},
      {kInt64, kUInt64, kUInt64},
      {kInt64, kFloat8_e4m3fn, kFloat8_e4m3fn},
      {kFloat8_e5m2, kHalf, kHalf},
      {kBFloat, kHalf, kBFloat},
      {kHalf, kBFloat, kBFloat},
      {kFloat, kDouble, kDouble},
  };
  for (const Case& c : cases) EXPECT_EQ(TypePromote(c.a, c.b), c.result) << c.a << " " << c.b;
  // The wording is that of Str, not of GetSize, so the refusal is tied to that helper's message.
  ExpectThrowWith<std::invalid_argument>([] { TypePromote(kUnknown, kFloat); },
                                         "Str unsupport data type: -1");
}

TEST(ShapeTest, SizesStridesAndText) {
  EXPECT_EQ(Shape().size(), 0);
  EXPECT_FALSE(Shape().IsValid());
  EXPECT_FALSE(Shape({2, 0, 3}).IsValid());
  EXPECT_EQ(Shape({65536, 65536}).size(), 4294967296);  // 64-bit product, never wrapped
  // Row-major, counted in elements: the first axis steps over 3 * 4 = 12, the second over 4, the
  // last over 1.
  EXPECT_EQ(Shape({2, 3, 4}).strides(), (std::vector<int64_t>{12, 4, 1}));
  EXPECT_TRUE(Shape().strides().empty());
  EXPECT_EQ(Shape({2, 3, 4}).Str(), "[2,3,4]");
  EXPECT_EQ(Shape().Str(), "[]");
  EXPECT_EQ(VectorToString(std::vector<int>{-1, 2}), "[-1,2]");
  EXPECT_EQ(Shape({2, 3, 4})[-1], 4);
  // With rank 2 the legal indices run from -2 to 1; both neighbours of that range must throw.
  EXPECT_THROW(Shape({2, 3})[2], std::out_of_range);
  EXPECT_THROW(Shape({2, 3})[-3], std::out_of_range);
}

TEST(ShapeTest, Rearrangements) {
  const Shape s({2, 3, 4});
  // Both bounds are inclusive and negative ones count from the end: -1 becomes 3, so axes 1 to 3
  // are kept. That is why Slice(0, 0) below still yields one dim.
  EXPECT_EQ(Shape({2, 3, 4, 5}).Slice(1, -1).dims(), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(Shape({2, 3, 4, 5}).Slice(0, 0).dims(), (std::vector<int64_t>{2}));
  EXPECT_EQ(s.Slice(5, 7).ndim(), 0u);
  // The start -2 resolves to axis 1 and the end 10 is cut back to the last axis, whereas a start
  // beyond the end gives an empty shape.
  EXPECT_EQ(s.Slice(-2, 10).dims(), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(s.Slice(2, 1).ndim(), 0u);
  EXPECT_EQ(s.Expand(-1).dims(), (std::vector<int64_t>{2, 3, 4, 1}));
  EXPECT_EQ(s.Expand(0).dims(), (std::vector<int64_t>{1, 2, 3, 4}));
  // -1 appends, but -2 resolves against the old rank 3 to axis 1 and the new dim goes in front of
  // it. Resolving against the new rank 4 would give [2,3,1,4].
  EXPECT_EQ(s.Expand(-2).dims(), (std::vector<int64_t>{2, 1, 3, 4}));
  EXPECT_EQ(Shape({3, 5}).ExpandTo(0, 4).dims(), (std::vector<int64_t>{1, 1, 3, 5}));
  EXPECT_EQ(s.Transpose({2, 0, 1}).dims(), (std::vector<int64_t>{4, 2, 3}));
  // An order shorter than the rank permutes only the trailing axes, so the leading 2 stays. A
  // longer order, as below, is refused.
  EXPECT_EQ(s.Transpose({-1, -2}).dims(), (std::vector<int64_t>{2, 4, 3}));
  ExpectThrowWith<std::invalid_argument>([] { Shape({4, 5}).Transpose({1, 0, 2}); },
                                         "Invalid transpose order [1,0,2] with shape [4,5]");
  // The -1 is inferred as 24 / 4 = 6; with 5 in its place the division leaves a remainder and the
  // reshape is refused.
  EXPECT_EQ(s.Reshape({4, -1}).dims(), (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(s.Reshape({-1}).dims(), (std::vector<int64_t>{24}));
  EXPECT_EQ(Shape({3, 4}).Reshape({-1, 4}).dims(), (std::vector<int64_t>{3, 4}));
  ExpectThrowWith<std::invalid_argument>([&] { s.Reshape({5, -1}); },
                                         "Cannot reshape: [2,3,4] to [5,-1]");
  ExpectThrowWith<std::invalid_argument>(
      [] { Shape({2, 3}).Reshape({4}); },
      "Cannot reshape: [2,3] to [4], total size mismatch: 6 vs 4");
  // An empty shape has size 0 while the product over an empty target list is 1, so even this
  // apparent no-op is a mismatch.
  ExpectThrowWith<std::invalid_argument>([] { Shape().Reshape({}); },
                                         "Cannot reshape: [] to [], total size mismatch: 0 vs 1");
  // Only a single -1 can be inferred. Two are left as they are, and their product (-1) * (-1) is
  // the 1 in the message.
  ExpectThrowWith<std::invalid_argument>(
      [] { Shape({6}).Reshape({-1, -1}); },
      "Cannot reshape: [6] to [-1,-1], total size mismatch: 6 vs 1");
  ExpectThrowWith<std::invalid_argument>([] { Shape({6}).Reshape({-2, 3}); },
                                         "Invalid reshape size: [-2,3]");
  EXPECT_EQ(Shape({2, 3}).Insert(-1, 1).dims(), (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(Shape({2, 3}).Insert(0, 7).dims(), (std::vector<int64_t>{7, 2, 3}));
  EXPECT_EQ(Shape({2, 3}).Erase(0).dims(), (std::vector<int64_t>{3}));
  EXPECT_EQ(GetRealAxisWithMaxDim(-1, 3), 3);
  ExpectThrowWith<std::out_of_range>([] { GetRealAxisWithMaxDim(4, 3); },
                                     "index 4 out of range, the max dimension is 3");
}

TEST(ShapeTest, Broadcasting) {
  // Dims are aligned from the right: 5 with 1 gives 5, 1 with 4 gives 4, and the 3 has no partner.
  EXPECT_EQ(BroadcastShape(Shape({3, 1, 5}), Shape({4, 1})).dims(),
            (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(BroadcastShape(Shape(), Shape({2, 3})).dims(), (std::vector<int64_t>{2, 3}));
  ExpectThrowWith<std::runtime_error>([] { BroadcastShape(Shape({2, 3}), Shape({3, 3})); },
                                      "Cannot broadcast shapes");
  EXPECT_FALSE(CanBroadcastShape(Shape({2, 3}), Shape({3, 3})));
  EXPECT_TRUE(CanBroadcastShape(Shape({1}), Shape({7, 5})));
  // The stretched axis gets stride 0, so all four columns read the same source element; the
  // matching axis keeps its own stride of 1.
  EXPECT_EQ(Shape({3, 1}).GetBroadcastStrides(Shape({3, 4}), 0, -1), (std::vector<int64_t>{1, 0}));
  ExpectThrowWith<std::invalid_argument>(
      [] { Shape({3, 2}).GetBroadcastStrides(Shape({3, 4}), 0, -1); },
      "Cannot get broadcast strides[0, -1] from [3,2] to [3,4]");
  auto floor_div = [](int64_t a, int64_t b) { return a / b; };
  // (7 + 1 + 1 - 3) / 2 + 1 = 4, and the reverse call gives (4 - 1) * 2 + 3 - 1 - 1 = 7. The
  // rounding is passed in as a callable.
  EXPECT_EQ(ComputeFilterSize(7, 3, 1, 1, 2, 1, floor_div), 4);
  EXPECT_EQ(ComputeUnFilterSize(4, 3, 1, 1, 2, 1), 7);
}

TEST(LoggerTest, CheckLineAndLevels) {
  testing::internal::CaptureStdout();
  int after = 0;
  MBLAS_CHECK(1 + 1 == 2);
  // Fails because after is still 0. The assignment on the next line proves that a failed check
  // prints and lets execution continue.
  MBLAS_CHECK(after == 1);
  after = 1;
  {
    Logger(7, "MBLAS", __FILE__, __LINE__) << "seven";
  }
  {
    Logger(-1, "MBLAS", __FILE__, __LINE__) << "minus";
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(after, 1);  // the failed check went on
  // regex_match has to cover the whole output, so this also shows that the passing check printed
  // nothing and that each message ends in one newline. Levels 7 and -1 both fall back to UNKNOWN.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[E\] \[MBLAS\] Check 'after == 1' fail!\n)"
      R"(\[[^\]]*\] \[UNKNOWN\] \[MBLAS\] seven\n)"
      R"(\[[^\]]*\] \[UNKNOWN\] \[MBLAS\] minus\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(MatrixTest, ConstructionAndFill) {
  EXPECT_EQ(Matrix().dtype(), kUnknown);
  EXPECT_EQ(Matrix().size(), 0);
  EXPECT_EQ(Empty({2, 3}, kInt16).nbytes(), 12u);
  EXPECT_EQ(Empty({}, kFloat).nbytes(), 0u);
  ExpectThrowWith<std::invalid_argument>([] { Empty({2}, static_cast<DataType>(15)); },
                                         "Unsupport data type: 15");
  EXPECT_THROW(Empty({-2}, kFloat), std::length_error);
  // 2^62 * 8 is 2^65, which would wrap to 0 in 64 bits and look like an empty matrix, so the
  // overflow has to be detected.
  EXPECT_THROW(Empty({int64_t{1} << 62, 8}, kFloat), std::length_error);

  Matrix ones_bool = Ones({2}, kBool);
  EXPECT_EQ(ones_bool.data<int8_t>()[1], 1);
  // Read as raw bits: 0x3C00 is 1.0 in half, and 0x38 is 1.0 in the e4m3fn layout.
  EXPECT_EQ(Ones({2}, kHalf).data<uint16_t>()[1], 0x3C00);
  EXPECT_EQ(Ones({1}, kFloat8_e4m3fn).data<uint8_t>()[0], 0x38);

  struct Case {
    DataType type;
    double value;
    double expect;
  };
  // 16777217 is 2^24 + 1, which float cannot hold, so the integer fill must not pass through
  // float. Fractions are cut toward zero. 1e-50 is nonzero as a double but zero as a float and
  // fills bool with 0, while NAN gives 1.
  const Case doubles[] = {{kDouble, 0.1, 0.1}, {kInt32, 16777217.0, 16777217.0},
                          {kInt8, 1.5, 1},     {kInt8, -1.5, -1},
                          {kBool, 1e-50, 0},   {kBool, NAN, 1}};
  for (const Case& c : doubles) {
    Matrix m = Empty({3}, c.type).Fill_(c.value);
    EXPECT_EQ(m.CastTo(kDouble).data<double>()[2], c.expect) << c.type << " " << c.value;
  }
  // Integers wrap to the element width: 300 - 256 = 44, and -1 becomes 65535 below. Float instead
  // rounds 2^24 + 1 to 2^24, and 70000 exceeds the half range and becomes infinity.
  EXPECT_EQ(Empty({2}, kUInt8).Fill_(300).data<uint8_t>()[1], 44);
  EXPECT_EQ(Empty({2}, kUInt16).Fill_(-1).data<uint16_t>()[1], 65535);
  EXPECT_EQ(Empty({2}, kFloat).Fill_((1L << 24) + 1).data<float>()[1], 16777216.0f);
  EXPECT_EQ(Empty({2}, kHalf).Fill_(70000.0).data<uint16_t>()[0], 0x7C00);
}

TEST(MatrixTest, SharingCloningAndShapeMembers) {
  Matrix a = Empty({2, 3}, kInt32);
  Matrix b = a;
  // Copying a Matrix shares both storage and shape, so the reshape and the fill made through b are
  // visible in a.
  b.Reshape_({3, 2}).Fill_(5);
  EXPECT_EQ(a.shape().dims(), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(a.data<int32_t>()[5], 5);
  Matrix c = a.Clone();
  a.Fill_(6);
  EXPECT_EQ(c.data<int32_t>()[5], 5);
  EXPECT_FALSE(a == c);
  c.data<int32_t>()[5] = 6;
  EXPECT_FALSE(a == c);  // the other elements still differ
  c.Fill_(6);
  EXPECT_TRUE(a == c);
  EXPECT_TRUE(Empty({6}, kInt32).Fill_(6) == a);  // shapes are not compared

  Matrix column = Empty({4, 1}, kFloat);
  EXPECT_EQ(column.Squeeze(-1).shape().dims(), (std::vector<int64_t>{4}));
  // Squeeze drops an axis only if its dim is 1. Seeing [4,1] here also shows that the earlier
  // Squeeze(-1) left column itself unchanged.
  EXPECT_EQ(column.Squeeze(0).shape().dims(), (std::vector<int64_t>{4, 1}));
  Matrix row = Empty({4}, kFloat);
  EXPECT_EQ(row.Unsqueeze(-1).shape().dims(), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(row.Unsqueeze(0).shape().dims(), (std::vector<int64_t>{1, 4}));
  EXPECT_THROW(row.Unsqueeze(3), std::out_of_range);
  Matrix r = Empty({2, 3}, kInt8);
  for (int i = 0; i < 6; ++i) r.data<int8_t>()[i] = static_cast<int8_t>(i);
  r.Reverse_();
  EXPECT_EQ(r.shape().dims(), (std::vector<int64_t>{3, 2}));
  // Only the dims are reversed and the elements stay in place. A real transpose would hold
  // 0,3,1,4,2,5, with 2 at this index.
  EXPECT_EQ(r.data<int8_t>()[4], 4);

  float host[4] = {1, 2, 3, 4};
  // The matrix works directly on host, a stack array it cannot own, so host must outlive it.
  // Fill_, Load and Reset write through to host, while the clone keeps its own elements.
  Matrix mapped(Shape({2, 2}), kFloat, host);
  Matrix deep = mapped.Clone();
  mapped.Fill_(0.0);
  EXPECT_EQ(host[3], 0.0f);
  EXPECT_EQ(deep.data<float>()[3], 4.0f);
  mapped.Load(deep.data());
  EXPECT_EQ(host[2], 3.0f);
  mapped.Reset();
  EXPECT_EQ(host[0], 0.0f);
}

class DumpTest : public ::testing::Test {
 protected:
  // Runs after each test, also after a failed assertion. Both tests use the same path within a
  // process, so a leftover file would otherwise reach the next one; the process id keeps parallel
  // runs apart.
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_ = ::testing::TempDir() + "mblas_dump_test_" + std::to_string(getpid()) + ".bin";
};

TEST_F(DumpTest, DumpThenLoadGivesTheSameBytes) {
  for (DataType type : {kHalf, kFloat, kDouble, kInt8, kUInt64, kFloat8_e5m2, kBool}) {
    Matrix typed = Empty({2, 3}, type);
    for (size_t i = 0; i < typed.nbytes(); ++i)
      typed.data<uint8_t>()[i] = static_cast<uint8_t>(i * 29 + 3);
    typed.Dump(path_);
    std::ifstream file(path_, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file size. The path is reused, so going from 48 bytes for
    // kDouble to 6 for kInt8 also shows that Dump replaces the old content.
    EXPECT_EQ(static_cast<size_t>(file.tellg()), typed.nbytes());
    Matrix loaded = LoadMatrix({2, 3}, type, path_);
    // Bytes are compared rather than elements, since an arbitrary pattern may be a NaN, which is
    // unequal to itself.
    EXPECT_EQ(std::memcmp(loaded.data(), typed.data(), typed.nbytes()), 0);
  }
  Empty({}, kFloat).Dump(path_);
  std::ifstream empty(path_, std::ios::binary | std::ios::ate);
  EXPECT_EQ(empty.tellg(), 0);
}

TEST_F(DumpTest, WrongSizeAndMissingFilesAreRefused) {
  {
    // The enclosing block closes the stream, so all 23 bytes are on disk before the load. The
    // matrix needs 2 * 3 * 4 = 24.
    std::ofstream file(path_, std::ios::binary);
    file << std::string(23, 'x');
  }
  Matrix m = Empty({2, 3}, kFloat).Fill_(1.0);
  ExpectThrowWith<std::invalid_argument>([&] { m.LoadFromFile(path_); },
                                         "File " + path_ + " size mismatch: 23 vs 24");
  // The size is checked before any element is overwritten, so the matrix keeps its old contents.
  EXPECT_EQ(m.data<float>()[0], 1.0f);
  ExpectThrowWith<std::invalid_argument>([&] { LoadMatrix({2, 3}, kFloat, path_ + ".missing"); },
                                         "File not found " + path_ + ".missing");
  testing::internal::CaptureStdout();
  // A dump that cannot open its file reports through the check line and returns, unlike the loads
  // above, which throw.
  m.Dump("/nonexistent-dir/x.bin");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Check '0' fail!"), std::string::npos);
}

}  // namespace
}  // namespace mblas
