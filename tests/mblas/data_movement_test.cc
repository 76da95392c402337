// Slice, tile, transpose, block copy, split, pad and indexing against host references that walk
// coordinates, over a table of shapes (rank 1 to 5, odd and zero sizes) and element widths.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>

#include "common/expect_throw.h"
#include "mblas/conversion.h"
#include "mblas/function/copy.h"
#include "mblas/function/slice.h"
#include "mblas/function/split.h"
#include "mblas/function/tile.h"
#include "mblas/function/transpose.h"
#include "mblas/matrix.h"
#include "mblas/test_util.h"

namespace mblas {
namespace {

using namespace mblas::testing;

// Checks the operations that move elements by recomputing, for each output position, which input
// element belongs there. A typical test fills a random input, runs the operation, turns each flat
// output index into coordinates, maps those back to the input and compares the two elements.
// Shapes and element widths come from the shared tables, and a zero dim leaves the element loop
// with nothing to visit, so only the result's dims are checked. Several operations print check
// lines without stopping, so those calls run inside Printed, which hands back the text. Refusal
// tests rely on Empty starting out as zeros to show that nothing was written.
const Dims kShapes[] = {{7}, {1}, {3, 5}, {4, 1, 3}, {2, 3, 1, 5}, {3, 2, 1, 2, 3}, {0}, {2, 0, 3}};
// One type for each element size of 1, 2, 4 and 8 bytes.
const DataType kWidths[] = {kInt8, kHalf, kFloat, kDouble};

TEST(TransposeTest, EveryPermutationOnTheShapeTable) {
  for (const Dims& dims : kShapes) {
    std::vector<int> order(dims.size());
    // next_permutation visits all orders only when it starts from the sorted one, and the do-while
    // makes sure that this identity order is tested too. Rank 5 gives 120 orders.
    std::iota(order.begin(), order.end(), 0);
    do {
      for (DataType type : kWidths) {
        SCOPED_TRACE(Shape(dims).Str() + " order " + VectorToString(order) + " " +
                     TypeTraitsHelper::Str(type));
        Matrix in = Random(dims, type);
        // Negative axes name the same dims.
        std::vector<int> negative = order;
        // Subtracting the rank turns axis j into its negative name, for example 0 into -3 at rank
        // 3. The expected values below still use the non-negative order.
        for (int& a : negative) a -= static_cast<int>(dims.size());
        Matrix out = Transpose(in, negative);
        Dims out_dims(dims.size());
        for (size_t j = 0; j < dims.size(); ++j) out_dims[j] = dims[order[j]];
        ASSERT_EQ(out.shape().dims(), out_dims);
        ASSERT_EQ(out.dtype(), type);
        for (int64_t i = 0; i < Count(out_dims); ++i) {
          const Dims c = Unravel(i, out_dims);
          Dims ci(dims.size());
          // Output axis j is input axis order[j], so the coordinate goes back to that slot. With
          // order [2,0,1] the output coordinate (a,b,c) reads input (b,c,a).
          for (size_t j = 0; j < dims.size(); ++j) ci[order[j]] = c[j];
          ASSERT_TRUE(SameElement(out, i, in, Ravel(ci, dims))) << i;
        }
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(TransposeTest, MembersAndRefusals) {
  Matrix m = Random({2, 3, 4}, kInt32);
  Matrix t = m.Transpose();  // default: the last two axes swap
  ASSERT_EQ(t.shape().dims(), (Dims{2, 4, 3}));
  EXPECT_TRUE(SameElement(t, Ravel({1, 3, 2}, {2, 4, 3}), m, Ravel({1, 2, 3}, {2, 3, 4})));
  Matrix two = Random({2, 3}, kFloat);
  EXPECT_EQ(two.T().shape().dims(), (Dims{3, 2}));
  EXPECT_TRUE(two.Transpose() == two.T());
  Matrix one = Random({5}, kFloat);
  // At rank 1 there are no two axes to swap, so the default transpose returns equal elements,
  // whereas T() refuses rank 1 further down.
  EXPECT_TRUE(one.Transpose() == one);
  // If t shared storage with m, this fill would zero m as well and the next comparison would come
  // out equal.
  t.Fill_(0L);
  EXPECT_FALSE(m == Empty({2, 3, 4}, kInt32));  // results have storage of their own
  EXPECT_EQ(Transpose(Matrix(Shape(), kFloat), {}).ndim(), 0u);
  mira::testing::ExpectThrowWith<std::invalid_argument>(
      [&] { Transpose(two, {1, 0, 2}); }, "Invalid transpose order [1,0,2] with shape [2,3]");
  EXPECT_THROW(Random({5}, kFloat).T(), std::invalid_argument);
  // An output of other dims, or an order that repeats an axis, is refused before any write.
  Matrix wrong = Empty({2, 3}, kFloat);
  EXPECT_THROW(Transpose(two, {1, 0}, wrong), std::invalid_argument);
  Matrix square = Random({3, 3}, kFloat), out = Empty({3, 3}, kFloat);
  // For a square input the output dims fit the order [0,0], so only the repeated axis can cause
  // the refusal.
  EXPECT_THROW(Transpose(square, {0, 0}, out), std::invalid_argument);
  EXPECT_TRUE(out == Empty({3, 3}, kFloat));
  Matrix rank3 = Empty({3, 2, 1}, kFloat);
  const std::string log =
      Printed([&] { EXPECT_THROW(Transpose(two, {1, 0}, rank3), std::invalid_argument); });
  // The rank mismatch does two things: the check prints its line, and the call still throws.
  EXPECT_NE(log.find("Check 'mat.ndim() == out_mat.ndim()' fail!"), std::string::npos);
}

TEST(TileTest, RepeatsOnTheShapeTable) {
  for (const Dims& dims : kShapes) {
    for (int extra = 0; extra <= 1; ++extra) {
      Dims reps;
      for (int e = 0; e < extra; ++e) reps.push_back(2);
      // Repeats cycle through 1, 2, 3 along the axes. With extra = 1 a leading 2 is put in front,
      // so [3,5] gets [2,1,2] and becomes [2,3,10].
      for (size_t k = 0; k < dims.size(); ++k) reps.push_back(1 + static_cast<int64_t>(k % 3));
      for (DataType type : kWidths) {
        SCOPED_TRACE(Shape(dims).Str() + " reps " + VectorToString(reps));
        Matrix in = Random(dims, type);
        Matrix out = Tile(in, reps);
        Dims out_dims = reps;
        for (size_t k = 0; k < dims.size(); ++k) out_dims[extra + k] *= dims[k];
        ASSERT_EQ(out.shape().dims(), out_dims);
        for (int64_t i = 0; i < Count(out_dims); ++i) {
          const Dims c = Unravel(i, out_dims);
          Dims ci(dims.size());
          // The modulo wraps an output coordinate back into the input, and the extra leading
          // coordinate is dropped. A zero dim never reaches this line, as the element count is
          // then 0.
          for (size_t k = 0; k < dims.size(); ++k) ci[k] = c[extra + k] % dims[k];
          ASSERT_TRUE(SameElement(out, i, in, Ravel(ci, dims))) << i;
        }
      }
    }
  }
}

TEST(TileTest, OutputFormAndEdges) {
  int32_t values[2] = {5, 7};
  Matrix in(Shape({2}), kInt32, values);
  Matrix out = Empty({2, 3}, kInt32);
  Tile(in, out);  // each row wraps the input again
  // The input restarts in each row, although 3 is no multiple of 2. Wrapping over the flat index
  // would give 5,7,5,7,5,7 instead.
  const int32_t expect[] = {5, 7, 5, 5, 7, 5};
  EXPECT_EQ(std::memcmp(out.data(), expect, sizeof(expect)), 0);
  EXPECT_EQ(Tile(Random({3}, kInt8), {2, 2, 2}).shape().dims(), (Dims{2, 2, 6}));
  const std::string log = Printed([] {
    Matrix zero = Tile(Random({2, 3}, kFloat), {0, 2});
    // A repeat of 0 is reported by a check line but accepted: 0 * 2 = 0 rows and 2 * 3 = 6
    // columns.
    EXPECT_EQ(zero.shape().dims(), (Dims{0, 6}));
  });
  EXPECT_NE(log.find("Check 'dims[repeats + i] > 0' fail!"), std::string::npos);
  int16_t one = 42;
  // Rank 0 over caller memory counts as one element that fills the whole output. The rank 0 matrix
  // from Empty further down has no element to repeat and is refused.
  Matrix scalar(Shape(), kInt16, &one);  // caller memory holding one element
  Matrix filled = Empty({3, 2}, kInt16);
  Tile(scalar, filled);
  EXPECT_EQ(filled.data<int16_t>()[5], 42);
  Matrix untouched = Empty({3, 2}, kInt16);
  EXPECT_THROW(Tile(Empty({}, kInt16), untouched), std::invalid_argument);  // owns no element
  EXPECT_TRUE(untouched == Empty({3, 2}, kInt16));
  Printed([] {
    EXPECT_THROW(Tile(Random({2, 3}, kFloat), {2}), std::invalid_argument);
    EXPECT_THROW(Tile(Random({2, 3}, kFloat), {-1, 2}), std::invalid_argument);
  });
  Matrix flat = Empty({6}, kFloat);
  // The element counts agree at 6, yet the output rank must not be below the input rank.
  EXPECT_THROW(Tile(Random({2, 3}, kFloat), flat), std::invalid_argument);  // fewer dims than in
}

// One entry per axis in each list; the range runs from start up to but not including end.
struct SliceCase {
  Dims dims, starts, ends, steps;
};

TEST(SliceTest, StridedBlocksOnTheShapeTable) {
  // Covers an end past the dim (10 for a dim of 5), a step longer than the range (5 over one
  // element) and a zero dim whose end of 1 lies outside it.
  const SliceCase cases[] = {
      {{5}, {1}, {10}, {2}},
      {{7}, {0}, {7}, {3}},
      {{4, 5}, {1, 0}, {3, 5}, {1, 2}},
      {{4, 1, 3}, {0, 0, 1}, {4, 1, 3}, {3, 1, 1}},
      {{2, 3, 1, 5}, {1, 1, 0, 0}, {2, 3, 1, 5}, {1, 2, 1, 4}},
      {{3, 2, 1, 2, 3}, {0, 1, 0, 0, 2}, {3, 2, 1, 2, 3}, {2, 1, 1, 1, 1}},
      {{9}, {8}, {9}, {5}},
      {{2, 0, 3}, {0, 0, 0}, {2, 1, 3}, {1, 1, 1}},
  };
  for (const SliceCase& sc : cases) {
    for (DataType type : kWidths) {
      SCOPED_TRACE(Shape(sc.dims).Str() + " starts " + VectorToString(sc.starts));
      Matrix in = Random(sc.dims, type);
      Matrix out;
      // Some of these cases print check lines, which are captured and dropped here.
      Printed([&] { out = Slice(in, sc.starts, sc.ends, sc.steps); });
      Dims out_dims(sc.dims.size());
      for (size_t d = 0; d < sc.dims.size(); ++d) {
        const int64_t end = std::min(sc.dims[d], sc.ends[d]);
        // The end is cut back to the dim and the count rounded up. For dim 5, start 1, end 10,
        // step 2 that is (5 - 1 + 1) / 2 = 2, the elements 1 and 3. An end at or before the start
        // gives 0.
        out_dims[d] = end > sc.starts[d] ? (end - sc.starts[d] + sc.steps[d] - 1) / sc.steps[d] : 0;
      }
      ASSERT_EQ(out.shape().dims(), out_dims);
      for (int64_t i = 0; i < Count(out_dims); ++i) {
        Dims c = Unravel(i, out_dims);
        for (size_t d = 0; d < c.size(); ++d) c[d] = sc.starts[d] + c[d] * sc.steps[d];
        ASSERT_TRUE(SameElement(out, i, in, Ravel(c, sc.dims))) << i;
      }
    }
  }
}

TEST(SliceTest, ConvertsToTheOutputType) {
  int32_t ints[] = {1, -1, 300, 70000};
  Matrix in(Shape({4}), kInt32, ints);
  Matrix out = Empty({4}, kInt8);
  Slice(in, {0}, {4}, {1}, out);
  // Integers keep their low byte: 300 - 256 = 44 and 70000 - 273 * 256 = 112.
  const int8_t expect[] = {1, -1, 44, 112};
  EXPECT_EQ(std::memcmp(out.data(), expect, 4), 0);
  float floats[] = {300.5f, -1.0f, NAN};
  Matrix fin(Shape({3}), kFloat, floats);
  Matrix u8 = Empty({3}, kUInt8);
  Slice(fin, {0}, {3}, {1}, u8);
  // 300.5 is first cut to 300 and then wrapped to 44. -1 wraps to 255, and NAN is expected to give
  // 0.
  EXPECT_EQ(u8.data<uint8_t>()[0], 44);
  EXPECT_EQ(u8.data<uint8_t>()[1], 255);
  EXPECT_EQ(u8.data<uint8_t>()[2], 0);
  // Every element of every pair gets its element rule: compare with a whole-matrix cast.
  Matrix src = Random({3, 5}, kFloat, 7);
  for (int t = 0; t < kNumDataTypes; ++t) {
    Matrix sliced = Empty({3, 5}, static_cast<DataType>(t));
    Slice(src, {0, 0}, {3, 5}, {1, 1}, sliced);
    EXPECT_TRUE(sliced == src.CastTo(static_cast<DataType>(t))) << t;
  }
  // A step of 0 repeats the start element.
  Matrix rep = Empty({3}, kInt32);
  // With an output given, its dims set the count, so step 0 is legal and prints no check line. The
  // form that has to work out the size itself refuses 0, as tested further down.
  EXPECT_EQ(Printed([&] { Slice(in, {2}, {4}, {0}, rep); }), "");
  EXPECT_EQ(rep.data<int32_t>()[2], 300);
}

TEST(SliceTest, ChecksAndRefusals) {
  Matrix in = Random({5}, kFloat);
  std::string log = Printed([&] { EXPECT_EQ(Slice(in, {2}, {2}, {1}).size(), 0); });
  EXPECT_NE(log.find("'starts[i] < ends[i]'"), std::string::npos);
  // Both conditions fail for an empty range, and this fixes the order in which their lines are
  // printed.
  EXPECT_LT(log.find("'starts[i] < ends[i]'"), log.find("'ends[i] - starts[i] >= steps[i]'"));
  Matrix ten = Random({10}, kFloat);
  // The range is shorter than the step, which prints a line, yet the rounded-up count (3 + 4) / 5
  // = 1 still yields the start element.
  log = Printed([&] { EXPECT_EQ(Slice(ten, {0}, {3}, {5}).size(), 1); });
  EXPECT_NE(log.find("'ends[i] - starts[i] >= steps[i]'"), std::string::npos);
  Matrix two = Random({2, 3}, kFloat);
  log = Printed([&] {
    // Lists shorter than the rank give a result of the lists' rank. The missing axis stays at
    // coordinate 0, so the element is row 1, column 0, flat index 1 * 3 + 0 = 3.
    Matrix r = Slice(two, {1}, {2}, {1});
    EXPECT_EQ(r.shape().dims(), (Dims{1}));
    EXPECT_TRUE(SameElement(r, 0, two, 3));
  });
  // pos moves one past each hit, so the next search cannot find the same line again.
  size_t pos = 0, lines = 0;
  while ((pos = log.find("Check '", pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(Slice(Matrix(Shape(), kFloat), {}, {}, {}).ndim(), 0u);
  // Indices outside a dim, or lists too short for out's dims, write nothing and throw.
  Matrix out = Empty({3}, kFloat);
  // Three output elements from start 3 would read 3, 4 and 5, and 5 is outside the dim.
  log = Printed([&] { EXPECT_THROW(Slice(in, {3}, {9}, {1}, out), std::invalid_argument); });
  EXPECT_TRUE(out == Empty({3}, kFloat));
  // This would read 3, 1 and -1. With two elements from start 4, as below, the reads are 4 and 2
  // and stay inside.
  Printed([&] { EXPECT_THROW(Slice(in, {3}, {0}, {-2}, out), std::invalid_argument); });
  Matrix backwards = Empty({2}, kFloat);
  Printed([&] { Slice(in, {4}, {0}, {-2}, backwards); });  // a negative step inside the dim is fine
  EXPECT_TRUE(SameElement(backwards, 1, in, 2));
  Matrix out2 = Empty({2, 2}, kFloat);
  // The lists have one entry, but this output has two axes.
  Printed([&] { EXPECT_THROW(Slice(in, {0}, {5}, {1}, out2), std::invalid_argument); });
  Printed([&] { EXPECT_EQ(Slice(in, {}, {}, {}).ndim(), 0u); });  // fewer entries: fewer dims
  Printed([&] { EXPECT_THROW(Slice(in, {0}, {}, {}), std::invalid_argument); });
  EXPECT_THROW(Slice(in, {-1}, {5}, {1}), std::invalid_argument);
  EXPECT_THROW(Slice(in, {0}, {5}, {0}), std::invalid_argument);
  Matrix unknown;
  Printed([&] { Slice(in, {0}, {3}, {1}, unknown); });  // no type: nothing written or thrown
}

TEST(CopyTest, BlocksAndConversion) {
  Matrix in = Random({4, 5}, kInt32);
  Matrix out = Empty({3, 3}, kInt32);
  Copy(in, {1, 2}, {0, 0}, {2, 3}, out);
  // The block starts at row 1, column 2 of a matrix five wide: 1 * 5 + 2 = 7, and the next row
  // begins at 12.
  const int64_t expect[] = {7, 8, 9, 12, 13, 14};
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(SameElement(out, k / 3 * 3 + k % 3, in, expect[k]));
  // The block fills only the first two rows, so the last row keeps its zeros.
  EXPECT_EQ(out.data<int32_t>()[8], 0);

  int32_t seq[] = {0, 1, 2, 3, 4};
  Matrix line(Shape({5}), kInt32, seq);
  // Element 0 is written to 1, then read from there and written to 2, and so on, so the 0 spreads
  // over the array. A copy that protected overlapping data would leave 0,0,1,2,3.
  Copy(line, {0}, {1}, {4}, line);  // overlapping, in order: later reads see earlier writes
  for (int v : seq) EXPECT_EQ(v, 0);

  for (const Dims& dims : kShapes) {
    for (int t = 0; t < kNumDataTypes; ++t) {
      Matrix src = Random(dims, kDouble, 3);
      Matrix dst = Empty(Shape(dims), static_cast<DataType>(t));
      Printed([&] { Copy(src, Dims(dims.size(), 0), Dims(dims.size(), 0), dims, dst); });
      // The block spans the whole matrix at offset 0, so the result must equal a plain cast to
      // each type.
      EXPECT_TRUE(dst == src.CastTo(static_cast<DataType>(t))) << Shape(dims).Str() << " " << t;
    }
  }
}

TEST(CopyTest, RefusesBlocksOutsideTheMatrices) {
  Matrix in = Random({4}, kFloat), out = Empty({4}, kFloat);
  std::string log =
      Printed([&] { EXPECT_THROW(Copy(in, {2}, {0}, {3}, out), std::invalid_argument); });
  EXPECT_NE(log.find("Check 'in_offsets[i] + block_size[i] <= in_dims[i]' fail!"),
            std::string::npos);
  EXPECT_TRUE(out == Empty({4}, kFloat));
  Printed([&] { EXPECT_THROW(Copy(in, {0}, {1}, {4}, out), std::invalid_argument); });
  EXPECT_THROW(Copy(in, {-1}, {0}, {2}, out), std::invalid_argument);
  log = Printed([&] { EXPECT_THROW(Copy(in, {0, 0}, {0}, {1}, out), std::invalid_argument); });
  // 7 is the length of "Check '", so equality means that the list sizes are checked first, before
  // any entry is used.
  EXPECT_EQ(log.find("in_offsets.size() == out_offsets.size()"), log.find("Check '") + 7);
  // A zero extent copies nothing, also at an offset equal to the dim.
  log = Printed([&] { Copy(in, {4}, {4}, {0}, out); });
  // The offset 4 fails the check against dim 4 and prints its line, but an empty block does not
  // throw.
  EXPECT_NE(log.find("out_offsets[i] < out_dims[i]"), std::string::npos);
  Matrix unknown;
  Printed([&] { Copy(in, {0}, {0}, {4}, unknown); });
}

TEST(SplitTest, PiecesAlongEveryAxis) {
  for (const Dims& dims : kShapes) {
    // Walks each axis under both its negative and its non-negative name; d is the non-negative
    // form used for the expected values.
    for (int axis = -static_cast<int>(dims.size()); axis < static_cast<int>(dims.size()); ++axis) {
      const int d = axis < 0 ? axis + static_cast<int>(dims.size()) : axis;
      for (int64_t size : {1, 2, 3}) {
        SCOPED_TRACE(Shape(dims).Str() + " axis " + std::to_string(axis) + " size " +
                     std::to_string(size));
        Matrix in = Random(dims, kHalf);
        std::vector<Matrix> pieces;
        Printed([&] { pieces = in.Split(axis, size); });
        ASSERT_EQ(static_cast<int64_t>(pieces.size()), (dims[d] + size - 1) / size);
        for (size_t k = 0; k < pieces.size(); ++k) {
          Dims pd = dims;
          // The last piece takes what is left: a dim of 5 in pieces of 2 gives 2, 2 and 1.
          pd[d] = std::min(size, dims[d] - static_cast<int64_t>(k) * size);
          ASSERT_EQ(pieces[k].shape().dims(), pd);
          for (int64_t i = 0; i < Count(pd); ++i) {
            Dims c = Unravel(i, pd);
            // Piece k starts k * size into the input along the split axis.
            c[d] += static_cast<int64_t>(k) * size;
            ASSERT_TRUE(SameElement(pieces[k], i, in, Ravel(c, dims)));
          }
        }
      }
    }
  }
}

TEST(SplitTest, GivenMatricesAndChecks) {
  float values[4] = {1, 2, 70000, 4};
  Matrix in(Shape({4}), kFloat, values);
  std::vector<Matrix> outs = {Empty({1}, kHalf), Empty({3}, kHalf)};
  // With given matrices their own dims set the extents, here 1 and 3, and the next one starts
  // where the previous ended. The size 2 only has to agree on the number of pieces, 4 / 2 = 2.
  EXPECT_EQ(Printed([&] { Split(in, 0, 2, outs); }), "");
  EXPECT_EQ(outs[0].data<uint16_t>()[0], 0x3C00);
  EXPECT_EQ(outs[1].data<uint16_t>()[1], 0x7C00);  // converted: 70000 is beyond half
  std::vector<Matrix> one = {Empty({2}, kFloat)};
  // Size 1 calls for four pieces but one is given. That prints a line, and the given matrix is
  // still filled from the start of the input.
  std::string log = Printed([&] { Split(in, 0, 1, one); });
  EXPECT_NE(log.find("Check 'out_matrix_num == static_cast<int64_t>(outs.size())' fail!"),
            std::string::npos);
  EXPECT_EQ(one[0].data<float>()[1], 2.0f);
  log = Printed([&] { EXPECT_TRUE(Random({0, 3}, kFloat).Split(0, 2).empty()); });
  // Different first and last positions mean that the line is printed at least twice.
  EXPECT_NE(log.find("out_matrix_num > 0"), log.rfind("out_matrix_num > 0"));
  Printed([&] {
    EXPECT_THROW(in.Split(1, 2), std::invalid_argument);
    EXPECT_THROW(in.Split(0, 0), std::invalid_argument);
  });
  std::vector<Matrix> too_long = {Empty({3}, kFloat), Empty({3}, kFloat)};
  // The count fits, as 4 split by 3 gives two pieces, but the two extents add up to 6 along a dim
  // of 4.
  Printed([&] { EXPECT_THROW(Split(in, 0, 3, too_long), std::invalid_argument); });
}

TEST(PadTest, BordersAroundTheShapeTable) {
  for (const Dims& dims : kShapes) {
    for (DataType type : {kInt8, kFloat, kDouble}) {
      Dims sizes;
      // Builds before/after pairs, at most three: (0,1), (1,2), (0,3). At rank 5 the two leading
      // axes stay unpadded.
      for (size_t j = 0; j < std::min<size_t>(dims.size(), 3); ++j) {
        sizes.push_back(static_cast<int64_t>(j % 2));
        sizes.push_back(static_cast<int64_t>(1 + j));
      }
      SCOPED_TRACE(Shape(dims).Str() + " sizes " + VectorToString(sizes));
      Matrix in = Random(dims, type);
      Matrix out;
      Printed([&] { out = in.Pad(sizes, 3L); });
      Dims out_dims = dims, before(dims.size(), 0);
      for (size_t j = 0; j < sizes.size() / 2; ++j) {
        // Pairs count from the last axis. For [3,5] with sizes [0,1,1,2] the columns grow to 5 + 0
        // + 1 = 6 and the rows to 3 + 1 + 2 = 6.
        const size_t t = dims.size() - 1 - j;
        out_dims[t] += sizes[2 * j] + sizes[2 * j + 1];
        before[t] = sizes[2 * j];
      }
      ASSERT_EQ(out.shape().dims(), out_dims);
      // The border value is converted by Fill_ to the same type, so border elements can be
      // compared in that type.
      const Matrix border = Empty({1}, type).Fill_(3L);
      for (int64_t i = 0; i < Count(out_dims); ++i) {
        Dims c = Unravel(i, out_dims);
        bool inside = true;
        for (size_t k = 0; k < c.size(); ++k) {
          c[k] -= before[k];
          inside = inside && c[k] >= 0 && c[k] < dims[k];
        }
        // A position outside the input must hold the border value. The conditional keeps Ravel
        // from being called with coordinates outside the input, and a zero dim that grows is all
        // border.
        ASSERT_TRUE(inside ? SameElement(out, i, in, Ravel(c, dims))
                           : SameElement(out, i, border, 0))
            << i;
      }
    }
  }
}

TEST(PadTest, ValuesAndChecks) {
  Matrix in = Random({2, 3}, kDouble);
  EXPECT_EQ(in.Pad({1, 2}, 0.1).data<double>()[0], 0.1);
  EXPECT_EQ(in.Pad({1, 1, 2, 2}, 0.1).shape().dims(), (Dims{6, 5}));
  EXPECT_EQ(in.Pad({1, 1}, 3).data<double>()[0], 3.0);
  EXPECT_TRUE(in.Pad({}, 0.0) == in);
  // 0.5 becomes 1 for bool since it is nonzero, whereas the integer fill below cuts -2.7 toward
  // zero to -2.
  EXPECT_EQ(Random({1}, kBool).Pad({1, 0}, 0.5).data<int8_t>()[0], 1);
  EXPECT_EQ(Random({1}, kInt32).Pad({1, 0}, -2.7).data<int32_t>()[0], -2);
  const std::string log =
      Printed([&] { EXPECT_TRUE(in.Pad({1, 2, 3}, 0.0) == in.Pad({1, 2}, 0.0)); });
  EXPECT_NE(log.find("Check 'sizes.size() % 2 == 0' fail!"), std::string::npos);
  Printed([&] {
    EXPECT_THROW(in.Pad({1, 1, 1, 1, 1, 1}, 0.0), std::invalid_argument);  // more pairs than dims
    EXPECT_THROW(in.Pad({-1, 0}, 0.0), std::invalid_argument);
    EXPECT_THROW(Matrix(Shape(), kFloat).Pad({1, 1}, 0.0), std::invalid_argument);
  });
}

}  // namespace
}  // namespace mblas
