// Gather by index matrices against a host reference that maps output coordinates back to input
// coordinates.
#include "mblas/function/index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <random>

#include "common/expect_throw.h"
#include "mblas/matrix.h"
#include "mblas/test_util.h"

namespace mblas {
namespace {

using namespace mblas::testing;

// Values are always written as int64 and cast afterwards, so one helper can feed bool and int8
// index matrices. The copy length comes from `values`, so `dims` must multiply to at least that
// count.
Matrix Ints(const Dims& dims, std::vector<int64_t> values, DataType type = kInt64) {
  Matrix m = Empty(Shape(dims), kInt64);
  std::memcpy(m.data(), values.data(), values.size() * sizeof(int64_t));
  return type == kInt64 ? m : m.CastTo(type);
}

TEST(IndexTest, AdjacentAndSeparatedIndexBlocks) {
  Matrix in = Random({2, 3, 4, 5}, kInt16);
  const Dims in_dims = {2, 3, 4, 5};
  const Matrix I = Ints({6}, {2, 0, 1, 2, 1, 0});
  const Matrix J = Ints({6}, {4, 3, 0, 1, 2, 4});
  struct Case {
    std::vector<Matrix> indices;
    Dims out_dims;
    // Input coordinates of output coordinate c.
    std::function<Dims(const Dims&)> source;
  };
  // An empty Matrix keeps its axis whole, and axes past the list are kept too. Adjacent index
  // matrices leave their broadcast block in place, as in {2, 6, 5}; with a kept axis between them
  // the block moves to the front, as in {6, 2, 4}. The bool entries 1, 0, 1 act as coordinates,
  // not as a mask, so that axis stays 3 long.
  const Case cases[] = {
      {{Matrix(), I},
       {2, 6, 4, 5},
       [&](const Dims& c) { return Dims{c[0], I.data<int64_t>()[c[1]], c[2], c[3]}; }},
      {{Matrix(), I, Ints({6}, {3, 3, 2, 1, 0, 0})},
       {2, 6, 5},
       [&](const Dims& c) {
         // Both index matrices are read at the same c[1], so they pair up rather than cross:
         // position 2 selects (1, 2).
         return Dims{c[0], I.data<int64_t>()[c[1]], Dims{3, 3, 2, 1, 0, 0}[c[1]], c[2]};
       }},
      {{Matrix(), I, Matrix(), J},
       {6, 2, 4},
       [&](const Dims& c) {
         return Dims{c[1], I.data<int64_t>()[c[0]], c[2], J.data<int64_t>()[c[0]]};
       }},
      {{Ints({1}, {1}), Matrix(), Matrix(), J},
       {6, 3, 4},
       [&](const Dims& c) { return Dims{1, c[1], c[2], J.data<int64_t>()[c[0]]}; }},
      {{Ints({2, 1}, {1, 0}), Ints({1, 3}, {0, 2, 1})},
       {2, 3, 4, 5},
       [&](const Dims& c) { return Dims{Dims{1, 0}[c[0]], Dims{0, 2, 1}[c[1]], c[2], c[3]}; }},
      {{Matrix(), Ints({3}, {1, 0, 1}, kBool)},
       {2, 3, 4, 5},
       [&](const Dims& c) { return Dims{c[0], Dims{1, 0, 1}[c[1]], c[2], c[3]}; }},
      {{Matrix(), Ints({2}, {0, 2}, kInt8)},
       {2, 2, 4, 5},
       [&](const Dims& c) { return Dims{c[0], Dims{0, 2}[c[1]], c[2], c[3]}; }},
  };
  for (const Case& ic : cases) {
    SCOPED_TRACE(Shape(ic.out_dims).Str());
    Matrix out;
    Printed([&] { out = in.Index(ic.indices); });
    ASSERT_EQ(out.shape().dims(), ic.out_dims);
    ASSERT_EQ(out.dtype(), kInt16);
    for (int64_t i = 0; i < Count(ic.out_dims); ++i) {
      // For dims {6, 2, 4}, element 13 is coordinate (1, 1, 1). Its source is (1, I[1], 1, J[1]) =
      // (1, 0, 1, 3), flat input element 60 + 0 + 5 + 3 = 68.
      ASSERT_TRUE(SameElement(out, i, in, Ravel(ic.source(Unravel(i, ic.out_dims)), in_dims))) << i;
    }
  }
}

TEST(IndexTest, Refusals) {
  Matrix in = Random({2, 3, 4}, kFloat);
  // Index shapes that do not broadcast raise runtime_error, unlike the invalid_argument cases
  // below.
  mira::testing::ExpectThrowWith<std::runtime_error>(
      [&] { in.Index({Ints({2}, {0, 1}), Ints({3}, {0, 1, 2})}); }, "Cannot broadcast shapes");
  Printed([&] {
    EXPECT_THROW(in.Index({Ints({2}, {0, 2})}), std::invalid_argument);  // 2 is past dim 0
    EXPECT_THROW(in.Index({Ints({2}, {0, -1})}),
                 std::invalid_argument);  // no counting from the end
    // The fourth entry has no axis to index in a three-dim input.
    EXPECT_THROW(in.Index({Matrix(), Matrix(), Matrix(), Ints({1}, {0})}), std::invalid_argument);
    EXPECT_THROW(in.Index({}), std::invalid_argument);  // no index at all
    Matrix wrong = Empty({3}, kFloat);
    // Two indices on axis 0 give {2, 3, 4}, so an output of {3} is refused and must come through
    // unchanged.
    EXPECT_THROW(Index(in, wrong, {Ints({2}, {0, 1})}), std::invalid_argument);
    EXPECT_TRUE(wrong == Empty({3}, kFloat));
  });
}

}  // namespace
}  // namespace mblas
