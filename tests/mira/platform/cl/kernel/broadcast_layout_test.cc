#include <gtest/gtest.h>

#include <vector>

#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/tensor_option.h"

namespace mira::testing {
namespace {

// Single-element operands (scalar bounds, 0-d tensors) read the same under any flattening, so
// the output stays one row and pays one tail per tensor; any larger broadcast keeps the rows.
TEST(BroadcastLayoutTest, SingleElementOperandsKeepTheOutputOneRow) {
  struct Case {
    std::vector<std::vector<long>> inputs;
    std::vector<long> out;
    size_t x;
  };
  const std::vector<Case> cases = {
      {{{256, 257}, {}, {1}}, {256, 257}, 256 * 257},
      {{{256, 257}, {1, 1}}, {256, 257}, 256 * 257},
      {{{3, 5, 7}, {3, 5, 7}}, {3, 5, 7}, 105},
      {{{256, 257}, {1, 257}}, {256, 257}, 257},
      {{{256, 257}, {256, 1}, {}}, {256, 257}, 257},
  };
  for (const Case& c : cases) {
    std::vector<TensorOption> options;
    for (const std::vector<long>& dims : c.inputs) {
      options.emplace_back(Shape(dims), DataType::kFloat);
    }
    std::vector<const TensorOption*> inputs;
    for (const TensorOption& option : options) inputs.push_back(&option);
    const TensorOption out(Shape(c.out), DataType::kFloat);
    cl::BroadcastLayout layout("test", inputs, out);
    SCOPED_TRACE(::testing::Message() << "out " << out.shape_.Str() << " row " << c.x);
    EXPECT_EQ(layout.x(), c.x);
    EXPECT_EQ(layout.leftover(), static_cast<int>(c.x % 4));
  }
}

}  // namespace
}  // namespace mira::testing
