/*
 * Checks the Scatter, ScatterMean, ScatterND and IndexReduce kernels against loops on the host.
 * ScatterReference does most of the reference work: the mean reference runs it once for sums and
 * once for counts, and the IndexReduce test expands its one-dimensional index so that it can use
 * it too. ScatterND has its own loop and shares only Combine. The Scatter and ScatterND tests run
 * first into a separate output and then in place, an order that matters because the second run
 * overwrites its input. The refusal tests expect an exception from Submit.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/indexing.h"

namespace mira::testing {
namespace {

class ScatterKernelTest : public KernelTest {};

using Reduction = ScatterOption::Reduction;

// One contribution v combined into o.
double Combine(Reduction reduction, double o, double v) {
  // Whatever is not one of the four reductions acts as a store, so the last contribution in index
  // order wins.
  switch (reduction) {
    case ScatterOption::kSum:
      return o + v;
    case ScatterOption::kProd:
      return o * v;
    case ScatterOption::kMax:
      return std::max(o, v);
    case ScatterOption::kMin:
      return std::min(o, v);
    default:
      return v;
  }
}

// Scatter reference: for every index coordinate c, out[c with c[axis] = index[c]] receives
// source[c]; values outside [0, extent) are skipped. Reductions without self start the named
// positions at the reduction's neutral value.
std::vector<double> ScatterReference(const std::vector<long>& out_dims,
                                     const std::vector<long>& index_dims,
                                     const std::vector<long>& src_dims, int axis,
                                     const std::vector<double>& index,
                                     const std::vector<double>& src, std::vector<double> out,
                                     Reduction reduction, bool include_self, DataType type) {
  const size_t r = out_dims.size();
  // Marks positions that have not received a value yet when self must not take part. The first
  // arrival then replaces self instead of being combined with it, which equals starting from the
  // neutral value: self 3 with contributions 5 and 2 under sum gives 5, then 7. Positions that no
  // index names keep self.
  std::vector<bool> fresh(out.size(), !include_self && reduction != ScatterOption::kNone);
  for (size_t n = 0; n < index.size(); ++n) {
    // n is split into coordinates from the innermost axis outward, while source and output offsets
    // grow with strides of their own, because the index may be smaller than both. For out {2, 3,
    // 5}, index {2, 2, 4}, source {2, 3, 4} and axis 2, n = 5 is coordinate (0, 1, 1): the source
    // offset is 1 + 1 * 4 = 5, and with an index value of 2 the output offset is 2 + 1 * 5 = 7.
    size_t rest = n, src_offset = 0, out_offset = 0, src_stride = 1, out_stride = 1;
    // A negative value is skipped and not counted from the end, unlike the coordinates in
    // ScatterNDReference.
    bool skip = index[n] < 0 || index[n] >= out_dims[axis];
    for (size_t d = r; d-- > 0;) {
      const size_t c = rest % index_dims[d];
      rest /= index_dims[d];
      src_offset += c * src_stride;
      // On the scatter axis the index value takes the place of the coordinate; the other axes keep
      // theirs, which is why the index must not be wider than the output there.
      out_offset += (static_cast<int>(d) == axis ? static_cast<size_t>(index[n]) : c) * out_stride;
      src_stride *= src_dims[d];
      out_stride *= out_dims[d];
    }
    if (skip) continue;
    double& o = out[out_offset];
    // The source value is converted to the output type before it is combined, so a reduction works
    // on values the output type can hold.
    const double v = CastTo(type, src[src_offset]);
    if (fresh[out_offset]) {
      o = v;
      fresh[out_offset] = false;
      continue;
    }
    o = Combine(reduction, o, v);
  }
  // Accumulation runs in double, and the result is converted once at the end, including the
  // positions that only carry self.
  for (double& o : out) o = CastTo(type, o);
  return out;
}

// One scatter call. The index must not exceed the source on any axis, nor the output on any axis
// but the scatter axis. A store needs distinct targets: the reference lets the last write win, an
// order that parallel work items do not promise.
struct Case {
  std::vector<long> out_dims, index_dims, src_dims;
  // May be negative, counting from the end. The test resolves it for the reference, which compares
  // it with plain axis numbers, and passes it to the kernel as written.
  int axis;
  Reduction reduction;
  bool include_self;
  DataType type;
  std::vector<double> index;  // empty: generated in [-1, extent], so some are skipped
};

// Stores (unique targets) and the four reductions with and without self over repeated targets,
// axes innermost, second and outer, ranks 1 to 4, index smaller than the source, skipped values.
const Case kCases[] = {
    {{3, 3}, {2, 3}, {2, 3}, 0, ScatterOption::kNone, true, DataType::kFloat, {0, 1, 2, 2, 0, 1}},
    {{3, 3}, {2, 3}, {2, 3}, 0, ScatterOption::kNone, false, DataType::kHalf, {0, 1, 2, 2, 0, 1}},
    {{2, 3, 5}, {2, 2, 4}, {2, 3, 4}, -1, ScatterOption::kSum, true, DataType::kFloat, {}},
    {{2, 3, 5}, {2, 2, 4}, {2, 3, 4}, 2, ScatterOption::kSum, false, DataType::kInt32, {}},
    {{4, 3, 2}, {3, 3, 2}, {3, 3, 2}, 0, ScatterOption::kProd, false, DataType::kFloat, {}},
    {{2, 5, 3}, {2, 4, 3}, {2, 4, 3}, 1, ScatterOption::kMax, false, DataType::kFloat, {}},
    {{2, 5, 3}, {2, 4, 3}, {2, 4, 3}, 1, ScatterOption::kMin, true, DataType::kInt32, {}},
    {{2, 3, 4, 5}, {2, 2, 3, 4}, {2, 3, 4, 5}, 0, ScatterOption::kSum, true, DataType::kFloat, {}},
    {{2, 3, 4, 5}, {2, 3, 3, 2}, {2, 3, 4, 5}, 1, ScatterOption::kMax, true, DataType::kInt32, {}},
    {{2, 3, 4, 5},
     {1, 2, 3, 5},
     {2, 3, 4, 5},
     2,
     ScatterOption::kMin,
     false,
     DataType::kUInt32,
     {}},
    {{7}, {9}, {9}, 0, ScatterOption::kSum, false, DataType::kFloat, {}},
};

TEST_F(ScatterKernelTest, MatchesReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "out " << Shape(c.out_dims) << " index " << Shape(c.index_dims) << " axis "
                 << c.axis << " op " << c.reduction << " self " << c.include_self);
    const int r = static_cast<int>(c.out_dims.size());
    const int axis = c.axis < 0 ? c.axis + r : c.axis;
    std::vector<double> index = c.index;
    if (index.empty()) {
      for (size_t n = 0; n < Numel(c.index_dims); ++n) {
        // The remainder lies in [0, extent + 1], so the value lies in [-1, extent] and both ends
        // are out of range. Extent 4 gives 2, 3, 4, -1, 0, 1 and repeats. With extent 5 the
        // modulus is 7, the factor 7 drops out and each n gives 2, so a whole line piles onto one
        // position.
        index.push_back(static_cast<double>((n * 7 + 3) % (c.out_dims[axis] + 2)) - 1);
      }
    }
    const std::vector<double> self = SampleValues(c.type, Numel(c.out_dims), 3, 5, 2);
    const std::vector<double> src = SampleValues(c.type, Numel(c.src_dims), 8, 5, 2);
    const auto want = ScatterReference(c.out_dims, c.index_dims, c.src_dims, axis, index, src, self,
                                       c.reduction, c.include_self, c.type);
    const ScatterOption option(c.axis, c.reduction, c.include_self);
    const TensorOption out_option(Shape(c.out_dims), c.type);
    Buffer self_buffer = UploadAs(c.type, self);
    Buffer index_buffer = UploadAs(DataType::kInt64, index);
    Buffer src_buffer = UploadAs(c.type, src);
    // The output starts with scratch values and not with self, so the kernel has to carry over the
    // positions that no index names.
    Buffer out = Scratch(c.type, self.size());
    const TensorOption index_option(Shape(c.index_dims), DataType::kInt64);
    const TensorOption src_option(Shape(c.src_dims), c.type);
    // This run must leave self_buffer as it was uploaded, since the in-place run below takes it as
    // its starting point and is held to the same expected values.
    queue().Submit<Scatter>(option, out_option, self_buffer, index_option, index_buffer, src_option,
                            src_buffer, out_option, out);
    ExpectNearAs(c.type, DownloadAs(c.type, out, self.size()), want, 2);
    // In place: self is the output.
    queue().Submit<Scatter>(option, out_option, self_buffer, index_option, index_buffer, src_option,
                            src_buffer, out_option, self_buffer);
    // Reading and writing one buffer must give the same result as separate ones, also without
    // self, where the old value of a named position must not leak into the reduction.
    ExpectNearAs(c.type, DownloadAs(c.type, self_buffer, self.size()), want, 2);
  }
}

// Values travel in their own types: an int64 beyond float's 24 bits arrives exactly, and a
// float source into a bool output is its truth value.
TEST_F(ScatterKernelTest, ConvertsWithoutPassingThroughFloat) {
  const TensorOption long_option(Shape({2, 2}), DataType::kInt64);
  Buffer self = UploadAs(DataType::kInt64, {0, 0, 0, 0});
  Buffer index = UploadAs(DataType::kInt64, {1, 0});
  // These are 2^40 + 1 and 2^24 + 1. Float cannot hold either of them, while double can, so the
  // host side of the comparison stays exact.
  Buffer src = UploadAs(DataType::kInt64, {1099511627777.0, 16777217.0});
  Buffer out = Scratch(DataType::kInt64, 4);
  const TensorOption index_option(Shape({1, 2}), DataType::kInt64);
  queue().Submit<Scatter>(ScatterOption(0, ScatterOption::kNone, true), long_option, self,
                          index_option, index, TensorOption(Shape({1, 2}), DataType::kInt64), src,
                          long_option, out);
  // With axis 0 and index {1, 0}, the first source value goes to row 1, column 0, which is element
  // 2, and the second to row 0, column 1, which is element 1.
  EXPECT_EQ(DownloadAs(DataType::kInt64, out, 4),
            (std::vector<double>{0, 16777217.0, 1099511627777.0, 0}));

  const TensorOption bool_option(Shape({2, 2}), DataType::kBool);
  Buffer flags = UploadAs(DataType::kBool, {0, 0, 0, 0});
  // 0.25 would become 0 if it were truncated to an integer on the way; as a truth value it is 1.
  Buffer values = UploadAs(DataType::kFloat, {0.25, 0});
  Buffer bool_out = Scratch(DataType::kBool, 4);
  queue().Submit<Scatter>(ScatterOption(1, ScatterOption::kNone, true), bool_option, flags,
                          index_option, index, TensorOption(Shape({1, 2}), DataType::kFloat),
                          values, bool_option, bool_out);
  // The same index is now read along axis 1: 0.25 goes to column 1 and 0 to column 0 of the first
  // row, while the second row keeps self.
  EXPECT_EQ(DownloadAs(DataType::kBool, bool_out, 4), (std::vector<double>{0, 1, 0, 0}));
}

TEST_F(ScatterKernelTest, EmptyIndexLeavesSelf) {
  const TensorOption option(Shape({2, 3}), DataType::kFloat);
  Buffer self = UploadAs(DataType::kFloat, {1, 2, 3, 4, 5, 6});
  Buffer src = UploadAs(DataType::kFloat, {9, 9, 9});
  // The index has shape {0, 3} and so no elements; the buffer still gets one so that it is not
  // empty.
  Buffer index = UploadAs(DataType::kInt64, {0});
  Buffer out = Scratch(DataType::kFloat, 6);
  // Even without self, a sum resets only the positions an index names. With none named, the output
  // has to be a full copy of self.
  queue().Submit<Scatter>(ScatterOption(0, ScatterOption::kSum, false), option, self,
                          TensorOption(Shape({0, 3}), DataType::kInt64), index,
                          TensorOption(Shape({1, 3}), DataType::kFloat), src, option, out);
  EXPECT_EQ(DownloadAs(DataType::kFloat, out, 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ScatterKernelTest, RefusesWhatItCannotWriteSafely) {
  Buffer data = UploadAs(DataType::kFloat, std::vector<double>(12, 1));
  Buffer index = UploadAs(DataType::kInt64, std::vector<double>(12, 0));
  // One buffer of ones stands in for self and source alike, as both are only read. Twelve elements
  // are enough for each shape below, which leaves the shapes, types and reduction as the reason
  // for a refusal.
  auto scatter = [&](const ScatterOption& option, const TensorOption& self,
                     const TensorOption& index_option, const TensorOption& src,
                     const TensorOption& out) {
    Buffer output = Scratch(out.data_type_, 12);
    queue().Submit<Scatter>(option, self, data, index_option, index, src, data, out, output);
  };
  const ScatterOption none(0, ScatterOption::kNone, true);
  const TensorOption f23(Shape({2, 3}), DataType::kFloat);
  const TensorOption i23(Shape({2, 3}), DataType::kInt64);
  // Self and output must share a type. The source may differ in a store, as the float source with
  // the bool output above shows.
  ExpectRuntimeErrorWith(
      [&] { scatter(none, f23, i23, f23, TensorOption(Shape({2, 3}), DataType::kInt32)); },
      "scatter x, y tensor data type must be the same!");
  // Index wider than the output off the axis, or than the source.
  ExpectRuntimeErrorWith(
      [&] { scatter(none, f23, TensorOption(Shape({2, 4}), DataType::kInt64), f23, f23); },
      "needs self and output of one shape");
  // Three index rows are allowed by the output, since axis 0 is the scatter axis, but the source
  // has only two rows to read from.
  ExpectRuntimeErrorWith(
      [&] { scatter(none, f23, TensorOption(Shape({3, 3}), DataType::kInt64), f23, f23); },
      "needs self and output of one shape");
  ExpectRuntimeErrorWith(
      [&] { scatter(none, f23, TensorOption(Shape({2, 3}), DataType::kFloat), f23, f23); },
      "must hold integers");
  const TensorOption h23(Shape({2, 3}), DataType::kHalf);
  // Half elements are refused for a reduction only; the store into half in kCases has to work.
  ExpectRuntimeErrorWith(
      [&] { scatter(ScatterOption(0, ScatterOption::kSum, true), h23, i23, h23, h23); },
      "accumulates 4-byte element types only");
  // std::invalid_argument does not derive from std::runtime_error, so ExpectRuntimeErrorWith does
  // not fit and the exception is caught here. ADD_FAILURE covers the case that nothing is thrown.
  try {
    scatter(ScatterOption(0, static_cast<Reduction>(5), true), f23, i23, f23, f23);
    ADD_FAILURE() << "reduction 5 not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupport scatter operator type: 5");
  }
}

// Scatter-mean reference: positions named by the index hold the mean of the values sent there
// (and of self's value with include_self); integer means round toward zero.
std::vector<double> ScatterMeanReference(const std::vector<long>& out_dims,
                                         const std::vector<long>& index_dims,
                                         const std::vector<long>& src_dims, int axis,
                                         const std::vector<double>& index,
                                         const std::vector<double>& src,
                                         const std::vector<double>& self, bool include_self,
                                         DataType type) {
  // Both passes use double, so neither sums nor counts are rounded to the element type before the
  // division.
  const std::vector<double> sums =
      ScatterReference(out_dims, index_dims, src_dims, axis, index, src, self, ScatterOption::kSum,
                       include_self, DataType::kDouble);
  const std::vector<double> ones(src.size(), 1);
  // Scattering ones onto ones counts the contributions. With self, a position hit k times ends at
  // 1 + k; without self the first hit replaces the 1 and it ends at k. A position never hit keeps
  // count 1 and its sum is self, so the division returns self and never divides by 0.
  const std::vector<double> counts = ScatterReference(
      out_dims, index_dims, src_dims, axis, index, ones, std::vector<double>(self.size(), 1),
      ScatterOption::kSum, include_self, DataType::kDouble);
  std::vector<double> out(self.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const double mean = sums[i] / counts[i];
    // The mean is truncated explicitly for integer types, so -7 / 2 = -3.5 becomes -3 and not -4.
    out[i] = CastTo(type, TypeTraitsHelper::IsFloattingPoint(type) ? mean : std::trunc(mean));
  }
  return out;
}

TEST_F(ScatterKernelTest, MeanMatchesReference) {
  struct MeanCase {
    std::vector<long> out_dims, index_dims, src_dims;
    int axis;
    bool include_self;
    DataType type;
  };
  const MeanCase cases[] = {
      {{3, 4}, {5, 4}, {5, 4}, 0, true, DataType::kFloat},
      {{3, 4}, {5, 4}, {5, 4}, 0, false, DataType::kFloat},
      {{2, 3, 5}, {2, 2, 4}, {2, 3, 4}, -1, false, DataType::kInt32},
      {{2, 3, 4, 5}, {2, 3, 3, 2}, {2, 3, 4, 5}, 1, true, DataType::kInt32},
      {{2, 3, 4, 5}, {2, 2, 3, 5}, {2, 3, 4, 5}, 0, false, DataType::kFloat},
  };
  for (const MeanCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "out " << Shape(c.out_dims) << " index " << Shape(c.index_dims) << " axis "
                 << c.axis << " self " << c.include_self);
    const int axis = c.axis < 0 ? c.axis + static_cast<int>(c.out_dims.size()) : c.axis;
    std::vector<double> index;
    for (size_t n = 0; n < Numel(c.index_dims); ++n) {
      // Values lie in [-1, extent] again. With extent 3 the modulus is 5, the factor 5 drops out
      // and each n gives 0: in the first case the five source rows all meet in row 0, whose mean
      // is taken over 6 values with self and over 5 in the second case without it.
      index.push_back(static_cast<double>((n * 5 + 1) % (c.out_dims[axis] + 2)) - 1);
    }
    const std::vector<double> self = SampleValues(c.type, Numel(c.out_dims), 4, 0, 8);
    const std::vector<double> src = SampleValues(c.type, Numel(c.src_dims), 9, 0, 8);
    const auto want = ScatterMeanReference(c.out_dims, c.index_dims, c.src_dims, axis, index, src,
                                           self, c.include_self, c.type);
    ScatterMeanOption option;
    option.axis_ = c.axis;
    option.include_self_ = c.include_self;
    const TensorOption out_option(Shape(c.out_dims), c.type);
    // The kernel keeps its counts in a tensor the caller provides, with the output's shape and
    // int32 elements.
    const TensorOption count_option(Shape(c.out_dims), DataType::kInt32);
    Buffer self_buffer = UploadAs(c.type, self);
    Buffer index_buffer = UploadAs(DataType::kInt64, index);
    Buffer src_buffer = UploadAs(c.type, src);
    // The count buffer starts with scratch values, and the second run finds what the first one
    // left in it, so the kernel has to set the counts itself on each run.
    Buffer count = Scratch(DataType::kInt32, self.size());
    Buffer out = Scratch(c.type, self.size());
    const TensorOption index_option(Shape(c.index_dims), DataType::kInt64);
    const TensorOption src_option(Shape(c.src_dims), c.type);
    // Twice: every run starts again from self and counts of 1.
    for (int run = 0; run < 2; ++run) {
      queue().Submit<ScatterMean>(option, out_option, self_buffer, index_option, index_buffer,
                                  src_option, src_buffer, count_option, count, out_option, out);
      ExpectNearAs(c.type, DownloadAs(c.type, out, self.size()), want, 4);
    }
  }
}

TEST_F(ScatterKernelTest, MeanRefusesWhatItCannotWriteSafely) {
  const TensorOption h23(Shape({2, 3}), DataType::kHalf);
  const TensorOption f23(Shape({2, 3}), DataType::kFloat);
  const TensorOption i23(Shape({2, 3}), DataType::kInt64);
  Buffer data = UploadAs(DataType::kFloat, std::vector<double>(6, 1));
  Buffer index = UploadAs(DataType::kInt64, std::vector<double>(6, 0));
  // One element short of the six that shape {2, 3} needs. The first two calls below pass it too
  // but expect other messages, so the element types have to be checked before the count.
  Buffer small_count = Scratch(DataType::kInt32, 5);
  Buffer out = Scratch(DataType::kFloat, 6);
  ScatterMeanOption option;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<ScatterMean>(option, h23, data, i23, index, h23, data, f23, small_count, h23,
                                    out);
      },
      "accumulates 4-byte element types only");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<ScatterMean>(option, f23, data, i23, index, f23, data, f23, small_count,
                                    TensorOption(Shape({2, 3}), DataType::kInt32), out);
      },
      "scatter mean x, y tensor data type must be the same!");
  // The types of self, source and output agree here, which leaves the count argument: it is
  // described as float where the matching test uses int32, and its buffer holds 5 elements.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<ScatterMean>(option, f23, data, i23, index, f23, data, f23, small_count, f23,
                                    out);
      },
      "count");
}

// Scatter-ND reference: tuple n (K coordinates, negative from the end) names the slice of data
// at those leading coordinates, which takes (or is combined with) updates row n; tuples out of
// range are skipped.
std::vector<double> ScatterNDReference(const std::vector<long>& data_dims, size_t k,
                                       const std::vector<double>& indices,
                                       const std::vector<double>& updates, std::vector<double> out,
                                       Reduction reduction, DataType type) {
  // The number of elements one tuple addresses, the product of the extents after the first k: 3
  // for data {2, 3, 2, 2, 3} with k = 4, and 1 when the tuple names every axis.
  size_t slice = 1;
  for (size_t d = k; d < data_dims.size(); ++d) slice *= data_dims[d];
  // The row count comes from the number of indices, so k has to be at least 1; with k = 0 the loop
  // would not end.
  for (size_t n = 0; n * k < indices.size(); ++n) {
    size_t offset = 0;
    bool in_range = true;
    for (size_t d = 0; d < k; ++d) {
      double c = indices[n * k + d];
      // The extent is added once, so -3 on extent 3 becomes 0, while a coordinate below -extent
      // stays negative and the tuple is skipped.
      if (c < 0) c += data_dims[d];
      in_range = in_range && c >= 0 && c < data_dims[d];
      // The offset is built from the outermost coordinate inward and counts slices, not elements.
      // The tuple (1, 2, 1, 0) on {2, 3, 2, 2, 3} runs through 1, 5, 11 and 22, so its slice
      // starts at element 22 * 3 = 66. After a bad coordinate, 0 is added, and the tuple is
      // dropped after the loop.
      offset = offset * data_dims[d] + (in_range ? static_cast<size_t>(c) : 0);
    }
    if (!in_range) continue;
    for (size_t x = 0; x < slice; ++x) {
      double& o = out[offset * slice + x];
      const double v = updates[n * slice + x];
      o = Combine(reduction, o, v);
    }
  }
  for (double& o : out) o = CastTo(type, o);
  return out;
}

TEST_F(ScatterKernelTest, NDMatchesReference) {
  // One ScatterND call. The last extent of indices_dims is the tuple length, and the product of
  // the others is the number of tuples. There is no switch to leave out self: reductions start
  // from the data.
  struct NDCase {
    std::vector<long> data_dims, indices_dims;
    std::vector<double> indices;
    Reduction reduction;
    DataType type;
  };
  // Rows, single elements (updates of rank 0), tuples of 4 and 5 coordinates, repeated tuples
  // under reductions, negative and out-of-range coordinates.
  const NDCase cases[] = {
      {{4, 3}, {2, 1}, {1, 3}, ScatterOption::kNone, DataType::kFloat},
      {{4, 3}, {3, 1}, {1, 1, -1}, ScatterOption::kSum, DataType::kFloat},
      {{4, 3}, {2}, {1, 2}, ScatterOption::kNone, DataType::kHalf},
      {{4, 3}, {1}, {2}, ScatterOption::kProd, DataType::kInt32},
      {{2, 3, 2, 2, 3},
       {3, 4},
       {1, 2, 1, 0, 1, 2, 1, 0, 0, -3, 0, 2},
       ScatterOption::kMax,
       DataType::kFloat},
      {{2, 3, 2, 2, 3},
       {3, 5},
       {1, 2, 1, 0, 2, 1, 2, 1, 0, 2, 0, 3, 0, 0, 0},
       ScatterOption::kMin,
       DataType::kInt32},
  };
  for (const NDCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "data " << Shape(c.data_dims) << " indices "
                                      << Shape(c.indices_dims) << " op " << c.reduction);
    const size_t k = static_cast<size_t>(c.indices_dims.back());
    // The updates have the shape of the indices without the tuple axis, followed by the data
    // extents the tuple does not name. Data {2, 3, 2, 2, 3} with indices {3, 4} gives {3, 3}; data
    // {4, 3} with indices {2} gives rank 0, a single element.
    std::vector<long> updates_dims(c.indices_dims.begin(), c.indices_dims.end() - 1);
    updates_dims.insert(updates_dims.end(), c.data_dims.begin() + k, c.data_dims.end());
    const std::vector<double> data = SampleValues(c.type, Numel(c.data_dims), 5, 2, 2);
    const std::vector<double> updates = SampleValues(c.type, Numel(updates_dims), 6, 2, 2);
    const auto want =
        ScatterNDReference(c.data_dims, k, c.indices, updates, data, c.reduction, c.type);
    ScatterNDOption option;
    option.reduction_ = c.reduction;
    const TensorOption data_option(Shape(c.data_dims), c.type);
    Buffer data_buffer = UploadAs(c.type, data);
    Buffer indices = UploadAs(DataType::kInt64, c.indices);
    Buffer updates_buffer = UploadAs(c.type, updates);
    Buffer out = Scratch(c.type, data.size());
    const TensorOption indices_option(Shape(c.indices_dims), DataType::kInt64);
    const TensorOption updates_option(Shape(updates_dims), c.type);
    // The separate output goes first because data_buffer has to hold the original data for the
    // in-place submission after it.
    queue().Submit<ScatterND>(option, data_option, data_buffer, indices_option, indices,
                              updates_option, updates_buffer, data_option, out);
    ExpectNearAs(c.type, DownloadAs(c.type, out, data.size()), want, 2);
    queue().Submit<ScatterND>(option, data_option, data_buffer, indices_option, indices,
                              updates_option, updates_buffer, data_option, data_buffer);
    ExpectNearAs(c.type, DownloadAs(c.type, data_buffer, data.size()), want, 2);
  }
}

TEST_F(ScatterKernelTest, NDRefusesWhatItCannotWriteSafely) {
  Buffer data = UploadAs(DataType::kFloat, std::vector<double>(12, 1));
  Buffer indices = UploadAs(DataType::kInt64, std::vector<double>(12, 0));
  Buffer out = Scratch(DataType::kFloat, 12);
  const TensorOption f43(Shape({4, 3}), DataType::kFloat);
  auto scatter = [&](int32_t reduction, const TensorOption& indices_option,
                     const TensorOption& updates, const TensorOption& output) {
    ScatterNDOption option;
    option.reduction_ = reduction;
    queue().Submit<ScatterND>(option, f43, data, indices_option, indices, updates, data, output,
                              out);
  };
  const TensorOption i21(Shape({2, 1}), DataType::kInt64);
  // Tuples of one coordinate on rank 2 data need updates of rank 2, one row of 3 per tuple; {2}
  // lacks the row axis.
  ExpectRuntimeErrorWith([&] { scatter(0, i21, TensorOption(Shape({2}), DataType::kFloat), f43); },
                         "scatternd inputs rank is not correct");
  ExpectRuntimeErrorWith(
      [&] { scatter(0, i21, TensorOption(Shape({2, 3}), DataType::kInt32), f43); },
      "scatternd x, y and updates tensor data type must be the same!");
  // Updates rows longer than data's, and tuples longer than data's rank.
  ExpectRuntimeErrorWith(
      [&] { scatter(0, i21, TensorOption(Shape({2, 4}), DataType::kFloat), f43); },
      "ScatterND needs tuples of 1 to 2 coordinates");
  ExpectRuntimeErrorWith(
      [&] {
        // Rank 0 updates match the rank rule even for this tuple, 1 + 2 - 3 = 0, which leaves the
        // tuple length of 3 on rank 2 data as what is wrong.
        scatter(0, TensorOption(Shape({1, 3}), DataType::kInt64),
                TensorOption(Shape(std::vector<long>{}), DataType::kFloat), f43);
      },
      "ScatterND needs tuples of 1 to 2 coordinates");
  try {
    scatter(5, i21, TensorOption(Shape({2, 3}), DataType::kFloat), f43);
    ADD_FAILURE() << "reduction 5 not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupport scatter operator type: 5");
  }
}

TEST_F(ScatterKernelTest, IndexReduceMatchesReference) {
  // One IndexReduce call. index is one-dimensional with one entry per position of the source along
  // the axis, and each source value is multiplied by alpha before it is stored or combined.
  struct ReduceCase {
    std::vector<long> out_dims, src_dims;
    int axis;
    std::vector<double> index;
    IndexReduceOption::Reduction reduction;
    float alpha;
    DataType type;
  };
  // index_copy (store, int64 values beyond float's precision), scaled stores, repeated entries
  // under the reductions, entries out of range (skipped), axes innermost, middle and outermost.
  const ReduceCase cases[] = {
      {{4, 3}, {2, 3}, 0, {3, 1}, IndexReduceOption::kNone, 1.0f, DataType::kInt64},
      {{2, 4, 3}, {2, 3, 3}, 1, {2, 0, 3}, IndexReduceOption::kNone, 1e-7f, DataType::kFloat},
      {{2, 4, 3}, {2, 4, 3}, 1, {1, 1, -1, 4}, IndexReduceOption::kSum, 2.0f, DataType::kFloat},
      {{3, 5}, {3, 4}, -1, {0, 4, 0, 2}, IndexReduceOption::kProd, 1.0f, DataType::kInt32},
      {{3, 2, 2}, {4, 2, 2}, 0, {1, 1, 2, 1}, IndexReduceOption::kMax, 1.0f, DataType::kFloat},
      {{3, 2, 2}, {4, 2, 2}, 0, {1, 1, 2, 1}, IndexReduceOption::kMin, 1.0f, DataType::kInt32},
  };
  for (const ReduceCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "out " << Shape(c.out_dims) << " axis " << c.axis << " op "
                                      << c.reduction << " alpha " << c.alpha);
    const int r = static_cast<int>(c.out_dims.size());
    const int axis = c.axis < 0 ? c.axis + r : c.axis;
    std::vector<double> self = SampleValues(c.type, Numel(c.out_dims), 2, 3, 2);
    std::vector<double> src = SampleValues(c.type, Numel(c.src_dims), 7, 3, 2);
    // 2^40 + 1 is lost if the kernel passes an int64 store through float, even with alpha 1. Its
    // index entry is 3, so it has to arrive in row 3, column 0.
    if (c.type == DataType::kInt64) src[0] = 1099511627777.0;
    // The index expanded to the source's shape turns this into a scatter along the axis.
    std::vector<double> index(src.size());
    long inner = 1;
    for (int d = axis + 1; d < r; ++d) inner *= c.src_dims[d];
    // n / inner % extent is the coordinate of element n along the axis, and each element there
    // gets the entry of that coordinate. For source {2, 3, 3} and axis 1, inner is 3, so n = 13
    // has coordinate 4 % 3 = 1 and takes entry 1, which is 0.
    for (size_t n = 0; n < src.size(); ++n) index[n] = c.index[(n / inner) % c.src_dims[axis]];
    std::vector<double> scaled = src;
    // Scaling comes before the reduction, so under sum the result is self + alpha * source and
    // self is not scaled.
    for (double& v : scaled) v = CastTo(c.type, v * c.alpha);
    // The position in this table is the numeric value of IndexReduceOption::Reduction, so its
    // order has to follow that enum. Mean has no counterpart among the reductions Combine handles,
    // and the cases above do not use it.
    static const Reduction kAsScatter[] = {ScatterOption::kNone, ScatterOption::kSum,
                                           ScatterOption::kProd, ScatterOption::kNone,
                                           ScatterOption::kMax,  ScatterOption::kMin};
    // The expanded index has the source's shape, so the source shape is passed for both.
    const auto want = ScatterReference(c.out_dims, c.src_dims, c.src_dims, axis, index, scaled,
                                       self, kAsScatter[c.reduction], true, c.type);
    const TensorOption out_option(Shape(c.out_dims), c.type);
    Buffer self_buffer = UploadAs(c.type, self);
    Buffer index_buffer = UploadAs(DataType::kInt64, c.index);
    Buffer src_buffer = UploadAs(c.type, src);
    Buffer out = Scratch(c.type, self.size());
    queue().Submit<IndexReduce>(
        IndexReduceOption(c.axis, c.reduction, true, c.alpha), out_option, self_buffer,
        TensorOption(Shape({static_cast<long>(c.index.size())}), DataType::kInt64), index_buffer,
        TensorOption(Shape(c.src_dims), c.type), src_buffer, out_option, out);
    ExpectNearAs(c.type, DownloadAs(c.type, out, self.size()), want, 2);
  }
}

TEST_F(ScatterKernelTest, IndexReduceRefusesWhatItCannotDo) {
  const TensorOption f43(Shape({4, 3}), DataType::kFloat);
  const TensorOption h43(Shape({4, 3}), DataType::kHalf);
  Buffer data = UploadAs(DataType::kFloat, std::vector<double>(12, 1));
  Buffer index = UploadAs(DataType::kInt64, {0, 1});
  Buffer out = Scratch(DataType::kFloat, 12);
  // The self option also describes the output, so these calls cannot differ in the shape or type
  // of those two.
  auto reduce = [&](IndexReduceOption::Reduction reduction, bool include_self,
                    const TensorOption& self, const TensorOption& index_option,
                    const TensorOption& src) {
    queue().Submit<IndexReduce>(IndexReduceOption(0, reduction, include_self, 1.0f), self, data,
                                index_option, index, src, data, self, out);
  };
  const TensorOption i2(Shape({2}), DataType::kInt64);
  const TensorOption f23(Shape({2, 3}), DataType::kFloat);
  // include_self is false as well, yet the message about the mean is expected, so the reduction
  // has to be checked before include_self.
  ExpectRuntimeErrorWith([&] { reduce(IndexReduceOption::kMean, false, f43, i2, f23); },
                         "IndexReduce don't support MEAN temporarily ");
  ExpectRuntimeErrorWith([&] { reduce(IndexReduceOption::kSum, false, f43, i2, f23); },
                         "IndexReduce don't support if include_self_ false temporarily ");
  ExpectRuntimeErrorWith(
      [&] {
        reduce(IndexReduceOption::kSum, true, h43, i2,
               TensorOption(Shape({2, 3}), DataType::kHalf));
      },
      "accumulates 4-byte element types only");
  // An index shorter than the source's axis, and a source wider than the output.
  ExpectRuntimeErrorWith(
      [&] {
        reduce(IndexReduceOption::kNone, true, f43, TensorOption(Shape({1}), DataType::kInt64),
               f23);
      },
      "IndexReduce needs");
  // Axis 0 fits here; it is the 4 source columns against 3 output columns that must be refused.
  ExpectRuntimeErrorWith(
      [&] {
        reduce(IndexReduceOption::kNone, true, f43, i2,
               TensorOption(Shape({2, 4}), DataType::kFloat));
      },
      "IndexReduce needs");
  try {
    // 6 lies just past the reductions in use, and as with Scatter the error is
    // std::invalid_argument, compared by its full text.
    reduce(static_cast<IndexReduceOption::Reduction>(6), true, f43, i2, f23);
    ADD_FAILURE() << "reduction 6 not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupport IndexReduce operator type: 6");
  }
}

}  // namespace
}  // namespace mira::testing
