#include "mblas/function/binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "mblas/function/broadcast_to.h"
#include "ops_test_util.h"

namespace mblas::testing {
namespace {

using Dims = std::vector<int64_t>;

// The broadcast shape by numpy's rule, and the flat index of x read for output element i.
Dims Broadcast(const Dims& a, const Dims& b) {
  Dims out(std::max(a.size(), b.size()), 1);
  for (size_t j = 0; j < out.size(); ++j) {
    const int64_t da = j < a.size() ? a[a.size() - 1 - j] : 1;
    const int64_t db = j < b.size() ? b[b.size() - 1 - j] : 1;
    out[out.size() - 1 - j] = da == 1 ? db : da;
  }
  return out;
}

size_t ReadIndex(const Dims& x, const Dims& out, size_t i) {
  size_t index = 0, stride = 1;
  for (size_t j = 0; j < x.size(); ++j) {
    const int64_t o = out[out.size() - 1 - j];
    const int64_t d = x[x.size() - 1 - j];
    const size_t coord = i % o;
    i /= o;
    if (d != 1) index += coord * stride;
    stride *= d;
  }
  return index;
}

std::vector<float> Seeded(size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 1.7f + offset) * scale;
  return v;
}

// Float arithmetic against a double-precision reference, rounded once to float (which is exact
// for one float operation), over broadcasting shapes, in all three forms.
TEST(Binary, FloatsMatchDoubleReference) {
  using Op = std::function<Matrix(const Matrix&, const Matrix&)>;
  using Ref = std::function<double(double, double)>;
  const std::vector<std::pair<Op, Ref>> ops = {
      {[](const Matrix& a, const Matrix& b) { return Add(a, b); }, std::plus<double>()},
      {[](const Matrix& a, const Matrix& b) { return a - b; }, std::minus<double>()},
      {[](const Matrix& a, const Matrix& b) { return Mul(a, b); }, std::multiplies<double>()},
      {[](const Matrix& a, const Matrix& b) { return a / b; }, std::divides<double>()},
  };
  const std::vector<std::pair<Dims, Dims>> shapes = {
      {{2, 3}, {3}},    {{2, 1}, {1, 3}},          {{4, 1, 3}, {2, 1}}, {{1}, {5}},
      {{3, 4}, {3, 4}}, {{2, 3, 4, 5}, {3, 1, 5}}, {{7, 1}, {7, 9}},
  };
  for (const auto& [da, db] : shapes) {
    const Dims dout = Broadcast(da, db);
    const Matrix a = Floats(Shape(da), Seeded(Shape(da).size(), 3.0f, 0.1f));
    const Matrix b = Floats(Shape(db), Seeded(Shape(db).size(), 2.0f, 0.7f));
    for (size_t k = 0; k < ops.size(); ++k) {
      SCOPED_TRACE(Shape(da).Str() + " op" + std::to_string(k) + " " + Shape(db).Str());
      const Matrix out = ops[k].first(a, b);
      ASSERT_EQ(out.shape().dims(), dout);
      ASSERT_EQ(out.dtype(), kFloat);
      const std::vector<float> got = Values<float>(out);
      const std::vector<float> va = Values<float>(a), vb = Values<float>(b);
      for (size_t i = 0; i < got.size(); ++i) {
        const double x = va[ReadIndex(da, dout, i)], y = vb[ReadIndex(db, dout, i)];
        EXPECT_EQ(got[i], static_cast<float>(ops[k].second(x, y))) << "element " << i;
      }
    }
  }
}

TEST(Binary, InPlaceOperatorsKeepTheLeftOperand) {
  Matrix a = Floats(Shape({2, 3}), {1, 2, 3, 4, 5, 6});
  const Matrix row = Floats(Shape({3}), {10, 20, 30});
  const Matrix copy = a;
  const Matrix sum = a + row;
  EXPECT_EQ(Values<float>(a), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Values<float>(sum), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  a += row;
  EXPECT_EQ(Values<float>(copy), Values<float>(sum));  // copies share the storage
  a -= row;
  a *= row;
  a /= Floats(Shape({1}), {2});
  EXPECT_EQ(Values<float>(a), (std::vector<float>{5, 20, 45, 20, 50, 90}));
  // A float matrix takes an int32 operand converted to float.
  a += Make(Shape({3}), kInt32, std::vector<int32_t>{1, -1, 2});
  EXPECT_EQ(Values<float>(a), (std::vector<float>{6, 19, 47, 21, 49, 92}));
}

// Wrapping integers, truncating division, IEEE division by zero, narrow floats through float
// with their overflow rules, bool logic, and promotion in the allocating forms.
TEST(Binary, EdgeCasesOfEveryTypeFamily) {
  {
    const Matrix a = Make(Shape({3}), kInt8, std::vector<int8_t>{100, 100, -128});
    const Matrix b = Make(Shape({3}), kInt8, std::vector<int8_t>{100, 27, -1});
    Matrix out(Shape({3}), kInt8);
    EXPECT_EQ(Printed([&] { Add(a, b, out); }), "");
    EXPECT_EQ(Values<int8_t>(out), (std::vector<int8_t>{-56, 127, 127}));
    const Matrix wide = Add(a, b);
    EXPECT_EQ(wide.dtype(), kInt32);
    EXPECT_EQ(Values<int32_t>(wide), (std::vector<int32_t>{200, 127, -129}));
    Matrix out32(Shape({3}), kInt32);
    Mul(a, b, out32);
    EXPECT_EQ(Values<int32_t>(out32), (std::vector<int32_t>{10000, 2700, 128}));
  }
  {
    Matrix out(Shape({1}), kUInt8);
    Sub(Make(Shape({1}), kUInt8, std::vector<uint8_t>{3}),
        Make(Shape({1}), kUInt8, std::vector<uint8_t>{5}), out);
    EXPECT_EQ(Values<uint8_t>(out)[0], 254);
    Matrix big(Shape({1}), kUInt16);
    Mul(Make(Shape({1}), kUInt16, std::vector<uint16_t>{65535}),
        Make(Shape({1}), kUInt16, std::vector<uint16_t>{65535}), big);
    EXPECT_EQ(Values<uint16_t>(big)[0], 1);
  }
  {
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    Matrix out(Shape({3}), kInt32);
    Div(Make(Shape({3}), kInt32, std::vector<int32_t>{7, kMin, -7}),
        Make(Shape({3}), kInt32, std::vector<int32_t>{-2, -1, 2}), out);
    EXPECT_EQ(Values<int32_t>(out), (std::vector<int32_t>{-3, kMin, -3}));
    const int64_t kMin64 = std::numeric_limits<int64_t>::min();
    Matrix out64(Shape({1}), kInt64);
    Div(Make(Shape({1}), kInt64, std::vector<int64_t>{kMin64}),
        Make(Shape({1}), kInt64, std::vector<int64_t>{-1}), out64);
    EXPECT_EQ(Values<int64_t>(out64)[0], kMin64);
  }
  {
    const Matrix q = Div(Floats(Shape({2}), {1, 0}), Floats(Shape({1}), {0}));
    EXPECT_EQ(Values<float>(q)[0], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(Values<float>(q)[1]));
  }
  struct Narrow {
    DataType type;
    float x, y;
    uint16_t bits;
  };
  for (const Narrow& c : std::vector<Narrow>{{kHalf, 65504, 32, 0x7C00},
                                             {kFloat8_e4m3fn, 240, 240, 0x7F},
                                             {kFloat8_e4m3fn, 448, 16, 0x7E},
                                             {kFloat8_e5m2, 57344, 8192, 0x7C}}) {
    SCOPED_TRACE(TypeTraitsHelper::Str(c.type));
    const Matrix sum =
        Add(Floats(Shape({1}), {c.x}).CastTo(c.type), Floats(Shape({1}), {c.y}).CastTo(c.type));
    ASSERT_EQ(sum.dtype(), c.type);
    uint16_t bits = 0;
    std::memcpy(&bits, sum.data(), sum.nbytes());
    EXPECT_EQ(bits, c.bits);
  }
  {
    const Matrix t = Make(Shape({1}), kBool, std::vector<int8_t>{1});
    const Matrix f = Make(Shape({1}), kBool, std::vector<int8_t>{0});
    Matrix out(Shape({1}), kBool);
    Add(t, t, out);
    EXPECT_EQ(Values<int8_t>(out)[0], 1);
    Sub(t, t, out);
    EXPECT_EQ(Values<int8_t>(out)[0], 0);
    Mul(t, f, out);
    EXPECT_EQ(Values<int8_t>(out)[0], 0);
    Div(t, t, out);
    EXPECT_EQ(Values<int8_t>(out)[0], 1);
  }
  {
    const Matrix d = Sub(Make(Shape({2}), kInt32, std::vector<int32_t>{5, 16777217}),
                         Floats(Shape({2}), {0.5f, 1.0f}));
    EXPECT_EQ(d.dtype(), kFloat);
    EXPECT_EQ(Values<float>(d), (std::vector<float>{4.5f, 16777216.0f - 1.0f}));
    const Matrix q = Div(Make(Shape({2}), kInt16, std::vector<int16_t>{7, -7}),
                         Make(Shape({2}), kInt16, std::vector<int16_t>{2, 2}));
    EXPECT_EQ(q.dtype(), kInt32);
    EXPECT_EQ(Values<int32_t>(q), (std::vector<int32_t>{3, -3}));
  }
}

TEST(Binary, ShapesTypesAndRefusals) {
  EXPECT_EQ(Mul(Floats(Shape({2, 1}), {1, 2}), Floats(Shape({3}), {1, 2, 3})).shape().dims(),
            (Dims{2, 3}));
  try {
    Mul(Floats(Shape({2}), {1, 2}), Floats(Shape({3}), {1, 2, 3}));
    ADD_FAILURE() << "expected Cannot broadcast shapes";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot broadcast shapes");
  }
  // An output without a type receives nothing and nothing is logged.
  Matrix empty;
  EXPECT_EQ(Printed([&] { Add(Floats(Shape({1}), {1}), Floats(Shape({1}), {2}), empty); }), "");

  // An output of a type the inputs do not promote to: the check line, then the values computed
  // in the output's type.
  Matrix wide(Shape({2}), kDouble);
  const std::string line =
      Printed([&] { Add(Floats(Shape({2}), {1.5f, 2}), Floats(Shape({1}), {1}), wide); });
  EXPECT_TRUE(EndsWith(line, CheckLine("out.dtype() == convert_type"))) << line;
  EXPECT_EQ(Values<double>(wide), (std::vector<double>{2.5, 3}));

  // A zero integer divisor is refused before anything is written.
  Matrix out = Make(Shape({2}), kInt32, std::vector<int32_t>{-9, -9});
  EXPECT_THROW(Div(Make(Shape({2}), kInt32, std::vector<int32_t>{4, 5}),
                   Make(Shape({2}), kInt32, std::vector<int32_t>{2, 0}), out),
               std::invalid_argument);
  EXPECT_EQ(Values<int32_t>(out), (std::vector<int32_t>{-9, -9}));

  // An operand with no element to read is refused, with the check line, instead of read.
  const std::string refused = PrintedBeforeThrow<std::invalid_argument>(
      [] { Add(Floats(Shape({0}), {}), Floats(Shape({1}), {1})); });
  EXPECT_TRUE(EndsWith(refused, CheckLine("CanServeBroadcast(a, out)"))) << refused;
  Matrix no_dims;  // type -1: promotion refuses it
  EXPECT_THROW(Add(no_dims, Floats(Shape({1}), {1})), std::invalid_argument);
}

// A matrix without dims over caller memory stands for its one element.
TEST(Binary, OperandsWithoutDims) {
  float scalar = 2.0f;
  const Matrix s(Shape(), kFloat, &scalar);
  const Matrix v = Floats(Shape({4}), {1, 2, 3, 4});
  Matrix out(Shape({4}), kFloat);
  Sub(s, v, out);
  EXPECT_EQ(Values<float>(out), (std::vector<float>{1, 0, -1, -2}));
  Matrix square(Shape({2, 2}), kFloat);
  Mul(s, s, square);
  EXPECT_EQ(Values<float>(square), (std::vector<float>(4, 4.0f)));
  // Without dims there is nothing to write.
  Matrix none(Shape(), kFloat);
  EXPECT_EQ(Printed([&] { Add(v, v, none); }), "");
}

TEST(BroadcastTo, RepeatsAlongSizeOneAxes) {
  const Matrix in = Make(Shape({3}), kInt8, std::vector<int8_t>{1, -2, 3});
  Matrix out;
  EXPECT_EQ(Printed([&] { out = BroadcastTo(in, Dims{2, 3}); }), "");
  EXPECT_EQ(out.dtype(), kInt8);
  EXPECT_EQ(Values<int8_t>(out), (std::vector<int8_t>{1, -2, 3, 1, -2, 3}));
  EXPECT_EQ(Values<float>(Floats(Shape({1}), {5}).BroadcastTo({4})), std::vector<float>(4, 5));
  EXPECT_EQ(Floats(Shape({1}), {5}).BroadcastTo({}).ndim(), 0u);

  const Matrix column = Floats(Shape({2, 1}), {1, 2});
  EXPECT_EQ(Values<float>(BroadcastTo(column, Dims{3, 2, 2})),
            (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2}));

  // Into another type: converted when that type is the promotion of the two.
  Matrix as_float(Shape({2, 3}), kFloat);
  BroadcastTo(in, as_float);
  EXPECT_EQ(Values<float>(as_float), (std::vector<float>{1, -2, 3, 1, -2, 3}));

  // Shapes that do not broadcast: the check line, then dims that differ are read at 0.
  Matrix three(Shape({3}), kFloat);
  const std::string line = Printed([&] { BroadcastTo(Floats(Shape({2}), {7, 8}), three); });
  EXPECT_TRUE(EndsWith(line, CheckLine("CanBroadcastShape(in.shape(), out.shape())"))) << line;
  EXPECT_EQ(Values<float>(three), std::vector<float>(3, 7));
  // More dims than the output (not of size 1) would be read at nothing but their first slice.
  EXPECT_THROW(BroadcastTo(Floats(Shape({2, 3}), {1, 2, 3, 4, 5, 6}), three),
               std::invalid_argument);
}

// Every half value comes back unchanged, except that a NaN becomes 0x7E00 with its sign.
TEST(BroadcastTo, HalfPatternsPassThroughFloat) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  const Matrix out = BroadcastTo(Make(Shape({65536}), kHalf, all), Dims{1, 65536});
  const std::vector<uint16_t> got = Values<uint16_t>(out);
  for (size_t i = 0; i < all.size(); ++i) {
    const bool nan = (i & 0x7C00) == 0x7C00 && (i & 0x3FF) != 0;
    const uint16_t expected = nan ? static_cast<uint16_t>((i & 0x8000) | 0x7E00) : all[i];
    ASSERT_EQ(got[i], expected) << "pattern " << i;
  }
}

}  // namespace
}  // namespace mblas::testing
