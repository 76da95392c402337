/*
 * Multiplies matrices with the custom gemm on the device and compares the products with the CPU's
 * matmul. The operands vary in batch shape, memory layout and storage offset, with an optional
 * bias added to the product. The out variant and the refusals for sizes that do not fit are
 * checked as well. TransposedView supplies operands whose strides differ from the row-major order.
 */
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/rand.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aten/mira_op_functions.h"
#include "lumo/csrc/mira_op/op_test_util.h"

// The custom library's gemm, which the dispatcher reaches only through its own schema.
namespace at_mira {
namespace {

using testing::Contains;
using testing::ErrorOf;
using testing::ExpectMatches;
using testing::kNyx;

struct GemmCase {
  std::vector<int64_t> a;
  std::vector<int64_t> b;
};

// The stored transpose of the last two dimensions, viewed back: the kernel reads it transposed.
at::Tensor TransposedView(const at::Tensor& t) {
  // The order of steps matters: contiguous() makes the swapped layout real before the copy, and
  // the last transpose only changes strides. A 5 by 3 input is stored as 3 by 5 and seen again as
  // 5 by 3 with strides 1 and 5.
  return t.transpose(-1, -2).contiguous().to(kNyx).transpose(-1, -2);
}

TEST(MiraGemmTest, BatchesBroadcastAndTransposedOperands) {
  // In the fourth case the batch dimensions {1, 2} and {3, 2} broadcast to {3, 2}, giving a
  // product of {3, 2, 5, 4}. The last case has single-row matrices on the left.
  const std::vector<GemmCase> cases = {{{5, 3}, {3, 4}},
                                       {{2, 5, 3}, {3, 4}},
                                       {{2, 5, 3}, {2, 3, 4}},
                                       {{1, 2, 5, 3}, {3, 2, 3, 4}},
                                       {{4, 1, 3}, {3, 6}}};
  for (const GemmCase& c : cases) {
    at::Tensor a = at::rand(c.a);
    at::Tensor b = at::rand(c.b);
    const std::string what = c10::str(c.a, " x ", c.b);
    ExpectMatches(op::mira_gemm(a.to(kNyx), b.to(kNyx), std::nullopt), at::matmul(a, b), 1e-5, 1e-5,
                  what);
    ExpectMatches(op::mira_gemm(TransposedView(a), TransposedView(b), std::nullopt),
                  at::matmul(a, b), 1e-5, 1e-5, what + " transposed");
  }
}

TEST(MiraGemmTest, BiasBroadcastsOverTheProduct) {
  at::Tensor a = at::rand({4, 3});
  at::Tensor b = at::rand({3, 6});
  // The product is 4 by 6, so these shapes give one bias per column, one per row and one per
  // element.
  for (const std::vector<int64_t>& bias_shape :
       std::vector<std::vector<int64_t>>{{6}, {4, 1}, {4, 6}}) {
    at::Tensor bias = at::rand(bias_shape);
    ExpectMatches(op::mira_gemm(a.to(kNyx), b.to(kNyx), bias.to(kNyx)),
                  at::add(at::matmul(a, b), bias), 1e-5, 1e-5, c10::str("bias ", bias_shape));
  }
}

TEST(MiraGemmTest, OutIsResizedAndKeepsItsDtype) {
  at::Tensor a = at::rand({4, 3});
  at::Tensor b = at::rand({3, 6});
  // The output starts with the wrong size and a wider dtype than the float operands; it must grow
  // to 4 by 6 and stay double.
  at::Tensor out = at::empty({1}, at::TensorOptions(kNyx).dtype(at::kDouble));
  at::Tensor& returned = op::mira_gemm_out(a.to(kNyx), b.to(kNyx), std::nullopt, out);
  EXPECT_TRUE(returned.is_same(out));
  ExpectMatches(out, at::matmul(a, b).to(at::kDouble), 1e-5, 1e-5, "double out");
}

TEST(MiraGemmTest, RefusalsAndOffsets) {
  at::Tensor a = at::ones({4, 3}, kNyx);
  at::Tensor b = at::ones({3, 6}, kNyx);
  EXPECT_TRUE(Contains(ErrorOf([&] { op::mira_gemm(a, at::ones({4, 6}, kNyx), std::nullopt); }),
                       "mira_gemm fail, invalid tensor size [4, 3] x [4, 6]"));
  // Operands at a storage offset are multiplied, not refused.
  at::Tensor tall = at::rand({5, 3});
  at::Tensor wide = at::rand({3, 7});
  // Dropping the first row leaves a 4 by 3 operand that starts at storage element 3.
  ExpectMatches(op::mira_gemm(tall.to(kNyx).slice(0, 1), b, std::nullopt),
                at::matmul(tall.slice(0, 1), b.cpu()), 1e-5, 1e-5, "mat1 at an offset");
  // Dropping the first column gives a 3 by 6 operand at offset 1 whose rows are still 7 elements
  // apart, so its row stride exceeds its width.
  ExpectMatches(op::mira_gemm(a, wide.to(kNyx).slice(1, 1), std::nullopt),
                at::matmul(a.cpu(), wide.slice(1, 1)), 1e-5, 1e-5, "mat2 at an offset");
  // Batches of 2 and 6 do not broadcast.
  EXPECT_TRUE(Contains(ErrorOf([&] {
                         op::mira_gemm(at::ones({2, 4, 3}, kNyx), at::ones({6, 3, 5}, kNyx),
                                       std::nullopt);
                       }),
                       "must match the size of tensor b"));
}

}  // namespace
}  // namespace at_mira
