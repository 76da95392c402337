/*
 * Exercises shape, axis, layout, broadcast and overlap helpers with host tensors, most of which
 * are never given values. Valid inputs are checked by the shapes or axes that come back, invalid
 * ones by the exception raised. The output check also confirms that a refused tensor keeps its
 * size.
 */
#include "mira_op/op_utils.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The host-side members of OpUtils; the device-side ones are covered through Python.
namespace at_mira {
namespace {

using V = std::vector<int64_t>;

TEST(OpUtils, CoalesceDims) {
  // The end is exclusive: dimensions 1 and 2 merge into 3 * 4 = 12. An end of -1 means 3 here, and
  // an empty range inserts a dimension of size 1.
  EXPECT_EQ(OpUtils::coalesce_dims({2, 3, 4, 5}, 1, 3), V({2, 12, 5}));
  EXPECT_EQ(OpUtils::coalesce_dims({2, 3, 4, 5}, 1, -1), V({2, 12, 5}));
  EXPECT_EQ(OpUtils::coalesce_dims({2, 3}, 1, 1), V({2, 1, 3}));
  EXPECT_THROW(OpUtils::coalesce_dims({2, 3}, 0, 2), c10::IndexError);
}

TEST(OpUtils, GetReduceAxes) {
  EXPECT_TRUE(OpUtils::get_reduce_axes(std::nullopt, 4).empty());
  EXPECT_EQ(OpUtils::get_reduce_axes(V{-1, 0}, 4), std::vector<int>({3, 0}));
  // A zero-dimensional tensor is treated as having one dimension, so axis 0 is accepted.
  EXPECT_EQ(OpUtils::get_reduce_axes(V{0}, 0), std::vector<int>({0}));
  EXPECT_THROW(OpUtils::get_reduce_axes(V{4}, 4), c10::IndexError);
}

TEST(OpUtils, IsTransposed2d) {
  at::Tensor t = at::empty({4, 3});
  EXPECT_TRUE(OpUtils::is_transposed_2d(t.t()));
  EXPECT_FALSE(OpUtils::is_transposed_2d(at::empty({3, 4})));
  // Two transposes cancel out, so the strides are those of a plain row-major matrix again.
  EXPECT_FALSE(OpUtils::is_transposed_2d(at::empty({3, 4, 1}).squeeze(-1).t().t()));
}

TEST(OpUtils, BroadcastTensorsKeepsUndefinedEntries) {
  std::vector<at::Tensor> out =
      OpUtils::BroadcastTensors({at::empty({3}), at::Tensor(), at::empty({2, 1})});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].sizes(), c10::IntArrayRef({2, 3}));
  EXPECT_FALSE(out[1].defined());
  EXPECT_EQ(out[2].sizes(), c10::IntArrayRef({2, 3}));
  EXPECT_THROW(OpUtils::BroadcastTensors({at::empty({3}), at::empty({2})}), c10::Error);
}

TEST(OpUtils, CheckAndResizeOutRefusesHostOutputs) {
  at::Tensor input = at::empty({6});
  at::Tensor out = at::empty({6});
  try {
    OpUtils::check_and_resize_out({input}, out, c10::kFloat, {2, 3});
    ADD_FAILURE() << "a host output was accepted";
  } catch (const c10::Error& e) {
    EXPECT_NE(std::string(e.what_without_backtrace())
                  .find("Output with device cpu doesn't match the desired device NYX"),
              std::string::npos);
  }
  EXPECT_EQ(out.sizes(), c10::IntArrayRef({6}));
}

TEST(OpUtils, CheckMemoryOverlapsRefusesPartialOverlap) {
  at::Tensor base = at::empty({8});
  // The slices cover elements 0 to 3 and 2 to 5 and so share two elements. Complete overlap, as in
  // the next check, is allowed.
  EXPECT_THROW(OpUtils::check_memory_overlaps({base.narrow(0, 0, 4)}, {base.narrow(0, 2, 4)}),
               c10::Error);
  EXPECT_NO_THROW(OpUtils::check_memory_overlaps({base}, {base}));
  // Expanding makes both rows use the same eight elements, so the output overlaps itself.
  EXPECT_THROW(OpUtils::check_memory_overlaps({}, {base.expand({2, 8})}), c10::Error);
}

}  // namespace
}  // namespace at_mira
