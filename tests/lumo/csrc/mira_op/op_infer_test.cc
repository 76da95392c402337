#include "mira_op/op_infer.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <vector>

// Output-shape inference works on host tensors: it reads only sizes.
namespace at_mira {
namespace {

using V = std::vector<int64_t>;

V Vec(c10::IntArrayRef sizes) { return sizes.vec(); }

TEST(OpInferTest, SizeIndex) {
  at::Tensor self = at::empty({5, 6, 7});
  at::Tensor a = at::empty({2, 3}, at::kLong);
  EXPECT_EQ(Vec(OpInfer::SizeIndex(self, {at::Tensor(), a})), V({5, 2, 3, 7}));
  // Indexed dimensions that are not adjacent move to the front.
  EXPECT_EQ(Vec(OpInfer::SizeIndex(self, {a, at::Tensor(), a})), V({2, 3, 6}));
  EXPECT_EQ(
      Vec(OpInfer::SizeIndex(self, {at::empty({2, 1}, at::kLong), at::empty({3}, at::kLong)})),
      V({2, 3, 7}));
  at::Tensor empty_dim = at::empty({0, 4});
  EXPECT_THROW(OpInfer::SizeIndex(empty_dim, {at::empty({3}, at::kLong)}), c10::IndexError);
  EXPECT_EQ(Vec(OpInfer::SizeIndex(empty_dim, {at::empty({0}, at::kLong)})), V({0, 4}));
}

TEST(OpInferTest, SizeReduction) {
  at::Tensor t = at::empty({2, 3, 4});
  EXPECT_EQ(Vec(OpInfer::size_reduction(t, V{1}, false)), V({2, 4}));
  EXPECT_EQ(Vec(OpInfer::size_reduction(t, V{1}, true)), V({2, 1, 4}));
  EXPECT_EQ(Vec(OpInfer::size_reduction(t, std::nullopt, false)), V({}));
  EXPECT_EQ(Vec(OpInfer::size_reduction(t, std::nullopt, true)), V({1, 1, 1}));
  // An empty input reduces like any other; whether the operation has an identity is its own
  // question (sum gives 0, amax refuses).
  EXPECT_EQ(Vec(OpInfer::size_reduction(at::empty({0, 3}), std::nullopt, false)), V({}));
  EXPECT_EQ(Vec(OpInfer::size_reduction(at::empty({0, 3}), std::nullopt, true)), V({1, 1}));
}

TEST(OpInferTest, SizePermute) {
  EXPECT_EQ(OpInfer::size_permute(at::empty({2, 3}), {1, 0}), V({3, 2}));
  EXPECT_EQ(OpInfer::size_permute(at::empty({4, 2, 3}), {-1, -2}), V({4, 3, 2}));
  try {
    OpInfer::size_permute(at::empty({3}), {1, 0});
    ADD_FAILURE() << "a perm longer than the rank was accepted";
  } catch (const c10::Error& e) {
    EXPECT_EQ(std::string(e.what_without_backtrace()),
              "Calculate permute size error, src dim and perm dim mismatch: 1 vs 2");
  }
}

}  // namespace
}  // namespace at_mira
