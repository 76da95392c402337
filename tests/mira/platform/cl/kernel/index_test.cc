/*
 * Checks the Index kernel in its two forms, a list of index tensors and a tensor of coordinate
 * rows along chosen axes. For each form a reference function works out both the output dims and
 * the expected values on the host; the test then declares the kernel's output with those dims,
 * submits, downloads and compares. Both references count negative positions from the end and yield
 * 0 for positions out of range. The refusal tests submit malformed types, shapes, lists or axes
 * and expect an error with a given text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/indexing.h"

namespace mira::cl {
// Declared here so the test can call it directly. Namespace, name and parameter type must match
// the definition, or the test won't link.
std::string GenerateSequence(std::size_t n);
}  // namespace mira::cl

namespace mira::testing {
namespace {

class IndexKernelTest : public KernelTest {};

// One entry of an index list: empty positions take the dim whole.
struct Entry {
  std::vector<double> positions;  // empty: undefined
};

// Advanced indexing reference. Output dims: the B dims in place of the run of defined entries
// when they are adjacent, else first; input dims taken whole keep their order.
std::vector<double> IndexReference(const std::vector<long>& in_dims, const std::vector<Entry>& list,
                                   const std::vector<long>& b_dims, const std::vector<double>& in,
                                   std::vector<long>* out_dims) {
  // Dims past the end of a short list stay false and are taken whole, like empty entries. The list
  // must not be longer than in_dims, because p indexes defined directly.
  std::vector<bool> defined(in_dims.size(), false);
  for (size_t p = 0; p < list.size(); ++p) defined[p] = !list[p].positions.empty();
  // These bound the defined entries. With none defined, first stays at the rank and last at 0, so
  // the adjacency loop doesn't run, no B block is inserted and the output keeps the input dims.
  size_t first = in_dims.size(), last = 0;
  for (size_t p = 0; p < defined.size(); ++p) {
    if (defined[p]) first = std::min(first, p), last = p;
  }
  bool adjacent = true;
  // One undefined dim between first and last is enough to clear this. Entries on dims 0 and 2 of
  // [4,5,6] leave dim 1 open, so B moves to the front and B dims [2,3] give [2,3,5].
  for (size_t p = first; p < last; ++p) adjacent = adjacent && defined[p];
  // -1 stands for the block of B dims.
  std::vector<int> tokens;
  if (!adjacent) tokens.push_back(-1);
  for (size_t p = 0; p < in_dims.size(); ++p) {
    if (!defined[p]) tokens.push_back(static_cast<int>(p));
    // The block goes in once, at the first defined dim; the rest of the run adds no token. Entries
    // on dims 1 and 2 of [4,5,6] give the tokens 0, -1 and, with B dims [7], the output [4,7].
    if (adjacent && p == first) tokens.push_back(-1);
  }
  out_dims->clear();
  for (int t : tokens) {
    if (t < 0) {
      out_dims->insert(out_dims->end(), b_dims.begin(), b_dims.end());
    } else {
      out_dims->push_back(in_dims[t]);
    }
  }
  // The whole B block is one odometer digit with nb steps, so each non-empty entry needs exactly
  // nb positions, stored flat in row-major order.
  const size_t nb = Numel(b_dims);
  std::vector<double> out;
  // Odometer over the tokens, the last one fastest.
  std::vector<size_t> counter(tokens.size(), 0);
  const size_t n = Numel(*out_dims);
  // flat only counts the outputs; the position comes from counter, which is advanced at the end of
  // each pass.
  for (size_t flat = 0; flat < n; ++flat) {
    std::vector<long> coord(in_dims.size(), 0);
    size_t b = 0;
    for (size_t t = 0; t < tokens.size(); ++t) {
      // The B digit picks the same position b in every defined entry, so the entries are read
      // together as one coordinate. The other digits are coordinates of dims taken whole.
      if (tokens[t] < 0)
        b = counter[t];
      else
        coord[tokens[t]] = static_cast<long>(counter[t]);
    }
    bool in_range = true;
    for (size_t p = 0; p < list.size(); ++p) {
      if (!defined[p]) continue;
      // In a dim of 3, -3 becomes 0 and is read, while -4 becomes -1 and 3 stays 3, and both clear
      // in_range. One bad entry is enough to zero the output element.
      double v = list[p].positions[b];
      if (v < 0) v += in_dims[p];
      in_range = in_range && v >= 0 && v < in_dims[p];
      coord[p] = static_cast<long>(v);
    }
    size_t offset = 0;
    for (size_t d = 0; d < in_dims.size(); ++d) offset = offset * in_dims[d] + coord[d];
    // With in_range false, offset may lie far outside the input, since a negative coordinate wraps
    // when mixed with size_t. The input must therefore be read only behind this test.
    out.push_back(in_range ? in[offset] : 0);
    // Steps the last digit and carries to the left: a digit that reaches its extent returns to 0
    // and the next one is stepped, otherwise the loop stops. This matches the row-major order of
    // the output.
    for (size_t t = tokens.size(); t-- > 0;) {
      const size_t extent = tokens[t] < 0 ? nb : static_cast<size_t>(in_dims[tokens[t]]);
      if (++counter[t] < extent) break;
      counter[t] = 0;
    }
  }
  return out;
}

TEST_F(IndexKernelTest, IndexesByListsOfIndexTensors) {
  struct Case {
    std::vector<long> in_dims;
    std::vector<Entry> list;
    std::vector<long> b_dims;
    DataType type;
    DataType index_type;
  };
  // A short list (padded), a leading undefined entry, separated entries (B first), adjacent
  // entries after a whole dim, every dim indexed (rank-0 output when B is), negative positions
  // (counted from the end) and positions out of range (zeros).
  const Case cases[] = {
      {{5, 6}, {{{4, 0, 2}}}, {3}, DataType::kFloat, DataType::kInt64},
      {{5, 6}, {{}, {{5, -1, 0}}}, {3}, DataType::kHalf, DataType::kInt64},
      {{4, 5, 6},
       {{{0, 3, 1, 2, 2, 0}}, {}, {{5, 0, 1, 2, 3, 4}}},
       {2, 3},
       DataType::kInt64,
       DataType::kInt32},
      {{4, 5, 6},
       {{}, {{0, 1, 2, 3, 4, 4, 0}}, {{5, 4, 3, 2, 1, 0, 5}}},
       {7},
       DataType::kInt8,
       DataType::kInt64},
      {{3, 4}, {{{2}}, {{-4}}}, {}, DataType::kDouble, DataType::kInt64},
      {{3, 4, 2}, {{{-3, 3, -4, 1}}}, {2, 2}, DataType::kFloat, DataType::kInt32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "input " << Shape(c.in_dims) << " list of " << c.list.size());
    std::vector<double> x(Numel(c.in_dims));
    // Starts at -10.5, so the data has both signs and a half in each value before CastTo.
    for (size_t i = 0; i < x.size(); ++i) x[i] = CastTo(c.type, static_cast<double>(i) - 10.5);
    std::vector<long> out_dims;
    // The reference also fills out_dims, so it has to run before the output option is built from
    // them.
    const std::vector<double> want = IndexReference(c.in_dims, c.list, c.b_dims, x, &out_dims);
    std::vector<TensorOption> index_options;
    std::vector<Buffer> index_buffers;
    for (const Entry& e : c.list) {
      // An undefined entry still takes a slot in both vectors, as a shapeless kUnknown option with
      // a default Buffer. Skipping it would shift the later entries onto the wrong dims.
      if (e.positions.empty()) {
        index_options.emplace_back(Shape(), DataType::kUnknown);
        index_buffers.emplace_back();
      } else {
        index_options.emplace_back(Shape(c.b_dims), c.index_type);
        index_buffers.push_back(UploadAs(c.index_type, e.positions));
      }
    }
    Buffer input = UploadAs(c.type, x);
    Buffer output = Scratch(c.type, want.size());
    queue().Submit<Index>(TensorOption(Shape(c.in_dims), c.type), input, index_options,
                          index_buffers, TensorOption(Shape(out_dims), c.type), output);
    ExpectNearAs(c.type, DownloadAs(c.type, output, want.size()), want, 0);
  }
}

TEST_F(IndexKernelTest, RefusesMalformedIndexLists) {
  const TensorOption in(Shape({4, 5, 6}), DataType::kFloat);
  Buffer input = UploadAs(DataType::kFloat, std::vector<double>(120, 1));
  Buffer output = Scratch(DataType::kFloat, 120);
  Buffer index = UploadAs(DataType::kInt64, std::vector<double>(6, 0));
  // Pairs every option with the same buffer of six int64 zeros, so the lists always have equal
  // length and a refusal comes from the declared options, not from the index data.
  auto submit = [&](const std::vector<TensorOption>& options, const TensorOption& out) {
    std::vector<Buffer> buffers(options.size(), index);
    queue().Submit<Index>(in, input, options, buffers, out, output);
  };
  // Fits two [2,3] indices on the first two dims. The calls that pass [3] or [1] indices with it
  // mismatch in shape as well, so their expected texts depend on the index checks coming before
  // the output shape check.
  const TensorOption out23(Shape({2, 3, 6}), DataType::kFloat);
  ExpectRuntimeErrorWith([&] { submit({TensorOption(Shape({3}), DataType::kInt16)}, out23); },
                         "Only support indices with type int32 or int64, got DataType::kInt16");
  ExpectRuntimeErrorWith(
      [&] {
        // [2,3] and [3] could be broadcast together, yet they are refused: the caller has to
        // expand the index tensors to one common shape first.
        submit({TensorOption(Shape({2, 3}), DataType::kInt64),
                TensorOption(Shape({3}), DataType::kInt64)},
               out23);
      },
      "Indices must be broadcasted, got [2,3] and [3]");
  ExpectRuntimeErrorWith(
      [&] {
        submit({TensorOption(Shape({3}), DataType::kInt32),
                TensorOption(Shape({3}), DataType::kInt64)},
               out23);
      },
      "Indices dtype mismatch: DataType::kInt32 vs DataType::kInt64");
  ExpectRuntimeErrorWith(
      [&] {
        submit(std::vector<TensorOption>(17, TensorOption(Shape({1}), DataType::kInt64)), out23);
      },
      "The max valid indices size is 16.");
  ExpectRuntimeErrorWith(
      [&] {
        // The shape [2,5,6] is the right one here, which leaves the dtype as the only mismatch.
        submit({TensorOption(Shape({2}), DataType::kInt64)},
               TensorOption(Shape({2, 5, 6}), DataType::kInt32));
      },
      "Index input and output dtype mismatch.");
  // An output that is not the indexed shape would be written past its end.
  ExpectRuntimeErrorWith(
      [&] {
        // [2,6,5] and [2,5,6] both have 60 elements, so the dims must be compared one by one, not
        // by their product.
        submit({TensorOption(Shape({2}), DataType::kInt64)},
               TensorOption(Shape({2, 6, 5}), DataType::kFloat));
      },
      "Index output [2,6,5] differs from the indexed shape [2,5,6]");
  // An empty sequence gives an empty string, and there is no comma after the last number.
  EXPECT_EQ(cl::GenerateSequence(0), "");
  EXPECT_EQ(cl::GenerateSequence(1), "0");
  EXPECT_EQ(cl::GenerateSequence(3), "0,1,2");
}

// Reference of selection by coordinate rows: output (before, m, after) reads the input at the
// dims before and after the run and at row m's coordinates along the run.
std::vector<double> RowIndexReference(const std::vector<long>& in_dims,
                                      const std::vector<int32_t>& axes,
                                      const std::vector<double>& rows,
                                      const std::vector<double>& in, std::vector<long>* out_dims) {
  // Takes the run as dims first to first + k - 1, which holds only for a non-empty list of
  // distinct, adjacent axes. The minimum is used because axes may come in any order: {2, 1} gives
  // first = 1 and k = 2.
  const size_t k = axes.size();
  const size_t first = *std::min_element(axes.begin(), axes.end());
  const size_t m_count = rows.size() / k;
  long before = 1, after = 1;
  for (size_t d = 0; d < first; ++d) before *= in_dims[d];
  for (size_t d = first + k; d < in_dims.size(); ++d) after *= in_dims[d];
  // The k indexed dims collapse into one dim of m_count rows. Five rows along axis 1 of [3,4,5]
  // give [3,5,5].
  out_dims->assign(in_dims.begin(), in_dims.begin() + first);
  out_dims->push_back(static_cast<long>(m_count));
  out_dims->insert(out_dims->end(), in_dims.begin() + first + k, in_dims.end());
  std::vector<double> out;
  for (long b = 0; b < before; ++b) {
    for (size_t m = 0; m < m_count; ++m) {
      for (long a = 0; a < after; ++a) {
        std::vector<long> coord(in_dims.size(), 0);
        long t = b;
        // Splits the flat number b into coordinates of the leading dims, last dim fastest, so the
        // output runs in row-major order. Leading dims 2, 3 with b = 4 would give 4 % 3 = 1, then
        // 1. The loop after it does the same with a for the trailing dims.
        for (size_t d = first; d-- > 0;) coord[d] = t % in_dims[d], t /= in_dims[d];
        t = a;
        for (size_t d = in_dims.size(); d-- > first + k;)
          coord[d] = t % in_dims[d], t /= in_dims[d];
        bool in_range = true;
        for (size_t j = 0; j < k; ++j) {
          // Value j of a row belongs to axes[j], not to dim first + j. With axes {2, 1} on [2,3,4]
          // the row {3, 2} means 3 along dim 2 and 2 along dim 1, so it reads offset b * 12 + 11.
          double v = rows[m * k + j];
          if (v < 0) v += in_dims[axes[j]];
          in_range = in_range && v >= 0 && v < in_dims[axes[j]];
          coord[axes[j]] = static_cast<long>(v);
        }
        size_t offset = 0;
        for (size_t d = 0; d < in_dims.size(); ++d) offset = offset * in_dims[d] + coord[d];
        // As in IndexReference, offset has no meaning once a coordinate is out of range, so the
        // test must come before the read.
        out.push_back(in_range ? in[offset] : 0);
      }
    }
  }
  return out;
}

TEST_F(IndexKernelTest, IndexesByCoordinateRows) {
  struct Case {
    std::vector<long> in_dims;
    std::vector<int32_t> axes;
    std::vector<double> rows;
    DataType in_type;
    DataType out_type;
    DataType index_type;
  };
  // One leading axis, a trailing pair, the pair in reverse order (first value along dim 2), a
  // middle axis, a converting copy, negative coordinates (from the end) and coordinates out of
  // range (zeros).
  const Case cases[] = {
      {{4, 5}, {0}, {3, 0, 2}, DataType::kFloat, DataType::kFloat, DataType::kInt64},
      {{2, 3, 4},
       {1, 2},
       {0, 0, 2, 3, 1, 1, 0, 3, 2, 0, 1, 2},
       DataType::kFloat,
       DataType::kFloat,
       DataType::kInt32},
      {{2, 3, 4}, {2, 1}, {3, 2, 0, 1, 1, 0}, DataType::kHalf, DataType::kHalf, DataType::kInt64},
      {{3, 4, 5}, {1}, {3, 1, 1, 0, 2}, DataType::kInt32, DataType::kFloat, DataType::kInt64},
      {{2, 3, 4},
       {1, 2},
       {-1, -4, 2, 4, 3, 0, -4, 1},
       DataType::kInt8,
       DataType::kInt8,
       DataType::kInt64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input " << Shape(c.in_dims) << " axes " << c.axes[0]);
    std::vector<double> x(Numel(c.in_dims));
    for (size_t i = 0; i < x.size(); ++i) x[i] = CastTo(c.in_type, static_cast<double>(i) - 10.5);
    std::vector<long> out_dims;
    std::vector<double> want = RowIndexReference(c.in_dims, c.axes, c.rows, x, &out_dims);
    // The reference copies values in the input type. Converting them afterwards covers the case
    // that reads kInt32 and writes kFloat.
    for (double& v : want) v = CastTo(c.out_type, v);
    IndexOption option;
    option.axes_ = c.axes;
    Buffer input = UploadAs(c.in_type, x);
    Buffer index = UploadAs(c.index_type, c.rows);
    Buffer output = Scratch(c.out_type, want.size());
    // rows is a flat list, so its length must be a multiple of the number of axes: 12 values over
    // 2 axes make 6 rows.
    const long rows = static_cast<long>(c.rows.size() / c.axes.size());
    queue().Submit<Index>(
        option, TensorOption(Shape(c.in_dims), c.in_type), input,
        TensorOption(Shape({rows, static_cast<long>(c.axes.size())}), c.index_type), index,
        TensorOption(Shape(out_dims), c.out_type), output);
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, output, want.size()), want, 0);
  }
}

TEST_F(IndexKernelTest, RefusesMalformedCoordinateRows) {
  Buffer input = UploadAs(DataType::kFloat, std::vector<double>(120, 1));
  Buffer index = UploadAs(DataType::kInt64, std::vector<double>(8, 0));
  Buffer output = Scratch(DataType::kFloat, 120);
  // Always declares four rows, and the index buffer holds eight values, enough for up to two axes.
  auto submit = [&](std::vector<int32_t> axes, std::vector<long> in_dims,
                    std::vector<long> out_dims) {
    IndexOption option;
    option.axes_ = axes;
    queue().Submit<Index>(
        option, TensorOption(Shape(in_dims), DataType::kFloat), input,
        TensorOption(Shape({4, static_cast<long>(axes.size())}), DataType::kInt64), index,
        TensorOption(Shape(out_dims), DataType::kFloat), output);
  };
  // [4,3,4,5] is the correct indexed shape for four rows along axis 0, so only its rank is at
  // fault.
  ExpectRuntimeErrorWith([&] { submit({0}, {2, 3, 4, 5}, {4, 3, 4, 5}); },
                         "Output need ndim <= 3.");
  // Dim 1 lies between the two axes, so they form no single run that one output dim could replace.
  ExpectRuntimeErrorWith([&] { submit({0, 2}, {4, 5, 6}, {4, 5}); },
                         "Index axes must be distinct adjacent input dims.");
  ExpectRuntimeErrorWith([&] { submit({}, {4, 5, 6}, {4, 5}); }, "Index needs 1 to 4 axes, got 0");
  // Four rows replace the 5 of dim 1, which makes [4,4,6]. Passing the input's own shape has to
  // fail.
  ExpectRuntimeErrorWith([&] { submit({1}, {4, 5, 6}, {4, 5, 6}); },
                         "Index output [4,5,6] differs from the indexed shape [4,4,6]");
}

}  // namespace
}  // namespace mira::testing
