#include "mira/kernel/base/creation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"

namespace mira::testing {
namespace {

class CreationKernelTest : public KernelTest {
 protected:
  // ARange into a fresh output of `count` elements of `type` (unwritten bytes 0xab); returns
  // the output and what the kernel logged.
  static std::vector<double> ARangeInto(const ARangeOption& option, DataType type, long count,
                                        std::string* log = nullptr) {
    Buffer out = Scratch(type, count);
    ::testing::internal::CaptureStdout();
    queue().Submit<ARange>(option, TensorOption(Shape({count}), type), out);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = printed;
    return DownloadAs(type, out, count);
  }

  static std::vector<double> LinspaceInto(float start, float end, int steps, DataType type,
                                          long count) {
    LinspaceOption option;
    option.start_ = start;
    option.end_ = end;
    option.steps_ = steps;
    Buffer out = Scratch(type, count);
    queue().Submit<Linspace>(option, TensorOption(Shape({count}), type), out);
    return DownloadAs(type, out, count);
  }

  // The value of an unwritten (0xab bytes) element of `type`.
  static double Untouched(DataType type) {
    return DecodeAs(type, Download<uint8_t>(Scratch(type, 1), TypeTraitsHelper::GetSize(type)))[0];
  }
};

TEST_F(CreationKernelTest, ARangeGeneratesTheSequenceInEveryType) {
  struct Case {
    float start, end, step;
    DataType type;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {0, 5, 1, DataType::kFloat, {0, 1, 2, 3, 4}},
      {10, 0, -2, DataType::kFloat, {10, 8, 6, 4, 2}},
      {0, 1, 0.25f, DataType::kHalf, {0, 0.25, 0.5, 0.75}},
      {-1.5f, 1, 0.5f, DataType::kDouble, {-1.5, -1, -0.5, 0, 0.5}},
      // Integral outputs count in int from the truncated start and step.
      {0.5f, 5, 1.5f, DataType::kInt64, {0, 1, 2}},
      {-3, 3, 2, DataType::kInt32, {-3, -1, 1}},
      {250, 256, 1, DataType::kUInt8, {250, 251, 252, 253, 254, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << c.end << " " << c.step << " " << c.type);
    std::string log;
    EXPECT_EQ(ARangeInto(ARangeOption(c.start, c.end, c.step), c.type,
                         static_cast<long>(c.want.size()), &log),
              c.want);
    EXPECT_EQ(log, "");
  }
  // Many work items: the padded launch writes exactly n elements.
  std::vector<double> want(1001);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<float>(3.0f + 0.5f * i);
  EXPECT_EQ(ARangeInto(ARangeOption(3, 503.5f, 0.5f), DataType::kFloat, 1001), want);
}

TEST_F(CreationKernelTest, ARangeWarnsOfALargerOutputAndRefusesASmallerOne) {
  std::string log;
  const std::vector<double> got = ARangeInto(ARangeOption(0, 5, 1), DataType::kFloat, 7, &log);
  EXPECT_NE(log.find("[W] [MIRA] ARange generate size less than given buffer size, 5 vs 7\n"),
            std::string::npos)
      << log;
  const double untouched = Untouched(DataType::kFloat);
  EXPECT_EQ(got, (std::vector<double>{0, 1, 2, 3, 4, untouched, untouched}));

  Buffer out = Scratch(DataType::kFloat, 4);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<ARange>(ARangeOption(0, 5, 1), TensorOption(Shape({4}), DataType::kFloat),
                               out);
      },
      "ARange generate size greater than given buffer size, 5 vs 4");
}

// Bounds on the wrong side of the step, or a zero step, generate nothing: no work reaches the
// device and the output keeps its contents.
TEST_F(CreationKernelTest, ARangeOfNothingLeavesTheOutput) {
  const double untouched = Untouched(DataType::kInt32);
  for (const ARangeOption& option :
       {ARangeOption(0, 5, -1), ARangeOption(5, 0, 1), ARangeOption(0, 5, 0)}) {
    EXPECT_EQ(ARangeInto(option, DataType::kInt32, 2), (std::vector<double>(2, untouched)));
  }
  Buffer none;
  queue().Submit<ARange>(ARangeOption(1, 1, 1), TensorOption(Shape({0}), DataType::kFloat), none);
  queue().Wait();
}

TEST_F(CreationKernelTest, LinspaceSpansStartToEnd) {
  EXPECT_EQ(LinspaceInto(0, 1, 5, DataType::kFloat, 5),
            (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  // Every width and leftover, against start + e * increment in single precision (rounding
  // apart); integer outputs with an exact increment, so that truncation is exact too.
  for (long n : {1L, 2L, 3L, 4L, 6L, 7L, 8L, 1001L}) {
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kInt32}) {
      SCOPED_TRACE(::testing::Message() << n << " " << type);
      const bool integral = type == DataType::kInt32;
      const float start = -3.0f;
      const float end = integral ? static_cast<float>(n - 4) : 7.0f;
      const float increment = n >= 2 ? (end - start) / static_cast<float>(n - 1) : 0.0f;
      std::vector<double> want(n);
      for (long e = 0; e < n; ++e)
        want[e] = CastTo(type, start + static_cast<float>(e) * increment);
      ExpectNearAs(type, LinspaceInto(start, end, static_cast<int>(n), type, n), want, 1, 1e-5);
    }
  }
  EXPECT_EQ(LinspaceInto(3, 9, 1, DataType::kFloat, 1), (std::vector<double>{3}));
  Buffer out = Scratch(DataType::kFloat, 1);
  LinspaceOption negative;
  negative.steps_ = -1;
  ExpectThrowWith<std::runtime_error>(
      [&] { queue().Submit<Linspace>(negative, TensorOption(Shape({1}), DataType::kFloat), out); },
      "step value must be non-negative!");
}

TEST_F(CreationKernelTest, EyeFollowsTheOutputShape) {
  for (const std::vector<long>& dims :
       {std::vector<long>{3, 5}, std::vector<long>{5, 3}, std::vector<long>{70, 70}}) {
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kInt64, DataType::kBool}) {
      SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << " " << type);
      const size_t n = Numel(dims);
      // The buffer holds one element more (a view at the start of a larger storage): left alone.
      Buffer out = Scratch(type, n + 1);
      // The option's sizes are ignored.
      queue().Submit<Eye>(EyeOption(1, 9), TensorOption(Shape(dims), type), out);
      std::vector<double> want(n, 0);
      for (long x = 0; x < std::min(dims[0], dims[1]); ++x) want[x * dims[1] + x] = 1;
      want.push_back(ScratchValue(type));
      EXPECT_EQ(DownloadAs(type, out, n + 1), want);
    }
  }
  Buffer none;
  queue().Submit<Eye>(EyeOption(0, 0), TensorOption(Shape({0, 4}), DataType::kFloat), none);
  queue().Wait();
  Buffer out = Scratch(DataType::kFloat, 4);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Eye>(EyeOption(4, {}), TensorOption(Shape({4}), DataType::kFloat), out);
      },
      "Eye output must be two-dimensional, got 1 dimensions");
}

}  // namespace
}  // namespace mira::testing
