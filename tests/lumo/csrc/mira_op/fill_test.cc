/*
 * Fills device tensors in place and compares them with CPU tensors that were filled or zeroed the
 * same way. The view tests write through a slice but compare the whole base tensor, so a write
 * outside the slice shows up as a difference. Refused values are checked by their error text or by
 * the contents left behind. The last test covers the factory functions that turn a scalar into a
 * zero-dimensional device tensor.
 */
#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/full.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "lumo/csrc/mira_op/op_test_util.h"

namespace at_mira {
namespace {

using testing::ErrorOf;
using testing::ExpectMatches;
using testing::kNyx;

struct FillCase {
  c10::ScalarType dtype;
  c10::Scalar value;
  // What the element holds afterwards, as a CPU full() of that value in the dtype.
  c10::Scalar expected;
};

TEST(FillTest, EveryDtypeHoldsTheConvertedValue) {
  // A fractional value is cut toward zero for an integer dtype, so 2.7 gives 2 and -2.7 gives -2;
  // a nonzero value becomes true for bool.
  const std::vector<FillCase> cases = {
      {at::kFloat, 2.5, 2.5},
      {at::kInt, 2.7, 2},
      {at::kInt, -2.7, -2},
      {at::kLong, int64_t{1} << 40, int64_t{1} << 40},
      {at::kShort, -3, -3},
      {at::kChar, -1, -1},
      {at::kByte, 255, 255},
      {at::kBool, 2, true},
      {at::kHalf, 1.5, 1.5},
      // Floating values reach a Double tensor unchanged, never through float.
      {at::kDouble, 0.1, 0.1},
      {at::kLong, (int64_t{1} << 53) + 1, (int64_t{1} << 53) + 1},
  };
  for (const FillCase& c : cases) {
    // 7 elements: not a multiple of any fill pattern width.
    at::Tensor t = at::empty({7}, at::TensorOptions(kNyx).dtype(c.dtype));
    at::Tensor& same = op::fill_(t, c.value);
    // An in-place operator has to return the tensor it was given, not a copy.
    EXPECT_TRUE(same.is_same(t));
    ExpectMatches(t, at::full({7}, c.expected, c.dtype), 0, 0,
                  std::string("fill ") + c10::toString(c.dtype));
  }
}

TEST(FillTest, ValuesThatOverflowTheDtypeAreRefusedAsOnTheHost) {
  for (const auto& [dtype, value] : std::vector<std::pair<c10::ScalarType, c10::Scalar>>{
           {at::kByte, 300}, {at::kChar, -129}, {at::kInt, int64_t{1} << 40}}) {
    at::Tensor t = at::empty({3}, at::TensorOptions(kNyx).dtype(dtype));
    // The device error is compared with the CPU's own text, so the message is not spelled out
    // here.
    EXPECT_EQ(ErrorOf([&] { op::fill_(t, value); }),
              ErrorOf([&] { at::empty({3}, dtype).fill_(value); }));
  }
}

TEST(FillTest, ViewsFillOnlyTheirElements) {
  at::Tensor base = at::arange(12, at::kFloat).reshape({3, 4});
  at::Tensor device = base.to(kNyx);
  // Column 1 of the 3 by 4 matrix holds elements 1, 5 and 9, each four apart in storage.
  at::Tensor column = device.select(1, 1);  // strided, storage offset 1
  op::fill_(column, 9);
  at::Tensor expected = base.clone();
  expected.select(1, 1).fill_(9);
  ExpectMatches(device, expected, 0, 0, "column");

  at::Tensor transposed = device.t();
  // In the 4 by 3 transpose, columns 1 and 2 are rows 1 and 2 of the base, so storage elements 4
  // to 11 become zero and row 0 must survive.
  at::Tensor rows = transposed.narrow(1, 1, 2);  // offset view of a transposed matrix
  op::zero_(rows);
  expected.t().narrow(1, 1, 2).zero_();
  ExpectMatches(device, expected, 0, 0, "offset transposed view");
}

TEST(FillTest, ZeroAndTensorValues) {
  at::Tensor flags = at::empty({5}, at::TensorOptions(kNyx).dtype(at::kBool));
  // Filling with true first makes the later zeros the work of zero_ and not of what the memory
  // happened to hold.
  op::fill_(flags, true);
  op::zero_(flags);
  ExpectMatches(flags, at::zeros({5}, at::kBool), 0, 0, "bool zero_");
  at::Tensor half = at::empty({3}, at::TensorOptions(kNyx).dtype(at::kHalf));
  op::zero_(half);
  ExpectMatches(half, at::zeros({3}, at::kHalf), 0, 0, "half zero_");

  at::Tensor t = at::empty({2, 3}, kNyx);
  op::fill_(t, at::tensor({4.0f}).to(kNyx).reshape({}));  // device value tensor
  ExpectMatches(t, at::full({2, 3}, 4.0f), 0, 0, "device value");
  op::fill_(t, at::tensor({-1.5f}).reshape({}));  // host value tensor
  ExpectMatches(t, at::full({2, 3}, -1.5f), 0, 0, "host value");
  // A value tensor must hold a single element; two are refused before anything is written, so t
  // keeps -1.5.
  EXPECT_FALSE(ErrorOf([&] { op::fill_(t, at::tensor({1.0f, 2.0f})); }).empty());
  ExpectMatches(t, at::full({2, 3}, -1.5f), 0, 0, "after a refused value");
}

TEST(FillTest, EmptyTensorsAndRefusals) {
  at::Tensor none = at::empty({0, 3}, kNyx);
  EXPECT_TRUE(op::fill_(none, 1).is_same(none));
  EXPECT_TRUE(op::zero_(none).is_same(none));
  at::Tensor t = at::empty({2}, kNyx);
  EXPECT_EQ(ErrorOf([&] { op::fill_(t, c10::Scalar(c10::complex<double>(1, 1))); }),
            "Not support cast 'ComplexDouble' scalar type.");
}

TEST(ScalarTensorTest, TakesTheDtypeAndDeviceOfItsModel) {
  using native::TensorFactories;
  at::Tensor longs = at::empty({4}, at::TensorOptions(kNyx).dtype(at::kLong));
  at::Tensor two = TensorFactories::scalar_tensor_like(2, longs);
  EXPECT_EQ(two.dim(), 0);
  ExpectMatches(two, at::full({}, 2, at::kLong), 0, 0, "long");
  at::Tensor floats = at::empty({4}, kNyx);
  ExpectMatches(TensorFactories::scalar_tensor_like(2.5, floats), at::full({}, 2.5f), 0, 0,
                "float");
  // The dtype in the options decides the conversion, so 2.5 is cut to 2.
  at::Tensor ints = TensorFactories::scalar_tensor(2.5, at::TensorOptions(kNyx).dtype(at::kInt));
  ExpectMatches(ints, at::full({}, 2, at::kInt), 0, 0, "int from options");
  // Host options still give a device tensor.
  EXPECT_EQ(TensorFactories::scalar_tensor(1, at::TensorOptions().dtype(at::kFloat)).device(),
            kNyx);
}

}  // namespace
}  // namespace at_mira
