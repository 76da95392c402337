/*
 * Checks the Roll kernel against a host reference that moves each element to its new place one at
 * a time. The matching test uploads values, submits the roll and compares the whole output plus
 * one extra element behind it, which must keep its scratch value. The other tests cover a shape
 * without elements, and shifts, axes, shapes or types the kernel has to refuse with a particular
 * exception type and message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

class RollKernelTest : public KernelTest {};

// Reference: with axes, each listed axis moves by its shift (repeats accumulate); without, the
// flat sequence moves by the first shift.
std::vector<double> Rolled(const std::vector<long>& dims, const std::vector<double>& values,
                           const std::vector<int32_t>& shifts, const std::vector<int32_t>& axes) {
  std::vector<double> out(values.size());
  const long n = static_cast<long>(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (axes.empty()) {
      // The remainder of a negative number is negative or zero in C++, so n is added and the
      // remainder taken again. Only the first shift counts here: {1, 5} without axes moves the
      // sequence by 1.
      out[((static_cast<long>(i) + shifts[0]) % n + n) % n] = values[i];
      continue;
    }
    std::vector<long> c = Coordinates(dims, i);
    for (size_t k = 0; k < axes.size(); ++k) {
      // A negative axis counts from the end; the unsigned addition wraps to the right result, so
      // -1 with rank 4 gives 3.
      const size_t a = axes[k] < 0 ? axes[k] + dims.size() : axes[k];
      // The coordinate is updated in place, so a repeated axis continues from where the previous
      // shift left it: shifts {1, 1} on axis 0 move by 2. Oversized shifts reduce the same way, -7
      // on extent 4 taking coordinate 0 to 1.
      c[a] = ((c[a] + shifts[k]) % dims[a] + dims[a]) % dims[a];
    }
    out[FlatIndex(dims, c)] = values[i];
  }
  return out;
}

// Flat rolls, one and several axes, negative and oversized shifts, shifts that are multiples of
// the extent, repeated axes, and the folded batch of ranks beyond three.
TEST_F(RollKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> dims;
    std::vector<int32_t> shifts;
    std::vector<int32_t> axes;
  };
  const std::vector<Case> cases = {
      {T::kFloat, {5}, {2}, {}},
      {T::kHalf, {2, 3}, {-1}, {1}},
      {T::kInt64, {2, 3}, {1, 5}, {}},
      {T::kFloat, {3, 4}, {8, -7}, {0, 1}},
      {T::kInt32, {4}, {1, 1}, {0, 0}},
      {T::kBool, {2, 2, 2, 3}, {1, -2, 5}, {0, 2, 3}},
      {T::kInt8, {1, 2, 3, 4}, {1, 1}, {1, -1}},
      {T::kHalf, {2, 3, 2, 2, 3}, {1, 2, 1}, {0, 1, 4}},
      {T::kUInt8, {3, 5}, {0}, {0}},
      {T::kDouble, {}, {3}, {0}},
  };
  for (const Case& c : cases) {
    const size_t count = Numel(c.dims);
    const std::vector<double> values = MovementValues(c.type, count);
    Buffer x = UploadAs(c.type, values);
    // The extra element is a guard that shows a write past the end of the output.
    Buffer y = Scratch(c.type, count + 1);
    RollOption option;
    option.shifts_ = c.shifts;
    option.axes_ = c.axes;
    queue().Submit<Roll>(option, TensorOption(Shape(c.dims), c.type), x,
                         TensorOption(Shape(c.dims), c.type), y);
    // A rank 0 tensor has one element but no axis to index, so the reference treats it as shape
    // {1}, where any shift lands on coordinate 0 again.
    std::vector<double> expected =
        Rolled(c.dims.empty() ? std::vector<long>{1} : c.dims, values, c.shifts, c.axes);
    expected.push_back(ScratchValue(c.type));
    EXPECT_EQ(DownloadAs(c.type, y, count + 1), expected)
        << MakeMessage(c.type, " ", c.dims, " shifts ", c.shifts, " axes ", c.axes);
  }
}

TEST_F(RollKernelTest, ZeroElementsWriteNothing) {
  const DataType f = DataType::kFloat;
  Buffer y = Scratch(f, 1);
  RollOption option;
  option.shifts_ = {3};
  option.axes_ = {1};
  // The input buffer is default-constructed because there is nothing to read, and the one output
  // element has to stay as Scratch left it.
  queue().Submit<Roll>(option, TensorOption(Shape({0, 4}), f), Buffer(),
                       TensorOption(Shape({0, 4}), f), y);
  EXPECT_EQ(DownloadAs(f, y, 1), std::vector<double>{ScratchValue(f)});
}

TEST_F(RollKernelTest, RefusesWhatItCannotRoll) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 6);
  Buffer y = Scratch(f, 6);
  auto roll = [&](std::vector<int32_t> shifts, std::vector<int32_t> axes, std::vector<long> out,
                  DataType out_type) {
    RollOption option;
    option.shifts_ = shifts;
    option.axes_ = axes;
    queue().Submit<Roll>(option, TensorOption(Shape({2, 3}), f), x,
                         TensorOption(Shape(out), out_type), y);
  };
  ExpectThrowWith<std::runtime_error>([&] { roll({}, {}, {2, 3}, f); }, "Shifts is required!");
  ExpectThrowWith<std::runtime_error>([&] { roll({1, 2}, {0}, {2, 3}, f); },
                                      "Shifts and axes size must align!");
  ExpectThrowWith<std::out_of_range>([&] { roll({1}, {-3}, {2, 3}, f); },
                                     "index -3 out of range, the max dimension is 2");
  // Both shapes hold 6 elements and fit their buffers, so an equal element count is not enough;
  // the shapes themselves must agree.
  ExpectThrowWith<std::runtime_error>(
      [&] { roll({1}, {0}, {3, 2}, f); },
      "roll x of shape [2, 3] and type DataType::kFloat and y of shape [3, 2] and type "
      "DataType::kFloat differ!");
  ExpectThrowWith<std::runtime_error>(
      [&] { roll({1}, {0}, {2, 3}, DataType::kHalf); },
      "roll x of shape [2, 3] and type DataType::kFloat and y of shape [2, 3] and type "
      "DataType::kHalf differ!");
}

}  // namespace
}  // namespace mira::testing
