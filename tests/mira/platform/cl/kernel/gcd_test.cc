/*
 * Checks the device's gcd kernel against std::gcd on the host. Run uploads two host tensors,
 * submits the kernel and reads the result back as doubles, which hold the integers used here
 * exactly, so results are compared for equality. The reference test feeds it patterned multiples
 * and finds the operands of each output element by broadcasting; the other two tests use
 * hand-worked values and a refused operand type.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"

namespace mira::testing {
namespace {

class GcdKernelTest : public KernelTest {
 protected:
  std::vector<double> Run(const HostTensor& a, const HostTensor& b, DataType y_type,
                          const std::vector<long>& y_dims) {
    Buffer y = Scratch(y_type, Numel(y_dims));
    queue().Submit<Gcd>(a.option(), Upload(a), b.option(), Upload(b),
                        TensorOption(Shape(y_dims), y_type), y);
    return DownloadAs(y_type, y, Numel(y_dims));
  }
};

std::vector<double> Multiples(DataType type, const std::vector<long>& dims, long factor) {
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) {
    // The cast to long must come before the subtraction: the remainder is unsigned, and one below
    // 5 would wrap. The pattern repeats after 11 elements and runs from -5 to 5; with factor 6 it
    // starts -30, 12, -12, 30, and element 7 is 0.
    long v = (static_cast<long>(i * 7 % 11) - 5) * factor;
    values[i] = CastTo(type, static_cast<double>(v));
  }
  return values;
}

TEST_F(GcdKernelTest, MatchesReferenceOverTypesAndLayouts) {
  struct Case {
    DataType a_type;
    std::vector<long> a_dims;
    DataType b_type;
    std::vector<long> b_dims;
    DataType y_type;
    std::vector<long> y_dims;
  };
  const DataType i32 = DataType::kInt32;
  const std::vector<long> d4 = {2, 3, 4, 5};
  const std::vector<Case> cases = {
      {i32, {3, 7}, i32, {3, 7}, i32, {3, 7}},
      {i32, {5}, i32, d4, i32, d4},
      {DataType::kInt8, {4, 6}, DataType::kInt16, {6}, DataType::kInt16, {4, 6}},
      {DataType::kUInt8, {2, 3, 1, 2, 3}, i32, {3}, DataType::kFloat, {2, 3, 1, 2, 3}},
      {DataType::kInt64, {9}, DataType::kInt64, {1}, DataType::kInt64, {9}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "case " << c);
    const Case& k = cases[c];
    HostTensor a{k.a_type, k.a_dims, Multiples(k.a_type, k.a_dims, 6)};
    HostTensor b{k.b_type, k.b_dims, Multiples(k.b_type, k.b_dims, 4)};
    std::vector<double> y = Run(a, b, k.y_type, k.y_dims);
    for (size_t i = 0; i < y.size(); ++i) {
      // In the first case element 0 pairs -30 with -20, which gives 10: the result is never
      // negative.
      long x0 = static_cast<long>(a.values[BroadcastIndex(k.y_dims, a.dims, i)]);
      long x1 = static_cast<long>(b.values[BroadcastIndex(k.y_dims, b.dims, i)]);
      ASSERT_EQ(y[i], CastTo(k.y_type, static_cast<double>(std::gcd(x0, x1))))
          << "element " << i << ": gcd(" << x0 << ", " << x1 << ")";
    }
  }
}

// Magnitudes are taken in the inputs' own width: the most negative int16 gives 32768, and 64-bit
// inputs keep their high bits.
TEST_F(GcdKernelTest, ComputesInTheWidthOfTheWiderInput) {
  const double two_32 = 4294967296.0;
  // Cut to 32 bits, 2^32 would read as 0 and the first pair would give 6, not 2.
  std::vector<double> y64 =
      Run({DataType::kInt64, {3}, {two_32, -3 * two_32, 0}},
          {DataType::kInt64, {3}, {6, two_32 * 2, -5}}, DataType::kInt64, {3});
  EXPECT_EQ(y64, (std::vector<double>{2, two_32, 5}));
  // The output is int32 because 32768 does not fit in int16. The gcd of 0 and 0 is 0.
  std::vector<double> y16 = Run({DataType::kInt16, {3}, {-32768, 0, 0}},
                                {DataType::kInt16, {3}, {0, 0, -12}}, DataType::kInt32, {3});
  EXPECT_EQ(y16, (std::vector<double>{32768, 0, 12}));
}

TEST_F(GcdKernelTest, RefusesFloatingInputs) {
  HostTensor f{DataType::kFloat, {2}, {4, 6}};
  HostTensor i{DataType::kInt32, {2}, {4, 6}};
  Buffer y = Scratch(DataType::kInt32, 2);
  // One floating operand beside an integer one is enough, and Create itself has to throw, before
  // anything is submitted.
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Gcd::Create(queue().impl(), i.option(), Upload(i), f.option(), Upload(f), i.option(), y);
      },
      "gcd x and y tensor data type must have integer types!");
}

}  // namespace
}  // namespace mira::testing
