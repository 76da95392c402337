/*
 * Pins the memory layout of option records and the behaviour of their chained setters. The layout
 * test compares sizes and offsets with fixed numbers. The other tests call setters in sequence on
 * one record and then read its fields, which works only while a setter hands back the record
 * itself and not a copy. For the rescales they also capture standard output, since a displaced
 * setting is reported there.
 */
#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mira/kernel/base/data_movement_option.h"
#include "mira/kernel/base/elementwise_option.h"
#include "mira/kernel/base/reduction_option.h"
#include "mira/kernel/tensorcore/encoded_option.h"
#include "mira/kernel/train/loss_option.h"
#include "mira/kernel/transformers/attention_option.h"
#include "mira/kernel/transformers/gptj_option.h"

namespace mira {
namespace {

// The size or offset as compiled next to the number it must equal, with a label that names the
// mismatch.
struct LayoutFact {
  std::string what;
  size_t actual;
  size_t expected;
};

// Callers and kernels copy the records whole, so these sizes and offsets are relied upon.
TEST(OptionTest, RecordsKeepTheirLayout) {
  // An offset includes padding: a 32-bit type ends at byte 4, and a double aligned to 8 bytes then
  // starts at byte 8. Inserting or reordering fields shifts these numbers.
  const std::vector<LayoutFact> facts = {
      {"sizeof RepeatOption", sizeof(RepeatOption), 8},
      {"BinaryOption::alpha_ (a double) after a 32-bit type", offsetof(BinaryOption, alpha_), 8},
      {"sizeof LossReduction", sizeof(LossReduction), 4},
      {"TopKOption::k_", offsetof(TopKOption, k_), 8},
      {"TopKOption::sorted_", offsetof(TopKOption, sorted_), 17},
      {"DepthToSpaceOption::mode_", offsetof(DepthToSpaceOption, mode_), 16},
      {"GPTJBlockOption::compressed_size_q_", offsetof(GPTJBlockOption, compressed_size_q_), 28},
      {"sizeof GPTJBlockOption", sizeof(GPTJBlockOption), 52},
      {"GPTJDecodeOption::compressed_size_fc5_", offsetof(GPTJDecodeOption, compressed_size_fc5_),
       48},
      {"ScaledDotProductAttentionOption::stages_",
       offsetof(ScaledDotProductAttentionOption, stages_), 12},
      {"ScaledDotProductAttentionBackwardOption::stages_",
       offsetof(ScaledDotProductAttentionBackwardOption, stages_), 12},
      {"PagedAttentionV1Option::stages_", offsetof(PagedAttentionV1Option, stages_), 12},
  };
  for (const LayoutFact& fact : facts) EXPECT_EQ(fact.actual, fact.expected) << fact.what;
}

TEST(OptionTest, GptjCompressedSizesChainAndKeepTheLeadingWords) {
  GPTJBlockOption option;
  // A marker that both SetCompressedSize calls must leave alone.
  option.reserved_[1] = 7;
  // The second call must overwrite the first on the same record. If the setter returned a copy,
  // the option would still hold 1 to 6.
  option.SetCompressedSize(1, 2, 3, 4, 5, 6).SetCompressedSize(10, 20, 30, 40, 50, 60);
  EXPECT_EQ(option.reserved_[1], 7);
  EXPECT_EQ(option.compressed_size_q_, 10);
  EXPECT_EQ(option.compressed_size_fc5_, 60);
}

// The per-tensor and per-channel rescales exclude each other: the one set last wins, with one
// warning when it displaces the other.
template <typename Option>
void ExpectRescalesExcludeEachOther() {
  // Matched character by character, including the double space. The tag says EncodedConv for the
  // matmul record too, since one template checks both.
  const std::string warning =
      "[W] [EncodedConv] Both rescale_ and rescale_pcq_ are set,  only the last one will be "
      "apply.";

  Option option;
  ::testing::internal::CaptureStdout();
  // Replacing a rescale with another of the same kind displaces nothing, so no output is expected.
  option.FuseRescale(1, 0.25f).FuseRescale(3, 0.5f);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  // The per-tensor rescale is still set at this point, which is what triggers the warning.
  option.FuseRescalePerChannel(2, {1.0f, 2.0f});
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_FALSE(option.rescale_.has_value());
  ASSERT_TRUE(option.rescale_pcq_.has_value());
  EXPECT_EQ(option.rescale_pcq_->multipliers_, (std::vector<float>{1.0f, 2.0f}));

  ::testing::internal::CaptureStdout();
  // Goes back the other way, to show that the exclusion holds in both directions.
  option.FuseRescale(3, 0.5f);
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning";
  EXPECT_FALSE(option.rescale_pcq_.has_value());
  ASSERT_TRUE(option.rescale_.has_value());
  EXPECT_EQ(option.rescale_->out_shift_, 3);
  // 0.5 is exact in binary, so plain equality is enough.
  EXPECT_EQ(option.rescale_->multiplier_, 0.5f);
}

TEST(OptionTest, EncodedRescalesExcludeEachOther) {
  ExpectRescalesExcludeEachOther<EncodedConv2DOption>();
  ExpectRescalesExcludeEachOther<EncodedMatMulOption>();
}

TEST(OptionTest, EncodedConvBuildersChainOnOneRecord) {
  EncodedConv2DOption option;
  // The empty table goes in first, so the three values of the next call must be what remains.
  option.FuseRelu1(true).FuseMaxPool2D(2, 2).FuseClamp(0.0f, 6.0f).FuseLut({});
  option.FuseLut({1.0f, 2.0f, 3.0f});
  EXPECT_TRUE(option.fuse_relu1_);
  ASSERT_TRUE(option.max_pool2d_.has_value());
  EXPECT_EQ(option.max_pool2d_->stride_, 2u);
  ASSERT_TRUE(option.clamp_.has_value());
  EXPECT_EQ(option.clamp_->max_, 6.0f);
  EXPECT_EQ(option.lut_, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

}  // namespace
}  // namespace mira
