/*
 * Checks two kernels that scale down parts of a tensor whose p-norm exceeds a limit: Renorm works
 * on the sub-tensors along a chosen dimension, MaxNorm on the rows of a 2-dimensional table.
 * Results are compared within a tolerance with norms computed on the host in double precision,
 * both in place and with a separate output. The two differ in what they write: Renorm fills its
 * whole output, while MaxNorm leaves rows within the limit unwritten, so a separate output keeps
 * its old contents there. Further tests expect bad options and shapes to be refused when the
 * kernel is created.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/normalization.h"

namespace mira::testing {
namespace {

// Mind the argument order, p, dim, max_norm: all three are numbers that convert silently, so a
// swapped call still compiles.
RenormOption MakeRenorm(float p, int dim, float max_norm) {
  RenormOption option;
  option.p_ = p;
  option.dim_ = dim;
  option.max_norm_ = max_norm;
  return option;
}

// Sub-tensor j along dim scaled by max_norm / norm where its p-norm exceeds max_norm.
std::vector<double> RenormRef(const std::vector<long>& dims, int dim, double p, double max_norm,
                              const std::vector<double>& x) {
  const int a = dim < 0 ? dim + static_cast<int>(dims.size()) : dim;
  // Sub-tensor j collects x[(o * extent + j) * inner + i] over all o and i. For dims {2, 3} and
  // dim 1, outer is 2 and inner 1, so sub-tensor 0 is x[0] and x[3], a column.
  size_t outer = 1, inner = 1;
  for (int i = 0; i < a; ++i) outer *= static_cast<size_t>(dims[i]);
  for (size_t i = a + 1; i < dims.size(); ++i) inner *= static_cast<size_t>(dims[i]);
  const size_t extent = static_cast<size_t>(dims[a]);
  std::vector<double> y = x;
  for (size_t j = 0; j < extent; ++j) {
    double sum = 0;
    for (size_t o = 0; o < outer; ++o) {
      for (size_t i = 0; i < inner; ++i)
        sum += std::pow(std::fabs(x[(o * extent + j) * inner + i]), p);
    }
    // For p 2 and the elements 3 and 4 the sum is 25 and the norm 5; a limit of 2.5 would then
    // halve both.
    const double norm = std::pow(sum, 1 / p);
    // Equality counts as within the limit. This also skips an all-zero sub-tensor when max_norm is
    // 0, where the scaling below would compute 0 / 0 and turn it into NaN.
    if (norm <= max_norm) continue;
    for (size_t o = 0; o < outer; ++o) {
      for (size_t i = 0; i < inner; ++i) y[(o * extent + j) * inner + i] *= max_norm / norm;
    }
  }
  return y;
}

class RenormKernelTest : public KernelTest {
 protected:
  static std::vector<double> Run(const std::vector<long>& dims, DataType type,
                                 const RenormOption& option, const std::vector<double>& x,
                                 bool in_place = false) {
    const TensorOption desc(Shape(dims), type);
    Buffer in = UploadAs(type, x);
    // In place, the same buffer is passed as input and output, and the download reads the
    // overwritten input.
    Buffer out = in_place ? in : Scratch(type, x.size());
    queue().Submit<Renorm>(option, desc, in, desc, out);
    return DownloadAs(type, out, x.size());
  }
};

TEST_F(RenormKernelTest, MatchesReference) {
  struct Case {
    std::vector<long> dims;
    int dim;
  };
  // Column layout (last dimension), block layout with and without an outer extent.
  for (const Case& c : {Case{{2, 3}, 1}, Case{{2, 3}, -1}, Case{{2, 3}, 0}, Case{{4, 5, 6}, 1},
                        Case{{3, 200}, 0}, Case{{3, 2, 1}, 1}}) {
    for (float p : {1.0f, 2.0f, 3.0f}) {
      for (DataType type : {DataType::kFloat, DataType::kHalf}) {
        SCOPED_TRACE(::testing::Message()
                     << Shape(c.dims).Str() << " dim " << c.dim << " p " << p << " " << type);
        const std::vector<double> x = SampleValues(type, Numel(c.dims), 7);
        const std::vector<double> want = RenormRef(c.dims, c.dim, p, 5.0, x);
        ExpectNearAs(type, Run(c.dims, type, MakeRenorm(p, c.dim, 5.0f), x), want, 8, 1e-6);
        // The in-place run has to reach the same result, which would fail if an element were
        // overwritten before its norm had been summed.
        ExpectNearAs(type, Run(c.dims, type, MakeRenorm(p, c.dim, 5.0f), x, true), want, 8, 1e-6);
      }
    }
  }
}

// In the first case the row (1, -2) has norm sqrt(5), above 0, and is multiplied by 0. That may
// leave a negative zero, which still compares equal to the expected 0. In the second, column (1,
// 1) is below the limit and stays as well.
TEST_F(RenormKernelTest, EdgeValues) {
  // A limit of 0 zeroes every sub-tensor with a norm; an all-zero one stays zero.
  EXPECT_EQ(Run({2, 2}, DataType::kFloat, MakeRenorm(2, 0, 0), {1, -2, 0, 0}),
            (std::vector<double>{0, 0, 0, 0}));
  // A norm equal to the limit leaves the sub-tensor unchanged: (3, 4) has 2-norm 5.
  EXPECT_EQ(Run({2, 2}, DataType::kFloat, MakeRenorm(2, 1, 5), {3, 1, 4, 1}),
            (std::vector<double>{3, 1, 4, 1}));
  {
    LocalMemoryLimit limit(512);  // the block layout without the cached sub-tensor
    // Each of the 3 sub-tensors holds 200 floats, 800 bytes, which is more than the limit of 512.
    const std::vector<double> x = SampleValues(DataType::kFloat, 600, 3);
    ExpectNearAs(DataType::kFloat, Run({3, 200}, DataType::kFloat, MakeRenorm(2, 0, 5), x),
                 RenormRef({3, 200}, 0, 2, 5, x), 8, 1e-6);
  }
}

TEST_F(RenormKernelTest, RefusesBadOptions) {
  Buffer x = UploadAs(DataType::kFloat, std::vector<double>(6, 1));
  const TensorOption desc(Shape({2, 3}), DataType::kFloat);
  // Calls Create directly, so the refusals are expected before anything is submitted. The one
  // buffer x serves as input and output.
  auto create = [&](const RenormOption& option, const TensorOption& in, const TensorOption& out) {
    Renorm::Create(queue().impl(), option, in, x, out, x);
  };
  // Here p, the limit and the output type are all bad, and the type message is expected, which
  // fixes that check as the first. The next two calls have one bad option each.
  ExpectThrowWith<std::runtime_error>(
      [&] { create(MakeRenorm(0, 0, -1), desc, TensorOption(Shape({2, 3}), DataType::kHalf)); },
      "renorm: input and output tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>([&] { create(MakeRenorm(-1, 0, 1), desc, desc); },
                                      "renorm: non-positive-norm not supported!");
  ExpectThrowWith<std::runtime_error>([&] { create(MakeRenorm(2, 0, -1), desc, desc); },
                                      "renorm: expected maxnorm to be >= 0!");
  const TensorOption flat(Shape({6}), DataType::kFloat);
  ExpectThrowWith<std::runtime_error>([&] { create(MakeRenorm(2, 0, 1), flat, flat); },
                                      "renorm: input needs at least 2 dimensions!");
  EXPECT_THROW(create(MakeRenorm(2, 2, 1), desc, desc), std::out_of_range);
}

class MaxNormKernelTest : public KernelTest {
 protected:
  // The order is max_norm, then p, the reverse of MakeRenorm, which takes p first.
  static MaxNormOption Option(float max_norm, float p) {
    MaxNormOption option;
    option.max_norm_ = max_norm;
    option.p_ = p;
    return option;
  }
};

// Rows above the limit are written scaled, the others not at all; in place this renormalises
// the table.
TEST_F(MaxNormKernelTest, ScalesRowsAboveTheLimit) {
  for (long k : {1L, 3L, 5L, 8L, 300L}) {
    for (DataType type : {DataType::kFloat, DataType::kHalf}) {
      SCOPED_TRACE(::testing::Message() << "K " << k << " " << type);
      const long rows = 4;
      std::vector<double> x = SampleValues(type, rows * k, 11);
      // Row 0 repeats 0, 0.01, 0.02. Even at K 300 its squares sum to about 0.05, a norm near
      // 0.22, so it stays under the limit of 1.5 for every K.
      for (long i = 0; i < k; ++i) x[i] = CastTo(type, 0.01 * (i % 3));  // a row within the limit
      const double limit = 1.5, p = 2;
      std::vector<double> want = x;
      std::vector<double> untouched =
          DecodeAs(type, std::vector<uint8_t>(rows * k * TypeTraitsHelper::GetSize(type), 0xab));
      // Expected contents of a separate output: the 0xab fill wherever a row is within the limit.
      // In want, used for the in-place run, such rows keep their input values instead.
      std::vector<double> want_separate = untouched;
      for (long r = 0; r < rows; ++r) {
        double sum = 0;
        for (long i = 0; i < k; ++i) sum += std::pow(std::fabs(x[r * k + i]), p);
        const double norm = std::pow(sum, 1 / p);
        if (norm <= limit) continue;
        for (long i = 0; i < k; ++i) {
          want[r * k + i] = x[r * k + i] * limit / norm;
          want_separate[r * k + i] = want[r * k + i];
        }
      }
      const TensorOption desc(Shape({rows, k}), type);
      Buffer table = UploadAs(type, x);
      queue().Submit<MaxNorm>(Option(limit, p), desc, table, desc, table);
      ExpectNearAs(type, DownloadAs(type, table, x.size()), want, 4, 1e-6);
      Buffer in = UploadAs(type, x);
      Buffer out = Scratch(type, x.size());
      queue().Submit<MaxNorm>(Option(limit, p), desc, in, desc, out);
      const std::vector<double> got = DownloadAs(type, out, x.size());
      for (long i = 0; i < k; ++i) {
        // Unwritten elements must match the fill exactly, with no tolerance. The isnan terms are
        // there because a fill that decodes to NaN would not compare equal to itself.
        EXPECT_TRUE(std::isnan(got[i]) == std::isnan(untouched[i]) &&
                    (std::isnan(got[i]) || got[i] == untouched[i]))
            << "row 0 must not be written, at " << i;
      }
      ExpectNearAs(type, std::vector<double>(got.begin() + k, got.end()),
                   std::vector<double>(want_separate.begin() + k, want_separate.end()), 4, 1e-6);
    }
  }
}

TEST_F(MaxNormKernelTest, RefusesOtherShapes) {
  Buffer x = UploadAs(DataType::kFloat, std::vector<double>(8, 1));
  const TensorOption table(Shape({2, 4}), DataType::kFloat);
  // Has 8 elements like the table, so the buffer is large enough and only the number of dimensions
  // is wrong. It is tried as input, then as output.
  const TensorOption cube(Shape({2, 2, 2}), DataType::kFloat);
  ExpectThrowWith<std::runtime_error>(
      [&] { MaxNorm::Create(queue().impl(), Option(1, 2), cube, x, table, x); },
      "Invalid shape [2,2,2]");
  ExpectThrowWith<std::runtime_error>(
      [&] { MaxNorm::Create(queue().impl(), Option(1, 2), table, x, cube, x); },
      "Invalid shape [2,2,2]");
  EXPECT_THROW(MaxNorm::Create(queue().impl(), Option(1, 2), table, x,
                               TensorOption(Shape({1, 4}), DataType::kFloat), x),
               std::runtime_error);
}

}  // namespace
}  // namespace mira::testing
