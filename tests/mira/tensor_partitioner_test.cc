/*
 * Checks how a partitioner built from a data shape, a broadcast target and a dimension range hands
 * out slices one after another. Each successful Slice uses up one position of the walk, so the
 * order of calls matters. When nothing remains, or more dimensions are asked for than exist, Slice
 * logs a warning and returns no value, while bad ranges throw in Make.
 */
#include "mira/tensor_partitioner.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/expect_throw.h"

namespace mira {
namespace {

using testing::ExpectThrowWith;
using V = std::vector<long>;

TEST(TensorPartitioner, WalksLeadingDimensions) {
  // With rank 5, end -4 means dimension 1, so dimensions 0 and 1 are walked in 2 * 2 = 4 slices.
  // Offsets count elements: a step in dimension 1 skips 3 * 4 * 5 = 60, a step in dimension 0
  // skips 120.
  auto p = TensorPartitioner::Make(Shape({2, 2, 3, 4, 5}), Shape({2, 2, 3, 4, 5}), 0, -4);
  std::vector<size_t> offsets;
  while (p->GetRemainingDataDim() != 0) {
    auto slice = p->Slice(3);
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(std::get<1>(*slice).dims(), V({3, 4, 5}));
    offsets.push_back(std::get<0>(*slice));
  }
  // Positions (0,0), (0,1), (1,0), (1,1) of the first two dimensions.
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 60, 120, 180}));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(p->Slice(3).has_value());
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[W] [MIRA] No enough 3D data in partitioner, the current remaining data "
                     "dimension is 0"),
            std::string::npos);
}

TEST(TensorPartitioner, BroadcastOperandRepeatsItsData) {
  // The data lacks the leading 2, so moving along that dimension adds nothing and both slices
  // start at element 0.
  auto p = TensorPartitioner::Make(Shape({3, 4, 5}), Shape({2, 3, 4, 5}), 0, -4);
  EXPECT_EQ(p->GetStrides(3), V({20, 5, 1}));
  EXPECT_EQ(std::get<0>(*p->Slice(3)), 0u);
  EXPECT_EQ(std::get<0>(*p->Slice(3)), 0u);
  EXPECT_EQ(p->GetRemainingDataDim(), 0u);
  EXPECT_THROW(p->GetStrides(5), std::out_of_range);
}

TEST(TensorPartitioner, RefusesBadRanges) {
  ExpectThrowWith<std::invalid_argument>(
      [] { TensorPartitioner::Make(Shape({3, 3, 4, 5}), Shape({2, 3, 4, 5}), 0, -4); },
      "Cannot get broadcast strides[0, 0] from [3,3,4,5] to [2,3,4,5]");
  ExpectThrowWith<std::invalid_argument>(
      [] { TensorPartitioner::Make(Shape({2, 3, 4, 5}), Shape({2, 3, 4, 5}), 2, 1); },
      "Make tensor partitioner fail, invalid start and end index 2, 1");
  // For rank 3, end -4 resolves to -1, which is before the first dimension.
  EXPECT_THROW(TensorPartitioner::Make(Shape({3, 4, 5}), Shape({3, 4, 5}), 0, -4),
               std::out_of_range);
  auto p = TensorPartitioner::Make(Shape({2, 3, 4, 5}), Shape({2, 3, 4, 5}), 0, -4);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(p->Slice(5).has_value());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("No enough 5D data"), std::string::npos);
  EXPECT_EQ(p->GetCurrentOffsetInElement(), 0);
}

}  // namespace
}  // namespace mira
