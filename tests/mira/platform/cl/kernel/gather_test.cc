/*
 * Tests the Gather kernel, which picks whole slices along an axis, and GatherElement, which picks
 * one input element per output element. Each has a plain host reference that gives 0 for positions
 * outside the axis. The layout tests run a table of cases: they build a ramp as input, compute the
 * reference, submit the kernel and compare the download with zero tolerance. The remaining tests
 * cover an empty index and the arguments that are refused with an exception when the kernel is
 * submitted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_movement_test_util.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/indexing.h"

namespace mira::testing {
namespace {

class GatherKernelTest : public KernelTest {};

// Values of `type` that differ per position, exact in every type used here.
std::vector<double> Ramp(DataType type, size_t n) {
  std::vector<double> x(n);
  // Values run from -40 to 56, within the int8 range, and start again after 97 elements.
  for (size_t i = 0; i < n; ++i) x[i] = CastTo(type, static_cast<double>(i % 97) - 40);
  return x;
}

// Index-select reference: out[w][o][l][i] = in[o][index[w][l]][i], 0 where the position is out
// of range.
std::vector<double> SelectReference(const std::vector<long>& dims, int axis,
                                    const std::vector<long>& index_dims,
                                    const std::vector<double>& in,
                                    const std::vector<double>& index) {
  // The axis may be negative and counts from the end, so -1 with two dimensions becomes 1. It must
  // lie within the rank, since dims[a] is read without a check.
  const size_t a = static_cast<size_t>(axis < 0 ? axis + static_cast<int>(dims.size()) : axis);
  // The dimensions before the axis fold into outer and those after it into inner, which reduces
  // any rank to three extents. Dims {2, 8, 3} with axis 1 give outer 2, extent 8 and inner 3. An
  // axis at either end leaves the matching product at 1.
  size_t outer = 1, inner = 1;
  for (size_t d = 0; d < a; ++d) outer *= dims[d];
  for (size_t d = a + 1; d < dims.size(); ++d) inner *= dims[d];
  const long extent = dims[a];
  // The last index dimension is the number of positions per row, and an index without dimensions
  // counts as one position. It must not be zero, because the row count below divides by it.
  const size_t positions = index_dims.empty() ? 1 : index_dims.back();
  const size_t rows = index.size() / positions;
  std::vector<double> out;
  // The nesting order fixes the output layout: index rows are outermost, even before the outer
  // dimensions of the input, and push_back relies on that order.
  for (size_t w = 0; w < rows; ++w) {
    for (size_t o = 0; o < outer; ++o) {
      for (size_t l = 0; l < positions; ++l) {
        const double p = index[w * positions + l];
        for (size_t i = 0; i < inner; ++i) {
          // The range is checked on the double, before the cast, since converting a negative value
          // to size_t is undefined.
          const bool in_range = p >= 0 && p < extent;
          // With outer 2, extent 8 and inner 3, the slice for o = 1 and p = 7 starts at (1 * 8 +
          // 7) * 3 = 45, the last three of the 48 elements.
          out.push_back(in_range ? in[(o * extent + static_cast<size_t>(p)) * inner + i] : 0);
        }
      }
    }
  }
  return out;
}

TEST_F(GatherKernelTest, SelectsSlicesForEveryLayout) {
  struct Case {
    std::vector<long> dims;
    int axis;
    std::vector<long> index_dims;
    std::vector<double> index;
    DataType type;
    DataType index_type;
  };
  // Vector widths 4 with leftovers 3 and 2, 3 and 2; the row layout for the last axis and for an
  // inner extent of 1; a rank-0 index; several index rows; int64 positions beyond 32 bits and
  // negative ones (both yield zeros); inner extents and index rows of every tail length, with
  // one or several outer positions and index rows.
  std::vector<Case> cases = {
      {{5, 7}, 0, {4}, {4, 0, 2, 2}, DataType::kFloat, DataType::kInt64},
      {{4, 6}, 0, {3}, {3, 1, 0}, DataType::kHalf, DataType::kInt32},
      {{2, 8, 3}, 1, {5}, {7, 0, 3, 3, 1}, DataType::kInt64, DataType::kInt64},
      {{3, 5}, -1, {4}, {4, 0, 1, 4}, DataType::kInt8, DataType::kInt32},
      {{3, 5}, 1, {2}, {2, 2}, DataType::kDouble, DataType::kInt16},
      {{3, 5, 1}, 1, {3}, {0, 4, 2}, DataType::kHalf, DataType::kInt64},
      {{4, 2, 2}, 0, {}, {3}, DataType::kFloat, DataType::kInt32},
      {{4, 5, 6}, 1, {2, 3}, {0, 4, 1, 3, 3, 2}, DataType::kFloat, DataType::kInt64},
      {{6, 4}, 0, {2, 2}, {5, 0, 1, 5}, DataType::kUInt8, DataType::kInt32},
      {{3, 9}, 0, {4}, {-1, 2, 3, 4294967297.0}, DataType::kFloat, DataType::kInt64},
      {{2, 3, 4}, 2, {3}, {-2, 3, 4}, DataType::kInt32, DataType::kInt32},
  };
  // The first two cases put the tail length in the inner extent: one with three outer positions
  // and two index rows, the other with one of each. The third gathers along the last axis, so its
  // inner extent is 1 and the length is the extent being indexed. Its positions are the last,
  // first and middle of the row, and they stay in range down to a length of 1, where all three are
  // 0.
  for (long length : TailLengths()) {
    cases.push_back({{3, 4, length}, 1, {2, 3}, {0, 3, 1, 2, 2, 1}, DataType::kFloat,
                     DataType::kInt64});
    cases.push_back({{4, length}, 0, {2}, {3, 0}, DataType::kInt8, DataType::kInt64});
    cases.push_back({{2, length}, -1, {3}, {static_cast<double>(length - 1), 0, static_cast<double>(length / 2)},
                     DataType::kInt16, DataType::kInt32});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << Shape(c.dims) << " axis " << c.axis << " index "
                                      << Shape(c.index_dims));
    // The reference works in doubles, which hold 4294967297 exactly. That position is 2^32 + 1, so
    // a kernel that cut it to 32 bits would read row 1 instead of giving zeros.
    const std::vector<double> x = Ramp(c.type, Numel(c.dims));
    const std::vector<double> want = SelectReference(c.dims, c.axis, c.index_dims, x, c.index);
    Buffer input = UploadAs(c.type, x);
    Buffer index = UploadAs(c.index_type, c.index);
    // One element past the output shows a tail written too far.
    Buffer output = Scratch(c.type, want.size() + 1);
    // The output is described as one flat dimension, whatever the case's shape. Gather is held to
    // the element count here, not to a particular output shape.
    queue().Submit<Gather>(GatherOption(c.axis), TensorOption(Shape(c.dims), c.type), input,
                           TensorOption(Shape(c.index_dims), c.index_type), index,
                           TensorOption(Shape({static_cast<long>(want.size())}), c.type), output);
    std::vector<double> guarded = want;
    guarded.push_back(ScratchValue(c.type));
    // Gathering copies values without arithmetic, so the tolerance is 0. The last entry of guarded
    // is the scratch value, which must survive.
    ExpectNearAs(c.type, DownloadAs(c.type, output, guarded.size()), guarded, 0);
  }
}

// The index and the output are both a default-constructed Buffer. There is no expectation to
// compare, so the test fails only if Submit throws.
TEST_F(GatherKernelTest, EmptyIndexEnqueuesNothing) {
  Buffer input = UploadAs(DataType::kFloat, Ramp(DataType::kFloat, 6));
  Buffer none;
  queue().Submit<Gather>(GatherOption(0), TensorOption(Shape({2, 3}), DataType::kFloat), input,
                         TensorOption(Shape({0}), DataType::kInt64), none,
                         TensorOption(Shape({0, 3}), DataType::kFloat), none);
}

TEST_F(GatherKernelTest, RefusesWhatTheHostCanSee) {
  const TensorOption in(Shape({2, 3}), DataType::kFloat);
  Buffer input = UploadAs(DataType::kFloat, Ramp(DataType::kFloat, 6));
  Buffer index = UploadAs(DataType::kInt32, {0, 1});
  // Nine floats leave room for the {3, 3} output below, so that case is refused for its element
  // count and not for a short buffer.
  Buffer output = Scratch(DataType::kFloat, 9);
  const TensorOption index_option(Shape({2}), DataType::kInt32);
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<Gather>(GatherOption(0), in, input, index_option, index,
                               TensorOption(Shape({2, 3}), DataType::kHalf), output);
      },
      "Gather input and output data types differ");
  ExpectRuntimeErrorWith(
      [&] {
        // The buffer really holds int32 values; it is the type declared in the option that is
        // refused. Both types take 4 bytes, so the buffer size gives no other reason to fail.
        queue().Submit<Gather>(GatherOption(0), in, input,
                               TensorOption(Shape({2}), DataType::kFloat), index,
                               TensorOption(Shape({2, 3}), DataType::kFloat), output);
      },
      "Tensor index must hold integers, got DataType::kFloat");
  ExpectRuntimeErrorWith(
      [&] {
        // Two positions times an inner extent of 3 make the 6 elements the message expects.
        queue().Submit<Gather>(GatherOption(0), in, input, index_option, index,
                               TensorOption(Shape({3, 3}), DataType::kFloat), output);
      },
      "Gather output [3,3] holds 9 elements, expected 6");
  // Valid axes for two dimensions end at 1. Unlike the refusals above, this one is an
  // std::out_of_range.
  EXPECT_THROW(queue().Submit<Gather>(GatherOption(2), in, input, index_option, index,
                                      TensorOption(Shape({2, 3}), DataType::kFloat), output),
               std::out_of_range);
}

// Element gather reference over the output's coordinates; 0 where the position is out of range.
std::vector<double> ElementReference(const std::vector<long>& in_dims, int axis,
                                     const std::vector<long>& out_dims,
                                     const std::vector<double>& in,
                                     const std::vector<double>& index) {
  // A tensor without dimensions is treated as one dimension of extent 1, so the loop below still
  // runs once and axis 0 is valid.
  const std::vector<long> ind = in_dims.empty() ? std::vector<long>{1} : in_dims;
  const std::vector<long> outd = out_dims.empty() ? std::vector<long>{1} : out_dims;
  const size_t r = ind.size();
  const size_t a = static_cast<size_t>(axis < 0 ? axis + static_cast<int>(r) : axis);
  std::vector<double> out(index.size());
  for (size_t flat = 0; flat < index.size(); ++flat) {
    size_t rest = flat;
    size_t offset = 0;
    size_t in_stride = 1;
    bool in_range = true;
    // Dimensions are peeled off from the last to the first. Coordinates come from the output shape
    // but strides from the input shape, so a smaller output reads the leading corner of the input.
    // For input {3, 5}, axis 0 and output {2, 2}, flat 1 is coordinate (0, 1); with index 1 the
    // offset is 1 + 1 * 5 = 6.
    for (size_t j = 0; j < r; ++j) {
      const size_t d = r - 1 - j;
      size_t c = rest % static_cast<size_t>(outd[d]);
      rest /= static_cast<size_t>(outd[d]);
      if (d == a) {
        in_range = index[flat] >= 0 && index[flat] < ind[d];
        // Position 0 stands in for one out of range, which keeps the offset inside the input; the
        // result is replaced by 0 after the loop.
        c = in_range ? static_cast<size_t>(index[flat]) : 0;
      }
      offset += c * in_stride;
      in_stride *= static_cast<size_t>(ind[d]);
    }
    out[flat] = in_range ? in[offset] : 0;
  }
  return out;
}

TEST_F(GatherKernelTest, GathersElementsForEveryRank) {
  struct Case {
    std::vector<long> in_dims;
    int axis;
    std::vector<long> out_dims;
    DataType type;
    DataType index_type;
  };
  // Ranks 0 to 5 (the folded and the flat forms), every axis position, outputs smaller than the
  // input off the axis and longer along it.
  const Case cases[] = {
      {{7}, 0, {5}, DataType::kFloat, DataType::kInt64},
      {{3, 4}, 1, {3, 6}, DataType::kHalf, DataType::kInt32},
      {{3, 4}, -1, {2, 4}, DataType::kInt64, DataType::kInt64},
      {{3, 5}, 0, {2, 2}, DataType::kFloat, DataType::kInt32},
      {{2, 3, 4}, 0, {2, 3, 4}, DataType::kInt8, DataType::kInt64},
      {{2, 3, 4, 5}, 1, {2, 3, 4, 5}, DataType::kFloat, DataType::kInt64},
      {{2, 3, 4, 5}, -1, {1, 2, 4, 7}, DataType::kHalf, DataType::kInt32},
      {{3, 2, 2, 3, 4}, 0, {5, 2, 1, 3, 2}, DataType::kDouble, DataType::kInt64},
      {{}, 0, {}, DataType::kFloat, DataType::kInt32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "in " << Shape(c.in_dims) << " axis " << c.axis << " out "
                                      << Shape(c.out_dims));
    const std::vector<double> x = Ramp(c.type, Numel(c.in_dims));
    const size_t r = c.in_dims.empty() ? 1 : c.in_dims.size();
    // Adding the rank before the modulo handles both signs: with r = 2, axis -1 gives 1 and axis 1
    // gives 3 % 2 = 1.
    const long extent = c.in_dims.empty() ? 1 : c.in_dims[(c.axis + r) % r];
    // Positions sweep the axis, with one below and one past it every few elements.
    std::vector<double> index(Numel(c.out_dims));
    for (size_t i = 0; i < index.size(); ++i) {
      // Element 5 gets -1 and element 7 gets the extent itself, so outputs of eight or more
      // elements meet both bounds. The rest step by 7 modulo the extent: for extent 4 they begin
      // 0, 3, 2, 1.
      index[i] = i % 11 == 5 ? -1 : i % 13 == 7 ? extent : static_cast<double>((i * 7) % extent);
    }
    const std::vector<double> want = ElementReference(c.in_dims, c.axis, c.out_dims, x, index);
    Buffer input = UploadAs(c.type, x);
    Buffer index_buffer = UploadAs(c.index_type, index);
    Buffer output = Scratch(c.type, want.size());
    // The index and the output are described with the same shape, which the kernel requires.
    queue().Submit<GatherElement>(GatherElementOption(c.axis),
                                  TensorOption(Shape(c.in_dims), c.type), input,
                                  TensorOption(Shape(c.out_dims), c.index_type), index_buffer,
                                  TensorOption(Shape(c.out_dims), c.type), output);
    ExpectNearAs(c.type, DownloadAs(c.type, output, want.size()), want, 0);
  }
}

TEST_F(GatherKernelTest, ElementGatherRefusals) {
  const TensorOption in(Shape({2, 3}), DataType::kFloat);
  Buffer input = UploadAs(DataType::kFloat, Ramp(DataType::kFloat, 6));
  // All positions are 0 and thus within the axis, and nine of them cover the largest index shape
  // used below.
  Buffer index = UploadAs(DataType::kInt64, std::vector<double>(9, 0));
  // Nine doubles take 72 bytes, more than any of the outputs declared below, so none of the
  // refusals can come from a short output buffer.
  Buffer output = Scratch(DataType::kDouble, 9);
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<GatherElement>(GatherElementOption(0), in, input,
                                      TensorOption(Shape({2, 3}), DataType::kInt64), index,
                                      TensorOption(Shape({2, 3}), DataType::kInt32), output);
      },
      "gather x and y tensor data type must be the same!");
  // An output wider than the input off the axis would read past the input.
  ExpectRuntimeErrorWith(
      [&] {
        // The index and output shapes agree here, yet the same message is expected: dimension 1 is
        // off the axis and its 4 exceeds the input's 3.
        queue().Submit<GatherElement>(GatherElementOption(0), in, input,
                                      TensorOption(Shape({2, 4}), DataType::kInt64), index,
                                      TensorOption(Shape({2, 4}), DataType::kFloat), output);
      },
      "GatherElement needs an index of the output's shape");
  ExpectRuntimeErrorWith(
      [&] {
        // Here the two shapes really differ. A third index row would be fine along axis 0, but the
        // output has only two.
        queue().Submit<GatherElement>(GatherElementOption(0), in, input,
                                      TensorOption(Shape({3, 3}), DataType::kInt64), index,
                                      TensorOption(Shape({2, 3}), DataType::kFloat), output);
      },
      "GatherElement needs an index of the output's shape");
}

}  // namespace
}  // namespace mira::testing
