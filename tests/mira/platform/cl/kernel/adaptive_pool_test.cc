/*
 * Checks adaptive average pooling, its gradient and adaptive max pooling on the device against
 * plain loops on the host. The tests walk a shared table of shapes and types, derive the windows
 * from two integer formulas, compute the expected values in double, then upload the input, submit
 * the kernel and compare the download. Results land in scratch buffers with a known fill, which
 * lets the gradient test notice a write past the end. Further tests pin infinities, NaN and the
 * error text for operands that do not fit together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/pooling_backward.h"

namespace mira::testing {
namespace {

// Output `o` covers the half-open range [floor(o·in/out), ceil((o+1)·in/out)). For 5 -> 3 that is
// [0,2), [1,4), [3,5); for 2 -> 3 it is [0,1), [0,2), [1,2). With `in` and `out` positive a window
// holds at least one input, so the counts the tests divide by are not zero.
long WindowStart(long o, long in, long out) { return o * in / out; }
// Adding out - 1 before the division rounds up: output 0 of 5 -> 3 ends at (5 + 2) / 3 = 2, where
// plain division would give 1 and lose a column.
long WindowEnd(long o, long in, long out) { return ((o + 1) * in + out - 1) / out; }

// One pooling problem. The last two entries of `dims` are height and width and the product of the
// rest is the number of independent planes, so {7, 5} is a single plane and {2, 3, 7, 6} is six.
struct Case {
  DataType type;
  std::vector<long> dims;  // input
  long oh, ow;
};

// Keeps the leading extents, since input and output must agree in their planes. `dims` needs at
// least two entries, or the index size() - 2 wraps around.
std::vector<long> OutDims(const Case& c) {
  std::vector<long> dims = c.dims;
  dims[dims.size() - 2] = c.oh;
  dims.back() = c.ow;
  return dims;
}

// Overlapping windows (5 -> 3), more outputs than inputs (2 -> 3), a whole-plane mean, disjoint
// blocks, one 2-D plane, integer truncation, half and double.
const std::vector<Case> kCases = {
    {DataType::kFloat, {1, 1, 1, 5}, 1, 3},   {DataType::kFloat, {2, 3, 2, 2}, 3, 3},
    {DataType::kFloat, {2, 3, 7, 6}, 1, 1},   {DataType::kHalf, {1, 2, 8, 8}, 4, 4},
    {DataType::kFloat, {7, 5}, 3, 4},         {DataType::kInt32, {2, 2, 5, 7}, 3, 2},
    {DataType::kDouble, {1, 3, 9, 4}, 4, 3},  {DataType::kUInt8, {3, 6, 5}, 4, 2},
};

// 37 and 101 share no factor, so 101 consecutive elements differ. Element 3 is 111 % 101 = 10,
// which becomes -39.75 for floating types, -40 for signed integers and 10 for uint8, whose shift
// is zero to keep the values non-negative. The quarter gives floating types a fraction that binary
// formats hold exactly.
std::vector<double> Values(DataType type, size_t count) {
  std::vector<double> values(count);
  const bool fraction = TypeTraitsHelper::IsFloattingPoint(type);
  const double shift = type == DataType::kUInt8 ? 0 : 50;
  for (size_t i = 0; i < count; ++i) {
    values[i] = CastTo(type, static_cast<double>((i * 37) % 101) - shift + (fraction ? 0.25 : 0));
  }
  return values;
}

// `v` rounded to the type a kernel sums `type` data in: double stays, the rest is float.
double InFloatType(DataType type, double v) {
  // The average reference applies this after each addition, so that the host rounds at the same
  // steps as a kernel that adds in this type.
  return type == DataType::kDouble ? v : static_cast<float>(v);
}

class AdaptivePoolTest : public KernelTest {};

// The comparison allows no error, which is why the reference repeats the order of additions and
// the rounding instead of summing in plain double: floating-point addition is not associative, so
// another order could differ in the last bit.
TEST_F(AdaptivePoolTest, AverageMatchesReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.dims) << " -> " << c.oh << "x"
                                      << c.ow);
    const long h = c.dims[c.dims.size() - 2], w = c.dims.back();
    const long planes = static_cast<long>(Numel(c.dims)) / (h * w);
    const std::vector<double> in = Values(c.type, Numel(c.dims));
    std::vector<double> want;
    for (long p = 0; p < planes; ++p) {
      for (long yo = 0; yo < c.oh; ++yo) {
        for (long xo = 0; xo < c.ow; ++xo) {
          // Summed in scan order, in double for double data and in float otherwise.
          double sum = 0;
          int count = 0;
          for (long y = WindowStart(yo, h, c.oh); y < WindowEnd(yo, h, c.oh); ++y) {
            for (long x = WindowStart(xo, w, c.ow); x < WindowEnd(xo, w, c.ow); ++x) {
              // Row-major offset of row y and column x in plane p. The input is packed without
              // gaps, so planes follow each other every h * w elements.
              sum = InFloatType(c.type, sum + in[(p * h + y) * w + x]);
              ++count;
            }
          }
          // The quotient is rounded to the summing type first and to the element type second. For
          // half data that is a float mean narrowed once more, and leaving out the first step
          // could change a result.
          want.push_back(CastTo(c.type, InFloatType(c.type, sum / count)));
        }
      }
    }
    Buffer x = UploadAs(c.type, in);
    Buffer y = Scratch(c.type, want.size());
    queue().Submit<AdaptiveAvgPool2D>(TensorOption(Shape(c.dims), c.type), x,
                                      TensorOption(Shape(OutDims(c)), c.type), y);
    ExpectNearAs(c.type, DownloadAs(c.type, y, want.size()), want, 0);
  }
}

// Each output gradient is divided evenly over its window (integer division for integer types):
// inputs in several windows receive several shares, every input at least one.
TEST_F(AdaptivePoolTest, AverageBackwardSpreadsShares) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.dims) << " -> " << c.oh << "x"
                                      << c.ow);
    const long h = c.dims[c.dims.size() - 2], w = c.dims.back();
    const long planes = static_cast<long>(Numel(c.dims)) / (h * w);
    const std::vector<long> out_dims = OutDims(c);
    const std::vector<double> dy = Values(c.type, Numel(out_dims));
    const bool integer = !TypeTraitsHelper::IsFloattingPoint(c.type);
    std::vector<double> want(Numel(c.dims), 0.0);
    for (long p = 0; p < planes; ++p) {
      for (long yo = 0; yo < c.oh; ++yo) {
        for (long xo = 0; xo < c.ow; ++xo) {
          const long y0 = WindowStart(yo, h, c.oh), y1 = WindowEnd(yo, h, c.oh);
          const long x0 = WindowStart(xo, w, c.ow), x1 = WindowEnd(xo, w, c.ow);
          const double g = dy[(p * c.oh + yo) * c.ow + xo];
          const double count = static_cast<double>((y1 - y0) * (x1 - x0));
          // Truncation is toward zero: the first int32 gradient, -50, over its 2 x 4 window is -50
          // / 8 = -6.25 and gives shares of -6, where rounding down would give -7.
          const double share = integer ? std::trunc(g / count) : g / count;
          for (long y = y0; y < y1; ++y) {
            // Adds rather than assigns because windows overlap. For 5x7 -> 3x2, row 1 lies in two
            // row windows and column 3 in two column windows, so input (1, 3) collects four
            // shares.
            for (long x = x0; x < x1; ++x) want[(p * h + y) * w + x] += share;
          }
        }
      }
    }
    for (double& v : want) v = CastTo(c.type, v);
    Buffer grad = UploadAs(c.type, dy);
    // One element more than the gradient (a view at the start of a larger storage): left alone.
    Buffer dx = Scratch(c.type, want.size() + 1);
    queue().Submit<AdaptiveAvgPool2DBackward>(TensorOption(Shape(out_dims), c.type), grad,
                                              TensorOption(Shape(c.dims), c.type), dx);
    // Float sums of shares of both signs: the rounding is absolute, not relative to the result.
    // Double sums in double, far inside float's rounding.
    if (c.type == DataType::kDouble) {
      ExpectNearAs(c.type, DownloadAs(c.type, dx, want.size()), want, 0, 1e-12);
    } else {
      ExpectNearAs(c.type, DownloadAs(c.type, dx, want.size()), want, 2,
                   c.type == DataType::kHalf ? 2e-2 : 1e-5);
    }
    // The spare element must still hold the scratch value. A kernel that took its extent from the
    // buffer size rather than from the tensor shape would have overwritten it.
    EXPECT_EQ(DownloadAs(c.type, dx, want.size() + 1).back(), ScratchValue(c.type))
        << "past the gradient";
  }
}

// Maxima of the exact windows (41 outputs from 2 inputs included, where a rounded reciprocal
// would drop columns), the first maximum in scan order winning ties, indices restarting in every
// plane, with 64- and 16-bit indices and without them.
TEST_F(AdaptivePoolTest, MaxMatchesReference) {
  std::vector<Case> cases = kCases;
  // Width 2 -> 41 puts outputs 0 to 19 on column 0, output 20 on both columns and outputs 21 to 40
  // on column 1, so a boundary that is off by one output can show up in the result.
  cases.push_back({DataType::kFloat, {2, 3, 2}, 41, 41});
  cases.push_back({DataType::kHalf, {1, 4, 41}, 2, 41});
  cases.push_back({DataType::kInt64, {2, 3, 6}, 2, 3});
  for (const Case& c : cases) {
    // The largest index in these cases is 163, the last element of the 4 x 41 plane, so 16 bits
    // hold the same expected indices as 64.
    for (const DataType index_type : {DataType::kInt64, DataType::kInt16}) {
      SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.dims) << " -> " << c.oh
                                        << "x" << c.ow << " indices " << index_type);
      const long h = c.dims[c.dims.size() - 2], w = c.dims.back();
      const long planes = static_cast<long>(Numel(c.dims)) / (h * w);
      // Few distinct values, so that windows hold ties.
      std::vector<double> in = Values(c.type, Numel(c.dims));
      // fmod keeps the sign: -39.75 becomes -4.75, and signed integer types are left with values
      // from -6 to 6.
      for (double& v : in) v = CastTo(c.type, std::fmod(v, 7.0));
      std::vector<double> want, want_index;
      for (long p = 0; p < planes; ++p) {
        for (long yo = 0; yo < c.oh; ++yo) {
          for (long xo = 0; xo < c.ow; ++xo) {
            // Starting from minus infinity with a strict comparison keeps the first of equal
            // maxima. The inputs are finite and the window is not empty, so `at` is replaced
            // before it is pushed.
            double m = -std::numeric_limits<double>::infinity();
            long at = -1;
            for (long y = WindowStart(yo, h, c.oh); y < WindowEnd(yo, h, c.oh); ++y) {
              for (long x = WindowStart(xo, w, c.ow); x < WindowEnd(xo, w, c.ow); ++x) {
                if (in[(p * h + y) * w + x] > m) {
                  m = in[(p * h + y) * w + x];
                  at = y * w + x;
                }
              }
            }
            want.push_back(m);
            want_index.push_back(static_cast<double>(at));
          }
        }
      }
      const std::vector<long> out_dims = OutDims(c);
      Buffer x = UploadAs(c.type, in);
      Buffer values = Scratch(c.type, want.size());
      Buffer values_only = Scratch(c.type, want.size());
      Buffer indices = Scratch(index_type, want.size());
      const TensorOption out_option(Shape(out_dims), c.type);
      queue().Submit<AdaptiveMaxPool2D>(TensorOption(Shape(c.dims), c.type), x, out_option,
                                        values, TensorOption(Shape(out_dims), index_type),
                                        indices);
      // The form without an index output must find the same maxima, so it runs on the same input
      // into a buffer of its own.
      queue().Submit<AdaptiveMaxPool2D>(TensorOption(Shape(c.dims), c.type), x, out_option,
                                        values_only);
      ExpectNearAs(c.type, DownloadAs(c.type, values, want.size()), want, 0);
      ExpectNearAs(c.type, DownloadAs(c.type, values_only, want.size()), want, 0);
      ExpectNearAs(index_type, DownloadAs(index_type, indices, want.size()), want_index, 0);
    }
  }
}

// A window of negative infinities gives -inf at the window's first position; NaN wins wherever it
// lies, at the position of the last NaN, as the framework's kernel gives it.
TEST_F(AdaptivePoolTest, MaxSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One row pooled to a single output, so the window is the whole row. `index` is a double because
  // the helper downloads values as doubles whatever the element type.
  struct Special {
    DataType type;
    std::vector<double> row;
    double value;
    double index;
  };
  // The row {nan, 5, nan} separates two possible NaN rules: it expects index 2, while a kernel
  // that kept the first NaN would answer 0 and still pass the rows with a single NaN.
  const std::vector<Special> cases = {
      {DataType::kFloat, {-inf, -inf, -inf}, -inf, 0},
      {DataType::kHalf, {-inf, -inf, -inf}, -inf, 0},
      {DataType::kFloat, {nan, 3, 5}, nan, 0},
      {DataType::kFloat, {5, nan, 3}, nan, 1},
      {DataType::kFloat, {3, 5, nan}, nan, 2},
      {DataType::kFloat, {nan, 5, nan}, nan, 2},
  };
  for (const Special& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.row[0] << " " << c.row[1] << " "
                                      << c.row[2]);
    Buffer x = UploadAs(c.type, c.row);
    Buffer values = Scratch(c.type, 1);
    Buffer indices = Scratch(DataType::kInt64, 1);
    queue().Submit<AdaptiveMaxPool2D>(TensorOption(Shape({1, 3}), c.type), x,
                                      TensorOption(Shape({1, 1}), c.type), values,
                                      TensorOption(Shape({1, 1}), DataType::kInt64), indices);
    ExpectNearAs(c.type, DownloadAs(c.type, values, 1), {c.value}, 0);
    EXPECT_EQ(DownloadAs(DataType::kInt64, indices, 1)[0], c.index);
  }
}

// Both buffers hold 64 floats, more than the small shapes below need, so apart from the size case
// a refusal stems from the shape or type mismatch its call introduces. The expected text shows
// which check fired.
TEST_F(AdaptivePoolTest, RefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  Buffer x = UploadAs(t, std::vector<double>(64, 1));
  Buffer y = Scratch(t, 64);
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AdaptiveAvgPool2D>(TensorOption(Shape({1, 4, 4}), t), x,
                                          TensorOption(Shape({2, 2, 2}), t), y);
      },
      "differ in their planes");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AdaptiveAvgPool2D>(TensorOption(Shape({1, 4, 4}), t), x,
                                          TensorOption(Shape({1, 2, 2}), DataType::kHalf), y);
      },
      "share one element type");
  ExpectRuntimeErrorWith(
      [&] {
        // A height of zero makes the input empty, and a mean over it would divide by a count of
        // zero.
        queue().Submit<AdaptiveAvgPool2D>(TensorOption(Shape({1, 0, 4}), t), x,
                                          TensorOption(Shape({1, 2, 2}), t), y);
      },
      "no elements to pool");
  ExpectRuntimeErrorWith(
      [&] {
        // The gradient's shape asks for 70000 floats, 280000 bytes, while `x` holds 256 bytes.
        queue().Submit<AdaptiveAvgPool2DBackward>(TensorOption(Shape({1, 2, 2}), t), y,
                                                  TensorOption(Shape({1, 1, 70000}), t), x);
      },
      "greater than buffer size");
  Buffer i = Scratch(DataType::kInt64, 64);
  ExpectRuntimeErrorWith(
      [&] {
        // Six index slots for four maxima: the index shape has to equal the shape of the values.
        queue().Submit<AdaptiveMaxPool2D>(TensorOption(Shape({1, 4, 4}), t), x,
                                          TensorOption(Shape({1, 2, 2}), t), y,
                                          TensorOption(Shape({1, 2, 3}), DataType::kInt64), i);
      },
      "expected");
  ExpectRuntimeErrorWith(
      [&] {
        // The shapes agree here, so the float element type of the indices is what is left to
        // object to.
        queue().Submit<AdaptiveMaxPool2D>(TensorOption(Shape({1, 4, 4}), t), x,
                                          TensorOption(Shape({1, 2, 2}), t), y,
                                          TensorOption(Shape({1, 2, 2}), t), i);
      },
      "indices must be integers");
}

}  // namespace
}  // namespace mira::testing
