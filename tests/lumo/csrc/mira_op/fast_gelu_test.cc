/*
 * Checks the custom fast GELU and the gated SiLU against references built from ordinary CPU tensor
 * operations. FastGeluSteps replays the operator's arithmetic in the input's dtype, and
 * ExpectMatches copies the device result to the host to compare dtype, sizes and values. The first
 * test pins the bit patterns of the truncated half constants, and the half-precision comparison
 * reuses two of them.
 */
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/full.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/silu.h>
#include <ATen/ops/tanh.h>
#include <ATen/ops/tensor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "aten/mira_op_functions.h"
#include "lumo/csrc/mira_op/op_test_util.h"
#include "mira_op/utils.h"

// The custom library's activations, which the dispatcher reaches only through their own schemas.
namespace at_mira {
namespace {

using testing::ExpectMatches;
using testing::kNyx;

TEST(Float32ToFloat16Test, TruncatesTheMantissa) {
  // The sixth case tells truncation from rounding: half steps by 1/1024 above 1, so 1 + 3/4096
  // lies three quarters of a step up. Rounding to nearest would give 0x3C01.
  const std::vector<std::pair<float, uint16_t>> cases = {
      {1.0f, 0x3C00},       {0.5f, 0x3800},      {-2.0f, 0xC000},
      {0.7978846f, 0x3A62}, {0.044715f, 0x29B9}, {1.0f + 3.0f / 4096.0f, 0x3C00},
      {65504.0f, 0x7BFF},   {0x1p-14f, 0x0400}};
  for (const auto& [value, bits] : cases) EXPECT_EQ(Float32ToFloat16(value), bits) << value;
}

// The chain of element-wise steps the operator runs, each rounded to x's dtype.
at::Tensor FastGeluSteps(const at::Tensor& x, const std::vector<float>& c) {
  // The result is c[3] * x * (c[0] + tanh(c[1] * (x + c[2] * x^3))), so the order of the constants
  // matters.
  const auto constant = [&](float v) { return at::full({}, v, x.scalar_type()); };
  at::Tensor y = at::mul(x, x);
  y = at::mul(y, x);
  y = at::mul(y, constant(c[2]));
  y = at::add(y, x);
  y = at::mul(y, constant(c[1]));
  // tanh is evaluated in float and rounded back once, so a half input takes no further rounding
  // inside it.
  y = at::tanh(y.to(at::kFloat)).to(x.scalar_type());
  y = at::add(y, constant(c[0]));
  y = at::mul(y, x);
  return at::mul(y, constant(c[3]));
}

TEST(FastGeluTest, FloatAndHalfFollowTheTanhForm) {
  at::Tensor x = at::mul(at::randn({5, 6}), 3);
  ExpectMatches(op::fast_gelu(x.to(kNyx)), FastGeluSteps(x, {1.0f, 0.7978846f, 0.044715f, 0.5f}),
                1e-5, 1e-5, "float");
  at::Tensor h = x.to(at::kHalf);
  // The half constants are truncated, not rounded: 0.044715 becomes about 0.044708.
  const auto half_of = [](uint16_t bits) {
    return static_cast<float>(c10::Half(bits, c10::Half::from_bits()));
  };
  ExpectMatches(op::fast_gelu(h.to(kNyx)),
                FastGeluSteps(h, {1.0f, half_of(0x3A62), half_of(0x29B9), 0.5f}), 4e-3, 4e-3,
                "half");
}

TEST(FastGeluTest, NonContiguousInputGivesAContiguousResult) {
  at::Tensor x = at::randn({4, 7});
  at::Tensor got = op::fast_gelu(x.to(kNyx).t());
  EXPECT_TRUE(got.is_contiguous());
  ExpectMatches(got, FastGeluSteps(x.t().contiguous(), {1.0f, 0.7978846f, 0.044715f, 0.5f}), 1e-5,
                1e-5, "transposed");
}

TEST(FastGeluTest, OtherTypesKeepSizesAndDtype) {
  at::Tensor got = op::fast_gelu(at::randn({3, 2}, at::kDouble).to(kNyx));
  EXPECT_EQ(got.scalar_type(), at::kDouble);
  EXPECT_EQ(got.sizes(), c10::IntArrayRef({3, 2}));
  EXPECT_EQ(op::fast_gelu(at::empty({0, 2}, kNyx)).sizes(), c10::IntArrayRef({0, 2}));
}

TEST(FastGeluTest, SiluAndMulGatesTheSecondHalf) {
  // Columns 0 to 2 pass through SiLU and are multiplied by columns 3 to 5, which halves the last
  // dimension.
  const at::Tensor x = at::randn({3, 6});
  const at::Tensor want = at::mul(at::silu(x.narrow(-1, 0, 3)), x.narrow(-1, 3, 3));
  ExpectMatches(op::silu_and_mul(x.to(kNyx)), want, 1e-5, 1e-6, "silu_and_mul");
  EXPECT_THROW(op::silu_and_mul(at::randn({3}).to(kNyx)), c10::Error);
}

}  // namespace
}  // namespace at_mira
