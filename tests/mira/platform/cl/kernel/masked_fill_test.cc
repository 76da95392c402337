/*
 * Checks the masked fill kernel against a host loop that picks, per output element, either the
 * fill value or the broadcast source element. Submit takes the source and output buffers from its
 * caller, which lets one test pass the same buffer for both, while Run wraps it with fresh buffers
 * and a download. Results are compared exactly, since the operation copies or casts and does no
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"

namespace mira::testing {
namespace {

std::vector<double> Sequence(DataType type, const std::vector<long>& dims) {
  std::vector<double> values(Numel(dims));
  // Casting here makes the host copy hold what the element type can store, so the values can be
  // compared exactly with the download later.
  for (size_t i = 0; i < values.size(); ++i) values[i] = CastTo(type, 1.25 * i - 3);
  return values;
}

// Every third element, plus the first.
std::vector<double> EveryThird(const std::vector<long>& dims) {
  std::vector<double> mask(Numel(dims));
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = i % 3 == 0;
  return mask;
}

class MaskedFillKernelTest : public KernelTest {
 protected:
  void Submit(float value, const HostTensor& x, const Buffer& x_buffer, const HostTensor& mask,
              const TensorOption& y, Buffer& y_buffer) {
    queue().Submit<MaskedFill>(MaskedFillOption(value), x.option(), x_buffer, mask.option(),
                               Upload(mask), y, y_buffer);
  }

  std::vector<double> Run(float value, const HostTensor& x, const HostTensor& mask, DataType y_type,
                          const std::vector<long>& y_dims) {
    Buffer y = Scratch(y_type, Numel(y_dims));
    Submit(value, x, Upload(x), mask, TensorOption(Shape(y_dims), y_type), y);
    return DownloadAs(y_type, y, Numel(y_dims));
  }
};

// The mask is tested in y's type; the fill value is cast into y's type.
TEST_F(MaskedFillKernelTest, FillsOverTypesAndLayouts) {
  struct Case {
    DataType x_type;
    std::vector<long> x_dims;
    HostTensor mask;
    DataType y_type;
    std::vector<long> y_dims;
    float value;
  };
  const DataType f32 = DataType::kFloat;
  const DataType b8 = DataType::kBool;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Row by row, the masks cover equal shapes, a column, a single element, float and cast masks, a
  // row, and a middle extent of 1. In the fourth case NaN, 0.5 and 1 select while 0 and -0.0 do
  // not. In the fifth, 0.5 and -0.5 become 0 as int32 and select nothing.
  const std::vector<Case> cases = {
      {f32, {10}, {b8, {10}, EveryThird({10})}, f32, {10}, -7.5f},
      {f32, {4, 5}, {b8, {4, 1}, {1, 0, 0, 1}}, f32, {4, 5}, 2.0f},
      {f32, {2, 3}, {b8, {1}, {1}}, f32, {2, 3}, 9.0f},
      {f32, {5}, {f32, {5}, {nan, 0, 0.5, -0.0, 1}}, f32, {5}, 4.0f},
      {DataType::kInt32, {5}, {f32, {5}, {0.5, 0, 1.5, -0.5, 1}}, DataType::kInt32, {5}, 2.7f},
      {DataType::kHalf, {3, 7}, {b8, {7}, EveryThird({7})}, DataType::kHalf, {3, 7}, 0.1f},
      {f32, {2, 3, 2, 5}, {b8, {3, 1, 5}, EveryThird({3, 1, 5})}, f32, {2, 3, 2, 5}, 1.0f},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "case " << c);
    const Case& k = cases[c];
    HostTensor x{k.x_type, k.x_dims, Sequence(k.x_type, k.x_dims)};
    std::vector<double> y = Run(k.value, x, k.mask, k.y_type, k.y_dims);
    for (size_t i = 0; i < y.size(); ++i) {
      // BroadcastIndex maps a flat output index to the operand's element. For y {4, 5} and mask
      // {4, 1}, element 17 is row 3, column 2, which reads mask element 3, a 1, so it is filled.
      double mask = CastTo(k.y_type, k.mask.values[BroadcastIndex(k.y_dims, k.mask.dims, i)]);
      double expected = mask != 0 || std::isnan(mask)
                            ? CastTo(k.y_type, k.value)
                            : x.values[BroadcastIndex(k.y_dims, x.dims, i)];
      ASSERT_EQ(y[i], expected) << "element " << i;
    }
  }
}

TEST_F(MaskedFillKernelTest, InPlaceEqualsOutOfPlace) {
  for (long n : {5, 6, 7}) {
    SCOPED_TRACE(::testing::Message() << n << " elements");
    HostTensor x{DataType::kFloat, {n}, Sequence(DataType::kFloat, {n})};
    HostTensor mask{DataType::kBool, {n}, EveryThird({n})};
    // The reference result comes from separate buffers and is taken first; the second submit then
    // overwrites its own source.
    std::vector<double> out_of_place = Run(5.0f, x, mask, x.type, x.dims);
    Buffer shared = Upload(x);
    Submit(5.0f, x, shared, mask, x.option(), shared);
    EXPECT_EQ(DownloadAs(x.type, shared, static_cast<size_t>(n)), out_of_place);
  }
}

// With dims {2, 0} there is nothing to write, and both x and y are passed as default-constructed
// buffers. The kernel must notice the empty output before it objects to missing memory.
TEST_F(MaskedFillKernelTest, AnEmptyOutputIsANoOp) {
  HostTensor x{DataType::kFloat, {2, 0}, {}};
  Buffer y;
  EXPECT_NO_THROW(Submit(1.0f, x, Buffer(), {DataType::kBool, {1}, {1}}, x.option(), y));
  queue().Wait();
}

}  // namespace
}  // namespace mira::testing
