/*
 * Exercises the state behind a Mira generator, a seed and a Philox offset: a draw returns the
 * state as it stood and moves the offset on, setting a seed starts the offset at 0 again, and a
 * clone takes over both. The last test shows the default generator as one object for its device,
 * whether asked for by -1 or by 0.
 */
#include "aten/mira_generator_impl.h"

#include <gtest/gtest.h>

#include <utility>

namespace at_mira {
namespace {

constexpr uint64_t kDefaultSeed = 67280421310721;

TEST(MiraGeneratorTest, DrawsAdvanceTheOffsetInStepsOfFour) {
  at::Generator gen = detail::create_mira_generator(-1);
  auto* impl = gen.get<MiraGeneratorImpl>();
  const std::pair<uint64_t, uint64_t> expected[] = {
      {kDefaultSeed, 0}, {kDefaultSeed, 4}, {kDefaultSeed, 8}, {kDefaultSeed, 12}};
  // Each increment is rounded up to a multiple of four, so 4, 1, 4 and 10 move the offset by 4, 4,
  // 4 and 12. The draws start at 0, 4, 8 and 12, and 24 is left.
  const uint64_t increments[] = {4, 1, 4, 10};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(impl->philox_engine_inputs(increments[i]), expected[i]);
  EXPECT_EQ(impl->philox_offset_per_thread(), 24u);
  impl->set_current_seed(5);
  EXPECT_EQ(impl->philox_engine_inputs(4), std::make_pair(uint64_t{5}, uint64_t{0}));
}

TEST(MiraGeneratorTest, UnalignedOffsetsAreRefused) {
  at::Generator gen = make_mira_generator(0);
  auto* impl = gen.get<MiraGeneratorImpl>();
  EXPECT_THROW(impl->set_philox_offset_per_thread(6), c10::Error);
  impl->set_offset(6);  // unchecked by design; the next draw refuses it
  EXPECT_THROW(impl->philox_engine_inputs(4), c10::Error);
}

TEST(MiraGeneratorTest, CloneCarriesSeedAndOffset) {
  at::Generator gen = make_mira_generator(0);
  auto* impl = gen.get<MiraGeneratorImpl>();
  impl->set_current_seed(17);
  // 10 rounds up to 12, where the copy's draw starts. That draw must leave the original at 12.
  impl->philox_engine_inputs(10);
  std::shared_ptr<MiraGeneratorImpl> copy = impl->clone();
  EXPECT_EQ(copy->philox_engine_inputs(4), std::make_pair(uint64_t{17}, uint64_t{12}));
  EXPECT_EQ(impl->philox_offset_per_thread(), 12u);
}

TEST(MiraGeneratorTest, DefaultGeneratorIsOnePerDevice) {
  const at::Generator& current = detail::get_default_mira_generator(-1);
  EXPECT_EQ(&current, &detail::get_default_mira_generator(0));
  EXPECT_EQ(current.device(), c10::Device(c10::DeviceType::PrivateUse1, 0));
  EXPECT_THROW(detail::get_default_mira_generator(1), c10::Error);
  try {
    detail::create_mira_generator(1);
    ADD_FAILURE() << "a generator for a missing device";
  } catch (const c10::Error& e) {
    EXPECT_EQ(std::string(e.what_without_backtrace()), "The device_index is invalid.");
  }
}

}  // namespace
}  // namespace at_mira
