/*
 * Checks the IndexPut kernel against a plain model of the same write computed in the test. Each
 * case uploads a start tensor, indices and values, submits the kernel, downloads the result and
 * compares it with the set of values the model allows per element, so a store through duplicate
 * rows may end with whichever value landed. One case table drives both index layouts: a single
 * tensor of coordinate rows, and one index tensor per dim. The last test passes mismatched options
 * and expects an error with a given text instead of a write.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/indexing.h"

namespace mira::testing {
namespace {

class IndexPutKernelTest : public KernelTest {};

// Index-put reference: coordinates[x] names one element of self (negative counts from the end,
// missing trailing coordinates are 0, out of range writes nothing). Returns for every element
// the values that may be left there: one for an accumulated or single write, each candidate
// for a store of several rows to one element.
std::vector<std::vector<double>> IndexPutReference(const std::vector<long>& dims,
                                                   const std::vector<std::vector<double>>& coords,
                                                   const std::vector<double>& values,
                                                   const std::vector<double>& self, bool accumulate,
                                                   DataType type) {
  // Stores collect their candidates in out, while accumulations add into sums, which starts as a
  // copy of self. Keeping the two apart lets the last loop fall back to self for elements that no
  // row touched.
  std::vector<std::vector<double>> out(self.size());
  std::vector<double> sums = self;
  std::vector<bool> hit(self.size(), false);
  for (size_t x = 0; x < coords.size(); ++x) {
    // Row-major offset, built one dim at a time. With dims 2, 3, 4 the row {0, -1, 0} becomes 0,
    // 2, 0 and offset runs through 0, 2, 8.
    size_t offset = 0;
    bool in_range = true;
    for (size_t d = 0; d < dims.size(); ++d) {
      double v = d < coords[x].size() ? coords[x][d] : 0;
      // The dim is added once only: -5 in a dim of 4 becomes -1, still fails the range test, and
      // the row is skipped.
      if (v < 0) v += dims[d];
      in_range = in_range && v >= 0 && v < dims[d];
      // After a failed coordinate 0 stands in for v, because converting a negative double to
      // size_t is undefined. The resulting offset is never used, as the row is dropped after the
      // loop.
      offset = offset * dims[d] + static_cast<size_t>(in_range ? v : 0);
    }
    if (!in_range) continue;
    // Values are converted to the element type before they are added, not after summing. For a
    // type that drops fractions, 1.5 + 1.5 gives 2 this way and 3 the other way.
    const double value = CastTo(type, values[x]);
    if (accumulate) {
      sums[offset] += value;
    } else {
      out[offset].push_back(value);
    }
    hit[offset] = true;
  }
  for (size_t i = 0; i < self.size(); ++i) {
    // Accumulation fills every element from sums, touched or not. For a store, untouched elements
    // take their self value here and hit ones keep their candidates, so no list stays empty, which
    // ExpectOneOf relies on.
    if (accumulate || !hit[i]) out[i] = {CastTo(type, sums[i])};
  }
  return out;
}

// Passes when each element equals one of its candidates exactly, with no tolerance. The size
// assertion returns early on a mismatch, so want[i] can't run past its end; the caller still
// carries on. The message reads want[i][0], so each candidate list needs at least one value.
void ExpectOneOf(const std::vector<double>& got, const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    bool found = false;
    for (double w : want[i]) found = found || got[i] == w;
    EXPECT_TRUE(found) << "at " << i << ": " << got[i] << " (first candidate " << want[i][0] << ")";
  }
}

// Each row of coords pairs with the entry at the same position in values, so both lists need equal
// length. type applies to self and the output, index_type to the uploaded coordinates; values are
// uploaded as float in every case.
struct Case {
  std::vector<long> dims;
  std::vector<std::vector<double>> coords;  // one row per value
  std::vector<double> values;
  bool accumulate;
  DataType type;
  DataType index_type;
};

// Stores and accumulations, duplicate rows (every addition kept; a store leaves one of the
// values), negative coordinates (from the end), rows out of range (skipped), ranks 1 to 5.
const Case kCases[] = {
    {{2, 3, 4},
     {{1, 2, 3}, {0, -1, 0}, {-2, 0, 1}},
     {5, 6, 7},
     false,
     DataType::kFloat,
     DataType::kInt64},
    {{2, 3, 4},
     {{1, 2, 3}, {1, 2, 3}, {2, 0, 0}, {0, 0, -5}},
     {5, 7, 9, 11},
     true,
     DataType::kFloat,
     DataType::kInt64},
    {{2, 3, 4},
     {{1, 2, 3}, {1, 2, 3}, {0, 1, 1}},
     {5, 7, 8},
     false,
     DataType::kHalf,
     DataType::kInt32},
    {{2, 2, 2, 2, 3},
     {{1, 1, 0, 1, 2}, {1, 1, 0, 1, 2}, {0, 0, 0, 0, -1}, {1, 0, 1, 0, 0}},
     {3, 4, 5, 6},
     true,
     DataType::kInt32,
     DataType::kInt32},
    {{7}, {{6}, {-7}, {7}, {0}}, {1.5, 2.5, 3.5, 4.5}, true, DataType::kFloat, DataType::kInt64},
};

// Start data for self in steps of 0.5 from -3, so element 23 is 8.5 before CastTo. In the second
// table case two rows hit offset 23 and the sum there is 8.5 + 5 + 7 = 20.5.
std::vector<double> Iota(size_t n, DataType type) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = CastTo(type, static_cast<double>(i) * 0.5 - 3);
  return v;
}

TEST_F(IndexPutKernelTest, PutsByCoordinateRows) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "self " << Shape(c.dims) << " accumulate " << c.accumulate);
    const std::vector<double> self = Iota(Numel(c.dims), c.type);
    const auto want = IndexPutReference(c.dims, c.coords, c.values, self, c.accumulate, c.type);
    // Flattened row by row into an [n, rank] tensor. Each row must hold one coordinate per dim
    // here, since the declared width is dims.size().
    std::vector<double> rows;
    for (const auto& row : c.coords) rows.insert(rows.end(), row.begin(), row.end());
    IndexPutOption option;
    option.include_self_ = c.accumulate;
    const long n = static_cast<long>(c.coords.size());
    const TensorOption self_option(Shape(c.dims), c.type);
    Buffer self_buffer = UploadAs(c.type, self);
    Buffer index = UploadAs(c.index_type, rows);
    Buffer values = UploadAs(DataType::kFloat, c.values);
    Buffer output = Scratch(c.type, self.size());
    // The separate output comes first and has to leave self_buffer unchanged: the in-place run
    // starts from that buffer and is held to the same expected values, so an earlier accumulation
    // into it would count twice.
    queue().Submit<IndexPut>(
        option, self_option, self_buffer,
        TensorOption(Shape({n, static_cast<long>(c.dims.size())}), c.index_type), index,
        TensorOption(Shape({n}), DataType::kFloat), values, self_option, output);
    ExpectOneOf(DownloadAs(c.type, output, self.size()), want);
    // In place: self is the output.
    queue().Submit<IndexPut>(
        option, self_option, self_buffer,
        TensorOption(Shape({n, static_cast<long>(c.dims.size())}), c.index_type), index,
        TensorOption(Shape({n}), DataType::kFloat), values, self_option, self_buffer);
    ExpectOneOf(DownloadAs(c.type, self_buffer, self.size()), want);
  }
}

TEST_F(IndexPutKernelTest, PutsByListsOfIndexTensors) {
  // A local copy, because the short rows added below fit only this layout; as coordinate rows they
  // would give one value where the [n, 2] shape declares two. There {2} and {-1} both reach offset
  // 8 of [3,4], which goes from 1 to 1 + 1 + 2 = 4.
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  // Fewer index tensors than dims: the remaining coordinates are 0.
  cases.push_back({{3, 4}, {{2}, {-1}, {0}}, {1, 2, 3}, true, DataType::kFloat, DataType::kInt64});
  cases.push_back({{3, 4}, {{0, 2}, {1, 3}}, {10, 20}, false, DataType::kInt32, DataType::kInt64});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "self " << Shape(c.dims) << " accumulate " << c.accumulate);
    const std::vector<double> self = Iota(Numel(c.dims), c.type);
    const auto want = IndexPutReference(c.dims, c.coords, c.values, self, c.accumulate, c.type);
    // The first row sets the number of index tensors, so a case needs at least one row and all its
    // rows the same length.
    const size_t k = c.coords[0].size();
    const long n = static_cast<long>(c.coords.size());
    std::vector<TensorOption> index_options;
    std::vector<Buffer> index_buffers;
    for (size_t d = 0; d < k; ++d) {
      std::vector<double> column;
      // Turns rows into columns: tensor d holds coordinate d of every row. Rows {1, 2, 3}, {0, -1,
      // 0}, {-2, 0, 1} give {1, 0, -2} for dim 0.
      for (const auto& row : c.coords) column.push_back(row[d]);
      index_options.emplace_back(Shape({n}), c.index_type);
      index_buffers.push_back(UploadAs(c.index_type, column));
    }
    IndexPutOption option;
    option.include_self_ = c.accumulate;
    const TensorOption self_option(Shape(c.dims), c.type);
    Buffer self_buffer = UploadAs(c.type, self);
    Buffer values = UploadAs(DataType::kFloat, c.values);
    Buffer output = Scratch(c.type, self.size());
    queue().Submit<IndexPut>(option, self_option, self_buffer, index_options, index_buffers,
                             TensorOption(Shape({n}), DataType::kFloat), values, self_option,
                             output);
    ExpectOneOf(DownloadAs(c.type, output, self.size()), want);
  }
}

// Each call through put changes one argument of an otherwise matching store of two rows into a
// [2,3] half tensor, which ties the expected message to that argument. The buffers stay the same
// throughout; only the declared types and shapes vary.
TEST_F(IndexPutKernelTest, RefusesWhatItCannotWriteSafely) {
  const TensorOption self_option(Shape({2, 3}), DataType::kHalf);
  Buffer self_buffer = UploadAs(DataType::kHalf, std::vector<double>(6, 1));
  Buffer index = UploadAs(DataType::kInt64, std::vector<double>(4, 0));
  Buffer values = UploadAs(DataType::kHalf, std::vector<double>(2, 1));
  Buffer output = Scratch(DataType::kHalf, 6);
  auto put = [&](bool accumulate, const TensorOption& index_option,
                 const TensorOption& values_option, const TensorOption& out) {
    IndexPutOption option;
    option.include_self_ = accumulate;
    queue().Submit<IndexPut>(option, self_option, self_buffer, index_option, index, values_option,
                             values, out, output);
  };
  const TensorOption rows(Shape({2, 2}), DataType::kInt64);
  const TensorOption two(Shape({2}), DataType::kHalf);
  ExpectRuntimeErrorWith([&] { put(true, rows, two, self_option); },
                         "IndexPut accumulates 4-byte element types only, got DataType::kHalf");
  // [1,4] holds as many elements as the matching [2,2], so the row width has to be compared. One
  // row against two values is a mismatch too, so this text also depends on the width being checked
  // first.
  ExpectRuntimeErrorWith(
      [&] { put(false, TensorOption(Shape({1, 4}), DataType::kInt64), two, self_option); },
      "IndexPut index [1,4] must be rows of 2 coordinates");
  ExpectRuntimeErrorWith(
      [&] { put(false, rows, TensorOption(Shape({1}), DataType::kHalf), self_option); },
      "IndexPut needs 2 values, got [1]");
  ExpectRuntimeErrorWith(
      [&] { put(false, TensorOption(Shape({2, 2}), DataType::kFloat), two, self_option); },
      "Tensor index must hold integers, got DataType::kFloat");
  // [3,2] has the same six elements as self, so comparing element counts would not catch it.
  ExpectRuntimeErrorWith(
      [&] { put(false, rows, two, TensorOption(Shape({3, 2}), DataType::kHalf)); },
      "IndexPut output [3,2] differs from self [2,3]");
  IndexPutOption option;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<IndexPut>(option, self_option, self_buffer, std::vector<TensorOption>{},
                                 std::vector<Buffer>{}, two, values, self_option, output);
      },
      "IndexPutWithIndicesArray needs 1 to 2 index tensors, got 0");
  ExpectRuntimeErrorWith(
      [&] {
        // Both entries share one buffer, so the lengths 2 and 3 differ only in the declared
        // shapes.
        queue().Submit<IndexPut>(
            option, self_option, self_buffer,
            std::vector<TensorOption>{TensorOption(Shape({2}), DataType::kInt64),
                                      TensorOption(Shape({3}), DataType::kInt64)},
            std::vector<Buffer>{index, index}, two, values, self_option, output);
      },
      "Indices differ in length: [2] and [3]");
}

}  // namespace
}  // namespace mira::testing
