/*
 * Tests the conversion of ATen tensors to mira descriptions and buffers, then how MiraExecutor
 * prepares operands for the body it runs. The executor tests pass a lambda that records what it
 * receives in captured locals, and mostly assert on these once Submit has returned. Device
 * operands usually come from Arange, so their values and byte sizes are known, and ErrorOf turns
 * an expected exception into text to compare.
 */
#include "aten/mira_executor.h"

#include <ATen/detail/PrivateUse1HooksInterface.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/equal.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mira/mira_functions.h"

// What only C++ reaches of the executor: its conversions, the temporaries of view operands and
// the handling of empty operands. Python covers the scalar read and the copies built on it.
namespace at_mira {
namespace {

const c10::Device kDevice(c10::DeviceType::PrivateUse1, 0);

// Returns the message of whatever f throws, or an empty string if it throws nothing, so a missing
// exception fails the comparison. c10::Error derives from std::exception and must be caught first;
// its text without the backtrace can be compared exactly.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Values 0..n-1 are made on the host and then copied over. Each element takes 4 bytes, which the
// buffer sizes expected below rest on.
at::Tensor Arange(int64_t n) { return at::arange(n, at::kFloat).to(kDevice); }

using Body = MiraExecutor::SubmitFunc;

TEST(MiraConversion, DescriptionsAreContiguousAndZeroDimIsOneElement) {
  mira::TensorOption scalar = AOptionToMira(at::empty({}, at::kInt), false);
  EXPECT_EQ(scalar.shape_.dims(), std::vector<long>({1}));
  EXPECT_EQ(scalar.data_type_, mira::DataType::kInt32);
  // The transposed host tensor has strides {1, 2}, yet the description carries {3, 1}, the
  // contiguous strides for dimensions [2, 3].
  mira::TensorOption view = AOptionToMira(at::empty({3, 2}).t(), true);
  EXPECT_EQ(view.shape_.dims(), std::vector<long>({2, 3}));
  EXPECT_EQ(view.shape_.strides(), std::vector<long>({3, 1}));
  // An undefined tensor converts without an error, to no dimensions and an unknown type.
  mira::TensorOption absent = AOptionToMira(at::Tensor(), false);
  EXPECT_EQ(absent.ndim(), 0u);
  EXPECT_EQ(absent.data_type_, mira::DataType::kUnknown);
}

// Quantized types map to the plain integer type that stores them.
TEST(MiraConversion, TypeTable) {
  const std::vector<std::pair<c10::ScalarType, mira::DataType>> table = {
      {at::kByte, mira::DataType::kUInt8},     {at::kChar, mira::DataType::kInt8},
      {at::kShort, mira::DataType::kInt16},    {at::kInt, mira::DataType::kInt32},
      {at::kLong, mira::DataType::kInt64},     {at::kHalf, mira::DataType::kHalf},
      {at::kFloat, mira::DataType::kFloat},    {at::kDouble, mira::DataType::kDouble},
      {at::kBool, mira::DataType::kBool},      {at::kQInt8, mira::DataType::kInt8},
      {at::kQUInt8, mira::DataType::kUInt8},   {at::kQInt32, mira::DataType::kInt32},
      {at::kBFloat16, mira::DataType::kBFloat}};
  for (const auto& [framework, device] : table) EXPECT_EQ(AType2Mira(framework), device);
  EXPECT_EQ(ErrorOf([] { AType2Mira(at::kComplexFloat); }),
            "Mira doesn't support scalar type ComplexFloat");
  // Refused even though mira::DataType has a kFloat8_e4m3fn of its own.
  EXPECT_EQ(ErrorOf([] { AType2Mira(c10::ScalarType::Float8_e4m3fn); }),
            "Mira doesn't support scalar type Float8_e4m3fn");
}

TEST(MiraConversion, RefusesHostTensorsAndWideStrides) {
  mira::Session session = c10::mira::current_session();
  EXPECT_EQ(ErrorOf([&] { ATensorToMira(session, at::empty({2}), true); }),
            "Convert a non mira device tensor to mira_tensor, got device cpu");
  // One element, so the view is in bounds, but its outer stride needs 33 bits.
  at::Tensor wide = at::empty({2}).as_strided({1, 1}, {int64_t{1} << 32, 1});
  EXPECT_NE(ErrorOf([&] { GetStorageStride<int32_t>(wide); }).find("does not fit"),
            std::string::npos);
  // Here the tensor's real strides are kept, unlike in the contiguous description AOptionToMira
  // builds for the same kind of view.
  EXPECT_EQ(GetStorageStride<int32_t>(at::empty({3, 2}).t()), std::vector<int32_t>({1, 2}));
}

TEST(MiraConversion, EmptyStorageGivesAnEmptyBuffer) {
  mira::Session session = c10::mira::current_session();
  EXPECT_TRUE(ABufferToMira(session, at::empty({2, 0}, kDevice)).IsEmpty());
  EXPECT_TRUE(ABufferToMira(session, at::Tensor()).IsEmpty());
  // A buffer covers the whole storage, whatever the tensor's offset.
  at::Tensor t = Arange(6);
  // The slice has 3 elements, but the storage has 6 of 4 bytes each, hence 24.
  EXPECT_EQ(ABufferToMira(session, t.narrow(0, 2, 3)).size(), 24);
}

TEST(MiraExecutor, OutputViewGetsATemporaryWithItsValuesAndTheResultBack) {
  at::Tensor base = Arange(6).view({2, 3});
  at::Tensor view = base.t();  // [3, 2], not CL-contiguous
  // Filled with a value that the tensor does not contain, so a copy that never happened would
  // show.
  std::vector<float> seen(6, -1.0f);
  Body body = [&seen](const mira::Queue& queue, const std::vector<MiraExecutorParam>&,
                      std::vector<MiraExecutorParam>& outputs) {
    queue.CopyDeviceToHost(seen.data(), outputs[0].buffer(), 24);
    std::vector<float> result = {10, 11, 12, 13, 14, 15};
    queue.CopyHostToDevice(outputs[0].buffer(), result.data(), 24);
    // result is local to the body, so the queue is drained before it goes out of scope.
    queue.Wait();
  };
  MiraExecutor(body).AddOutput(view).Submit();
  // The base rows are 0 1 2 and 3 4 5; read in the transposed order they give 0 3, 1 4, 2 5.
  EXPECT_EQ(seen, std::vector<float>({0, 3, 1, 4, 2, 5}));
  at::Tensor expected = at::arange(10, 16, at::kFloat).view({3, 2});
  EXPECT_TRUE(at::equal(view.cpu(), expected));
  // The values written to the temporary must also reach the storage that view shares with base.
  EXPECT_TRUE(at::equal(base.cpu(), expected.t()));
}

TEST(MiraExecutor, InputViewsArePassedAsTheyAreWhenAllowed) {
  at::Tensor slice = Arange(6).narrow(0, 3, 3);
  int64_t bytes = 0;
  Body body = [&bytes](const mira::Queue&, const std::vector<MiraExecutorParam>& inputs,
                       std::vector<MiraExecutorParam>&) { bytes = inputs[0].buffer().size(); };
  // The slice starts 3 elements into this buffer, so a body that accepts views has to apply the
  // offset itself.
  MiraExecutor(body, /*allow_input_view=*/true).AddInput(slice).Submit();
  EXPECT_EQ(bytes, 24);  // the whole storage
  MiraExecutor(body).AddInput(slice).Submit();
  EXPECT_EQ(bytes, 12);  // a contiguous temporary of the three elements
}

TEST(MiraExecutor, NothingRunsWhenEveryOutputIsEmpty) {
  at::Tensor empty = at::empty({0, 4}, kDevice);
  bool ran = false;
  Body body = [&ran](const mira::Queue&, const std::vector<MiraExecutorParam>&,
                     std::vector<MiraExecutorParam>&) { ran = true; };
  MiraExecutor(body).AddInput(Arange(4)).AddOutput(empty).Submit();
  EXPECT_FALSE(ran);
  at::Tensor full = Arange(2);
  // One output with elements is enough for the body to run, even when an input is empty.
  MiraExecutor(body).AddInput(empty).AddOutputs(empty, full).Submit();
  EXPECT_TRUE(ran);
}

TEST(MiraExecutor, OperandsPastTheirStorageAreRefusedBeforeTheBodyRuns) {
  at::Tensor base = Arange(8);
  // The view covers elements 4..7 and needs (4 + 4) * 4 = 32 bytes, while the shrunken storage
  // below holds 7 * 4 = 28.
  at::Tensor view = base.narrow(0, 4, 4);
  // The storage loses its last element under the view.
  at::detail::getPrivateUse1Hooks().resizePrivateUse1Bytes(base.storage(), 7 * sizeof(float));
  at::Tensor other = Arange(4);
  bool ran = false;
  Body body = [&ran](const mira::Queue&, const std::vector<MiraExecutorParam>&,
                     std::vector<MiraExecutorParam>&) { ran = true; };
  // Covers inputs and outputs, each with and without views being passed through, and a bad tensor
  // that follows a good one in a list.
  const std::vector<std::function<void()>> cases = {
      [&] { MiraExecutor(body).AddInput(view).AddOutput(other).Submit(); },
      [&] { MiraExecutor(body, /*allow_input_view=*/true).AddInput(view).Submit(); },
      [&] { MiraExecutor(body).AddInput(other).AddOutput(view).Submit(); },
      [&] { MiraExecutor(body, false, /*allow_output_view=*/true).AddOutput(view).Submit(); },
      [&] { MiraExecutor(body).AddInput(std::vector<at::Tensor>{other, view}).Submit(); },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(ErrorOf(cases[i]).find(
                  "requiring a storage size of 32 is out of bounds for storage of size 28"),
              std::string::npos);
  }
  // Nothing resets the flag, so this one check covers all the cases above.
  EXPECT_FALSE(ran);
  // Elements 3..6 are all still there.
  MiraExecutor(body).AddInput(base.narrow(0, 3, 4)).Submit();
  // That slice ends at (3 + 4) * 4 = 28 bytes, exactly the storage size, so the limit itself is
  // allowed.
  EXPECT_TRUE(ran);
}

TEST(MiraExecutor, ReshapedInputMustKeepItsElementCount) {
  at::Tensor t = Arange(6);
  Body body = [](const mira::Queue&, const std::vector<MiraExecutorParam>& inputs,
                 std::vector<MiraExecutorParam>&) {
    EXPECT_EQ(inputs[0].option().shape_.dims(), std::vector<long>({2, 3}));
  };
  MiraExecutor(body).AddInput(t, {2, 3}).Submit();
  // Six elements cannot fill {4, 2}. The error comes from AddInput itself, without a Submit.
  EXPECT_NE(ErrorOf([&] { MiraExecutor(body).AddInput(t, {4, 2}); }).find("Cannot reshape: "),
            std::string::npos);
}

TEST(MiraExecutor, ListOperandsKeepTheirOrder) {
  // The last entry is a transposed view, so the list also mixes in an operand that is not
  // contiguous.
  std::vector<at::Tensor> list = {Arange(2), Arange(3), Arange(4).view({2, 2}).t()};
  std::vector<int64_t> sizes;
  Body body = [&sizes](const mira::Queue&, const std::vector<MiraExecutorParam>& inputs,
                       std::vector<MiraExecutorParam>&) {
    // The single tensor is parameter 0 and the whole list is parameter 1. Its buffers hold 2, 3
    // and 4 floats, so 8, 12 and 16 bytes show the order.
    for (const mira::Buffer& b : inputs[1].buffers()) sizes.push_back(b.size());
    EXPECT_EQ(std::get<0>(inputs[1].items_vec()).size(), 3u);
  };
  MiraExecutor(body).AddInputs(Arange(1), list).Submit();
  EXPECT_EQ(sizes, std::vector<int64_t>({8, 12, 16}));
}

}  // namespace
}  // namespace at_mira
