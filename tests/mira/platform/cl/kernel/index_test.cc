#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/indexing.h"

namespace mira::cl {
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
  std::vector<bool> defined(in_dims.size(), false);
  for (size_t p = 0; p < list.size(); ++p) defined[p] = !list[p].positions.empty();
  size_t first = in_dims.size(), last = 0;
  for (size_t p = 0; p < defined.size(); ++p) {
    if (defined[p]) first = std::min(first, p), last = p;
  }
  bool adjacent = true;
  for (size_t p = first; p < last; ++p) adjacent = adjacent && defined[p];
  // -1 stands for the block of B dims.
  std::vector<int> tokens;
  if (!adjacent) tokens.push_back(-1);
  for (size_t p = 0; p < in_dims.size(); ++p) {
    if (!defined[p]) tokens.push_back(static_cast<int>(p));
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
  const size_t nb = Numel(b_dims);
  std::vector<double> out;
  // Odometer over the tokens, the last one fastest.
  std::vector<size_t> counter(tokens.size(), 0);
  const size_t n = Numel(*out_dims);
  for (size_t flat = 0; flat < n; ++flat) {
    std::vector<long> coord(in_dims.size(), 0);
    size_t b = 0;
    for (size_t t = 0; t < tokens.size(); ++t) {
      if (tokens[t] < 0)
        b = counter[t];
      else
        coord[tokens[t]] = static_cast<long>(counter[t]);
    }
    bool in_range = true;
    for (size_t p = 0; p < list.size(); ++p) {
      if (!defined[p]) continue;
      double v = list[p].positions[b];
      if (v < 0) v += in_dims[p];
      in_range = in_range && v >= 0 && v < in_dims[p];
      coord[p] = static_cast<long>(v);
    }
    size_t offset = 0;
    for (size_t d = 0; d < in_dims.size(); ++d) offset = offset * in_dims[d] + coord[d];
    out.push_back(in_range ? in[offset] : 0);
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
    for (size_t i = 0; i < x.size(); ++i) x[i] = CastTo(c.type, static_cast<double>(i) - 10.5);
    std::vector<long> out_dims;
    const std::vector<double> want = IndexReference(c.in_dims, c.list, c.b_dims, x, &out_dims);
    std::vector<TensorOption> index_options;
    std::vector<Buffer> index_buffers;
    for (const Entry& e : c.list) {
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
  auto submit = [&](const std::vector<TensorOption>& options, const TensorOption& out) {
    std::vector<Buffer> buffers(options.size(), index);
    queue().Submit<Index>(in, input, options, buffers, out, output);
  };
  const TensorOption out23(Shape({2, 3, 6}), DataType::kFloat);
  ExpectRuntimeErrorWith([&] { submit({TensorOption(Shape({3}), DataType::kInt16)}, out23); },
                         "Only support indices with type int32 or int64, got DataType::kInt16");
  ExpectRuntimeErrorWith(
      [&] {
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
        submit({TensorOption(Shape({2}), DataType::kInt64)},
               TensorOption(Shape({2, 5, 6}), DataType::kInt32));
      },
      "Index input and output dtype mismatch.");
  // An output that is not the indexed shape would be written past its end.
  ExpectRuntimeErrorWith(
      [&] {
        submit({TensorOption(Shape({2}), DataType::kInt64)},
               TensorOption(Shape({2, 6, 5}), DataType::kFloat));
      },
      "Index output [2,6,5] differs from the indexed shape [2,5,6]");
  EXPECT_EQ(cl::GenerateSequence(0), "");
  EXPECT_EQ(cl::GenerateSequence(1), "0");
  EXPECT_EQ(cl::GenerateSequence(3), "0,1,2");
}

}  // namespace
}  // namespace mira::testing
