/*
 * Checks the Where kernel, which picks each output element from x or y by a condition, with all
 * three broadcast to the output shape. Run uploads the operands, submits the kernel and downloads
 * the output. The first test recomputes the selection on the host through BroadcastIndex, the
 * second uses literal results to show how the condition is tested for non-zero, and the last calls
 * Where::Create directly to see operands refused.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"

namespace mira::testing {
namespace {

// Values pass through CastTo so that the host copy holds what the element type can represent. A
// start of 100 and a step of 2 give 100, 102, 104 and so on.
std::vector<double> Sequence(DataType type, const std::vector<long>& dims, double start,
                             double step) {
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) values[i] = CastTo(type, start + step * i);
  return values;
}

class WhereKernelTest : public KernelTest {
 protected:
  // The output's type and shape come from the caller, not from x and y, so a case can ask for a
  // conversion or a broadcast.
  std::vector<double> Run(const HostTensor& condition, const HostTensor& x, const HostTensor& y,
                          DataType out_type, const std::vector<long>& out_dims) {
    Buffer out = Scratch(out_type, Numel(out_dims));
    queue().Submit<Where>(condition.option(), Upload(condition), x.option(), Upload(x), y.option(),
                          Upload(y), TensorOption(Shape(out_dims), out_type), out);
    return DownloadAs(out_type, out, Numel(out_dims));
  }
};

TEST_F(WhereKernelTest, SelectsOverTypesAndLayouts) {
  struct Case {
    HostTensor condition;
    DataType values;
    std::vector<long> x_dims;
    std::vector<long> y_dims;
    // Differs from the type of the values in the int32 case, whose result is written as float.
    DataType out_type;
    std::vector<long> out_dims;
  };
  const DataType b8 = DataType::kBool;
  const std::vector<long> d10 = {10};
  const std::vector<long> d48 = {4, 8};
  const std::vector<long> d5 = {2, 1, 3, 2, 5};
  // Conditions broadcast along rows, columns and up to five dimensions, and the int32 one shows
  // that 3, -1 and 7 count as true just as 1 does.
  const std::vector<Case> cases = {
      {{b8, d10, {1, 0, 0, 1, 1, 0, 1, 0, 0, 1}},
       DataType::kFloat,
       d10,
       d10,
       DataType::kFloat,
       d10},
      {{b8, {4, 1}, {1, 0, 0, 1}}, DataType::kFloat, d48, d48, DataType::kFloat, d48},
      {{DataType::kInt32, {8}, {0, 3, 0, -1, 7, 0, 0, 2}},
       DataType::kInt32,
       d48,
       {1},
       DataType::kFloat,
       d48},
      {{b8, {3}, {0, 1, 1}}, DataType::kHalf, {5, 3}, {5, 1}, DataType::kHalf, {5, 3}},
      {{b8, {2, 1}, {1, 0}}, DataType::kDouble, {2, 3}, {3}, DataType::kDouble, {2, 3}},
      {{b8, {7}, {1, 1, 0, 0, 1, 0, 1}}, DataType::kUInt8, {7}, {7}, DataType::kUInt8, {7}},
      {{b8, {5}, {1, 0, 1, 1, 0}}, DataType::kFloat, d5, {2, 1, 1, 1, 1}, DataType::kFloat, d5},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "case " << c);
    const Case& k = cases[c];
    // The largest x is 60, from the 60 elements of d5, and y starts at 100. The ranges never meet,
    // so a value taken from the wrong operand cannot match by chance.
    HostTensor x{k.values, k.x_dims, Sequence(k.values, k.x_dims, 1, 1)};
    HostTensor y{k.values, k.y_dims, Sequence(k.values, k.y_dims, 100, 2)};
    std::vector<double> out = Run(k.condition, x, y, k.out_type, k.out_dims);
    for (size_t i = 0; i < out.size(); ++i) {
      // Maps the flat output index back to each operand. For condition {4, 1} and output {4, 8},
      // element 13 lies in row 1, whose condition is 0, so y[13], which is 126, is expected.
      bool take_x = k.condition.values[BroadcastIndex(k.out_dims, k.condition.dims, i)] != 0;
      double expected = take_x ? x.values[BroadcastIndex(k.out_dims, x.dims, i)]
                               : y.values[BroadcastIndex(k.out_dims, y.dims, i)];
      // The assertion ends the whole test at the first mismatch, so later cases do not run.
      ASSERT_EQ(out[i], CastTo(k.out_type, expected)) << "element " << i;
    }
  }
}

// The condition is tested in its own type: a 64-bit 256 with 8-bit values, and 0.5, are non-zero.
TEST_F(WhereKernelTest, TestsTheConditionInItsOwnWidth) {
  struct Case {
    HostTensor condition;
    DataType values;
  };
  const std::vector<long> dims = {6};
  // Narrowing the condition to the values' type would lose these: the low 8 bits of 256, 512,
  // 65536 and -256 are all zero, as are the low 32 bits of 4294967296, and 0.5 or 1e-30 truncates
  // to 0 as an integer.
  const std::vector<Case> cases = {
      {{DataType::kInt64, dims, {256, 0, 65536, 4294967296.0, -256, 1}}, DataType::kInt8},
      {{DataType::kInt32, dims, {256, 0, 65536, 512, -256, 1}}, DataType::kUInt8},
      {{DataType::kFloat, dims, {0.5, 0, -0.25, 1e-30, 3, 1}}, DataType::kInt16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.condition.type << " condition, " << c.values);
    HostTensor x{c.values, dims, {1, 2, 3, 4, 5, 6}};
    HostTensor y{c.values, dims, {10, 20, 30, 40, 50, 60}};
    // Only the second condition of each row is zero, so 20 is the one element that comes from y.
    EXPECT_EQ(Run(c.condition, x, y, c.values, dims), (std::vector<double>{1, 20, 3, 4, 5, 6}));
  }
}

TEST_F(WhereKernelTest, RefusesMixedValueTypesBooleanValuesAndEmptyOperands) {
  HostTensor condition{DataType::kBool, {2}, {1, 0}};
  HostTensor f32{DataType::kFloat, {2}, {1, 2}};
  HostTensor f16{DataType::kHalf, {2}, {1, 2}};
  HostTensor b8{DataType::kBool, {2}, {1, 0}};
  Buffer out = Scratch(DataType::kFloat, 2);
  // The output is a two-element float for each call, so the refusals differ only through the
  // operands passed in.
  auto create = [&](const HostTensor& c, const HostTensor& x, const HostTensor& y) {
    Where::Create(queue().impl(), c.option(), Upload(c), x.option(), Upload(x), y.option(),
                  Upload(y), f32.option(), out);
  };
  ExpectThrowWith<std::runtime_error>([&] { create(condition, f32, f16); },
                                      "where x1 and x2 tensor data type must be the same!");
  // Both operands have the same type here, so the refusal concerns bool as a value type rather
  // than a mismatch.
  ExpectThrowWith<std::invalid_argument>([&] { create(condition, b8, b8); },
                                         "Unsupport data_type: 14");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // Emptiness is stated by the option's shape {0} alone; the buffer passed with it still
        // comes from the two-element condition.
        Where::Create(queue().impl(), TensorOption(Shape({0}), DataType::kBool), Upload(condition),
                      f32.option(), Upload(f32), f32.option(), Upload(f32), f32.option(), out);
      },
      "Tensor where/x0 option is empty!");
}

}  // namespace
}  // namespace mira::testing
