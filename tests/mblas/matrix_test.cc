// The matrix members that forward to the library's layout and unary functions.
#include "mblas/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace mblas {
namespace {

using Dims = std::vector<int64_t>;

std::vector<float> FloatsOf(const Matrix& m) {
  const float* p = m.data<float>();
  return std::vector<float>(p, p + m.size());
}

// Members that return a new matrix, each against a host computation of its result, on a [3, 4]
// float matrix that they must leave as it was.
TEST(MatrixMembers, ReturnNewMatricesAndLeaveTheirOwn) {
  std::vector<float> x(12);
  for (size_t i = 0; i < x.size(); ++i) x[i] = (static_cast<float>(i) - 5.5f) * 0.7f;
  Matrix m(Shape({3, 4}), kFloat);
  std::memcpy(m.data(), x.data(), x.size() * sizeof(float));
  auto each = [&](std::function<double(double)> f) {
    return [&x, f](int64_t i) { return f(x[i]); };
  };
  struct Row {
    const char* name;
    std::function<Matrix()> run;
    Dims dims;
    std::function<double(int64_t)> want;  // element i of the result
  };
  const std::vector<Row> rows = {
      {"Gelu", [&] { return m.Gelu(); }, {3, 4}, each([](double v) {
         return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
       })},
      {"Pow", [&] { return m.Pow(3.0f); }, {3, 4}, each([](double v) { return v * v * v; })},
      {"Relu", [&] { return m.Relu(); }, {3, 4}, each([](double v) { return v > 0 ? v : 0; })},
      {"Relu6", [&] { return m.Relu6(); }, {3, 4}, each([](double v) {
         return std::min(6.0, v > 0 ? v : 0);
       })},
      {"Sigmoid", [&] { return m.Sigmoid(); }, {3, 4}, each([](double v) {
         return 1 / (1 + std::exp(-v));
       })},
      {"Tanh", [&] { return m.Tanh(); }, {3, 4}, each([](double v) { return std::tanh(v); })},
      // Rows 0 and 2, columns 1 and 3.
      {"Slice",
       [&] {
         return m.Slice({0, 1}, {3, 4}, {2, 2});
       },
       {2, 2},
       [&](int64_t i) { return x[(i / 2) * 8 + 1 + (i % 2) * 2]; }},
      // Twice down, three times across, and a new leading dim of 2.
      {"Tile",
       [&] {
         return m.Tile({2, 2, 3});
       },
       {2, 6, 12},
       [&](int64_t i) { return x[((i / 12) % 3) * 4 + i % 4]; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Matrix out = row.run();
    ASSERT_EQ(out.dtype(), kFloat);
    ASSERT_EQ(out.shape().dims(), row.dims);
    const std::vector<float> got = FloatsOf(out);
    for (int64_t i = 0; i < out.size(); ++i) {
      const double want = row.want(i);
      EXPECT_NEAR(got[i], want, 2e-6 * std::max(1.0, std::fabs(want))) << "at " << i;
    }
    EXPECT_EQ(FloatsOf(m), x);  // the matrix itself is unchanged
    EXPECT_NE(out.data(), m.data());
  }
  // Integer matrices: the unary members give float results of the core, Relu keeps the type.
  Matrix ints(Shape({3}), kInt32);
  const int32_t iv[] = {-2, 0, 9};
  std::memcpy(ints.data(), iv, sizeof(iv));
  EXPECT_EQ(ints.Tanh().dtype(), kFloat);
  EXPECT_EQ(FloatsOf(ints.Pow(0.5f))[2], 3.0f);
  const Matrix relu6 = ints.Relu6();
  ASSERT_EQ(relu6.dtype(), kInt32);
  EXPECT_EQ(std::vector<int32_t>(relu6.data<int32_t>(), relu6.data<int32_t>() + 3),
            (std::vector<int32_t>{0, 0, 6}));
}

// The in-place members change the state that every copy of the handle shares.
TEST(MatrixMembers, InPlaceMembersAreSeenThroughEveryCopy) {
  Matrix m(Shape({2, 3}), kInt8);
  const int8_t v[] = {1, -2, 0, -128, 127, 5};
  std::memcpy(m.data(), v, sizeof(v));
  Matrix copy = m;
  EXPECT_EQ(&m.Negative_(), &m);
  const int8_t* p = copy.data<int8_t>();
  // -(-128) wraps to -128 in eight bits.
  EXPECT_EQ(std::vector<int8_t>(p, p + 6), (std::vector<int8_t>{-1, 2, 0, -128, -127, -5}));

  struct Case {
    int axis;
    Dims dims;
  };
  for (const Case& c : {Case{0, {1, 2, 3}}, Case{1, {2, 1, 3}}, Case{-1, {2, 3, 1}},
                        Case{2, {2, 3, 1}}, Case{-2, {1, 2, 3}}}) {
    SCOPED_TRACE(c.axis);
    Matrix e = m.Clone();
    Matrix alias = e;
    EXPECT_EQ(&e.Expand_(c.axis), &e);
    EXPECT_EQ(alias.shape().dims(), c.dims);
    EXPECT_EQ(std::memcmp(alias.data(), m.data(), 6), 0);  // the elements stay
  }
  Matrix e = m.Clone();
  EXPECT_THROW(e.Expand_(4), std::out_of_range);
  EXPECT_EQ(e.shape().dims(), (Dims{2, 3}));
}

}  // namespace
}  // namespace mblas
