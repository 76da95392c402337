/*
 * Checks the threshold kernel, which replaces elements at or below a threshold with a fixed value,
 * on floating and integer types, both in place and into a separate buffer. Run uploads the input,
 * submits the kernel and downloads the result, and the tests compare it with a host loop or with
 * literal values. The last test expects kernel creation to refuse an output of another type.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"

namespace mira::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ThresholdOption Option(float threshold, float value) {
  ThresholdOption option;
  option.threshold_ = threshold;
  option.value_ = value;
  return option;
}

class ThresholdKernelTest : public KernelTest {
 protected:
  static std::vector<double> Run(const ThresholdOption& option, DataType type,
                                 const std::vector<double>& x, bool in_place) {
    // One description serves input and output, because the kernel demands equal types.
    const TensorOption desc(Shape({static_cast<long>(x.size())}), type);
    Buffer in = UploadAs(type, x);
    Buffer out = in_place ? in : Scratch(type, x.size());
    queue().Submit<Threshold>(option, desc, in, desc, out);
    return DownloadAs(type, out, x.size());
  }
};

// y = value where x <= threshold, else x (NaN stays, as in the framework); in place equals out of
// place on 5, 6 and 7 elements.
TEST_F(ThresholdKernelTest, ReplacesWhatIsNotAboveTheThreshold) {
  // 0.75 equals the threshold and must be replaced. The NaN sits at index 4, so even the shortest
  // prefix of five elements contains it.
  const std::vector<double> x = {-1, 0.5, 0.75, 2, kNaN, 3, 0.25};
  for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
    for (size_t n : {5, 6, 7}) {
      SCOPED_TRACE(::testing::Message() << type << " n " << n);
      const std::vector<double> xs(x.begin(), x.begin() + n);
      std::vector<double> want;
      // The comparison is false for NaN, so NaN is kept. Turned round as v > 0.75 ? v : -9, it
      // would replace NaN.
      for (double v : xs) want.push_back(v <= 0.75 ? -9 : v);
      ExpectNearAs(type, Run(Option(0.75f, -9), type, xs, false), want, 0);
      ExpectNearAs(type, Run(Option(0.75f, -9), type, xs, true), want, 0);
    }
  }
  // Integers compare against the threshold and store the value truncated.
  EXPECT_EQ(Run(Option(2.7f, 1.9f), DataType::kInt32, {3, 2, -5, 10, 2}, true),
            (std::vector<double>{3, 1, 1, 10, 1}));
}

TEST_F(ThresholdKernelTest, RefusesDifferentTypes) {
  // Both tensors have two elements, so the type is the only difference left to refuse.
  Buffer x = UploadAs(DataType::kFloat, {1, 2});
  Buffer y = Scratch(DataType::kHalf, 2);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Threshold::Create(queue().impl(), Option(0, 0), TensorOption(Shape({2}), DataType::kFloat),
                          x, TensorOption(Shape({2}), DataType::kHalf), y);
      },
      "Input and output should have the same type!");
}

}  // namespace
}  // namespace mira::testing
