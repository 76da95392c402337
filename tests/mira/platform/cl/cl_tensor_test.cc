/*
 * Checks how ClTensor turns a shape, or a Tensor's own layout, into the 32-bit byte strides, steps
 * and first-element offset that kernels take. A step is the byte stride times the vector size
 * given for that dimension, and a reversed view lists its dimensions innermost first. Make builds
 * views from a shape over one fake buffer, while the tests that start from a Tensor bring their
 * own. Later tests change a finished view in place and check which fields follow.
 * ErrorOnInvalidTensor is tested last, on an option and a buffer without a ClTensor.
 */
#include "mira/platform/cl/cl_tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "mira/buffer.h"
#include "mira/fake_buffer.h"
#include "mira/tensor.h"
#include "mira/tensor_option.h"

namespace mira::cl {
namespace {

using mira::testing::ExpectThrowWith;
using mira::testing::MakeFakeBuffer;
using U32 = std::vector<uint32_t>;

// 2^32 is the first value that no longer fits a uint32_t.
constexpr int64_t k4G = int64_t{1} << 32;

// A buffer that claims a size without holding it, for layouts beyond 32-bit byte offsets.
class SizeOnlyBuffer : public IBufferImpl {
 public:
  explicit SizeOnlyBuffer(int64_t size) : size_(size) {}
  int64_t size() const override { return size_; }
  // The address of the size field serves as a non-null pointer with only eight bytes behind it, so
  // no element may be read or written through it.
  void* UnsafeGetPtr() const override { return const_cast<int64_t*>(&size_); }
  std::shared_ptr<IBufferImpl> View(int64_t size, int64_t, uint64_t) const override {
    return std::make_shared<SizeOnlyBuffer>(size);
  }

 private:
  int64_t size_;
};

class ClTensorTest : public ::testing::Test {
 protected:
  // Without strides the constructor computes a contiguous layout of 4-byte floats; with them it
  // takes the byte strides as given.
  ClTensor Make(const Shape& shape, const U32& vec, int64_t offset, bool reverse,
                std::optional<ArrayRef<long>> strides = std::nullopt) {
    return ClTensor(shape, DataType::kFloat, buffer_, vec, offset, reverse, strides);
  }

  // Some tests put offsets and strides near 2^32 on these 256 bytes: the constructor does not
  // compare the layout with the buffer's size.
  Buffer buffer_ = MakeFakeBuffer(256);
};

TEST_F(ClTensorTest, ContiguousLayoutInBothOrders) {
  // Innermost first the dims are 4, 3, 2, so the strides are 4, 4 * 4 = 16 and 16 * 3 = 48. The
  // single vector size 4 applies to the first of them only: step 4 * 4 = 16.
  ClTensor reversed = Make({2, 3, 4}, {4}, 0, true);
  EXPECT_EQ(reversed.mem, buffer_.UnsafeGetPtr());
  EXPECT_EQ(reversed.strides, (U32{4, 16, 48}));
  EXPECT_EQ(reversed.steps, (U32{16, 16, 48}));
  EXPECT_EQ(reversed.shape.dims(), (std::vector<long>{4, 3, 2}));
  EXPECT_EQ(reversed.first_element_offset, 0u);
  EXPECT_TRUE(reversed.reversed);

  ClTensor natural = Make({2, 3, 4}, {1}, 8, false);
  EXPECT_EQ(natural.strides, (U32{48, 16, 4}));
  EXPECT_EQ(natural.steps, (U32{48, 16, 4}));
  EXPECT_EQ(natural.shape.dims(), (std::vector<long>{2, 3, 4}));
  EXPECT_EQ(natural.first_element_offset, 8u);

  // Two-byte elements: strides 2 and 6 * 2 = 12, and vector size 2 makes the first step 4.
  ClTensor half(Shape{5, 6}, DataType::kHalf, buffer_, {2}, 0, true);
  EXPECT_EQ(half.strides, (U32{2, 12}));
  EXPECT_EQ(half.steps, (U32{4, 12}));
}

TEST_F(ClTensorTest, VectorSizesApplyOnlyWhereGiven) {
  EXPECT_EQ(Make({2, 3, 4}, {}, 0, true).steps, (U32{4, 16, 48}));
  EXPECT_EQ(Make({2, 3, 4}, {2, 3}, 0, true).steps, (U32{8, 48, 48}));
  // Strides are 4 and 16, so the steps are 4 * 4 and 16 * 2; the sizes 7 and 9 have no dimension
  // and are ignored.
  EXPECT_EQ(Make({3, 4}, {4, 2, 7, 9}, 0, true).steps, (U32{16, 32}));
}

TEST_F(ClTensorTest, GivenByteStridesKeepTheirCountAndOrder) {
  std::vector<long> strides = {96, 32, 8};
  // A contiguous layout would give 4, 16, 48. The wider strides survive, and reversal changes only
  // their order.
  EXPECT_EQ(Make({2, 3, 4}, {1}, 0, true, ArrayRef<long>(strides)).strides, (U32{8, 32, 96}));
  EXPECT_EQ(Make({2, 3, 4}, {1}, 0, false, ArrayRef<long>(strides)).strides, (U32{96, 32, 8}));
  // A broadcast operand reads one element again and again.
  std::vector<long> broadcast = {0, 4};
  EXPECT_EQ(Make({7, 2}, {2}, 0, true, ArrayRef<long>(broadcast)).steps, (U32{8, 0}));
  std::vector<long> none;
  // An empty stride list is still a given one, so a view without dimensions is accepted here,
  // unlike the call without strides in the next test.
  ClTensor scalar = Make({}, {}, 4, true, ArrayRef<long>(none));
  EXPECT_TRUE(scalar.strides.empty());
  EXPECT_TRUE(scalar.steps.empty());
}

TEST_F(ClTensorTest, ContiguousLayoutNeedsADimension) {
  ExpectThrowWith<std::runtime_error>([&] { Make(Shape(), {1}, 0, true); },
                                      "ClTensor needs at least one dimension for a contiguous "
                                      "layout");
}

// Kernels address bytes with uint arguments: whatever does not fit must be refused, not wrapped
// onto some other element of the buffer.
TEST_F(ClTensorTest, RefusesWhatDoesNotFitThirtyTwoBits) {
  std::vector<long> huge_stride = {k4G, 4};
  std::vector<long> negative = {-4};
  // 2^31 itself fits; only the step, doubled by vector size 2, reaches 2^32.
  std::vector<long> wide_step = {int64_t{1} << 31};
  // Messages print the shape in its original order although every case builds a reversed view. In
  // the contiguous case the outer stride is (2^30 + 1) * 4 = 4294967300.
  struct Case {
    const char* name;
    Shape shape;
    U32 vec;
    int64_t offset;
    std::optional<ArrayRef<long>> strides;
    std::string message;
  } cases[] = {
      {"offset",
       {4},
       {1},
       k4G,
       std::nullopt,
       "ClTensor first element offset 4294967296 does not fit the 32-bit kernel arguments, "
       "shape [4]"},
      {"negative offset",
       {4},
       {1},
       -4,
       std::nullopt,
       "ClTensor first element offset -4 does not fit the 32-bit kernel arguments, shape [4]"},
      {"given stride",
       {2, 2},
       {1},
       0,
       ArrayRef<long>(huge_stride),
       "ClTensor byte stride 4294967296 does not fit the 32-bit kernel arguments, shape [2, 2]"},
      {"negative stride",
       {3},
       {1},
       0,
       ArrayRef<long>(negative),
       "ClTensor byte stride -4 does not fit the 32-bit kernel arguments, shape [3]"},
      {"contiguous stride",
       {2, (int64_t{1} << 30) + 1},
       {1},
       0,
       std::nullopt,
       "ClTensor byte stride 4294967300 does not fit the 32-bit kernel arguments, "
       "shape [2, 1073741825]"},
      {"step",
       {1},
       {2},
       0,
       ArrayRef<long>(wide_step),
       "ClTensor step 4294967296 does not fit the 32-bit kernel arguments, shape [1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectThrowWith<std::runtime_error>([&] { Make(c.shape, c.vec, c.offset, true, c.strides); },
                                        c.message);
  }
}

TEST_F(ClTensorTest, AcceptsTheLargestThirtyTwoBitValues) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  std::vector<long> stride = {kMax};
  // Vector size 1 keeps the step equal to the stride; a larger one would push it past the limit.
  ClTensor far = Make({2}, {1}, 0, true, ArrayRef<long>(stride));
  EXPECT_EQ(far.strides, (U32{kMax}));
  EXPECT_EQ(far.steps, (U32{kMax}));
  EXPECT_EQ(Make({1}, {1}, kMax, true).first_element_offset, kMax);
}

TEST_F(ClTensorTest, FromTensorKeepsItsRealLayout) {
  Tensor base(TensorOption(Shape{4, 6}, DataType::kFloat), MakeFakeBuffer(4 * 6 * 4), 0);
  Tensor slice = base.Slice({1, 2}, {3, 5});
  ClTensor view(slice, 4, true);
  // The storage offset counts bytes: row 1, column 2 of six-column rows is element 8, byte 32.
  EXPECT_EQ(view.first_element_offset, static_cast<uint32_t>(slice.storage_offset()));
  EXPECT_EQ(view.first_element_offset, (1 * 6 + 2) * 4u);
  // Rows stay 24 bytes apart as in the base, not the 12 that three contiguous floats would take.
  EXPECT_EQ(view.strides, (U32{4, 24}));
  EXPECT_EQ(view.steps, (U32{16, 24}));
  EXPECT_EQ(view.shape.dims(), (std::vector<long>{3, 2}));
  // The pointer stays at the start of the storage; the slice's position is carried by the offset
  // alone.
  EXPECT_EQ(view.mem, base.storage().UnsafeGetPtr());

  ClTensor transposed(base.Transpose({1, 0}), 1, false);
  EXPECT_EQ(transposed.strides, (U32{4, 24}));
  EXPECT_EQ(transposed.shape.dims(), (std::vector<long>{6, 4}));
}

TEST_F(ClTensorTest, FromTensorRefusesUndefinedAndFarOffsets) {
  ExpectThrowWith<std::runtime_error>([] { ClTensor(Tensor(), 1, true); },
                                      "Cannot convert undefined tensor to cltensor.");
  Buffer big = MakeBuffer<SizeOnlyBuffer>(k4G + 64);
  // The four floats end at 2^32 + 32, within the claimed size, so the tensor itself is valid and
  // only its conversion is refused.
  Tensor far(TensorOption(Shape{4}, DataType::kFloat), big, k4G + 16);
  EXPECT_THROW(ClTensor(far, 1, true), std::runtime_error);
}

TEST_F(ClTensorTest, TransposePermutesTrailingStridesOnly) {
  ClTensor view = Make({2, 3, 4}, {1}, 0, false);
  // Negative axes count from the end, and two entries permute just the last two of three
  // dimensions. Strides and dims move while the steps keep their earlier order, so they no longer
  // pair up by index.
  view.Transpose_({-1, -2});
  EXPECT_EQ(view.strides, (U32{48, 4, 16}));
  EXPECT_EQ(view.steps, (U32{48, 16, 4}));
  EXPECT_EQ(view.shape.dims(), (std::vector<long>{2, 4, 3}));

  ExpectThrowWith<std::runtime_error>([&] { view.Transpose_({0, 1, 2, 3}); },
                                      "Invalid transpose order [0, 1, 2, 3] with max dim 3");
  EXPECT_THROW(view.Transpose_({0, 5}), std::out_of_range);
  // Neither refused call may leave a partial permutation behind, even though axis 0 in the second
  // was valid.
  EXPECT_EQ(view.strides, (U32{48, 4, 16}));
  EXPECT_EQ(view.shape.dims(), (std::vector<long>{2, 4, 3}));
}

TEST_F(ClTensorTest, BroadcastDimsZeroStrides) {
  ClTensor by_axes = Make({2, 3}, {4}, 0, true);
  // Axes index the stored order, so 0 is the innermost dimension here. This overload zeroes the
  // stride and leaves the step at 16.
  by_axes.SetBroadcastDims(std::vector<int>{0});
  EXPECT_EQ(by_axes.strides, (U32{0, 12}));
  EXPECT_EQ(by_axes.steps, (U32{16, 12}));
  EXPECT_THROW(by_axes.SetBroadcastDims(std::vector<int>{2}), std::out_of_range);

  ClTensor row = Make({1, 5}, {1}, 0, false);
  // Size 1 against 4 marks dimension 0 as broadcast. Given another view, the call clears the step
  // as well as the stride.
  row.SetBroadcastDims(Make({4, 5}, {1}, 0, false));
  EXPECT_EQ(row.strides, (U32{0, 4}));
  EXPECT_EQ(row.steps, (U32{0, 4}));

  ClTensor vec = Make({5}, {1}, 0, false);
  EXPECT_THROW(vec.SetBroadcastDims(Make({5, 4}, {1}, 0, false)), std::out_of_range);
}

TEST(ErrorOnInvalidTensorTest, RefusesUnusableOperands) {
  Buffer buffer16 = MakeFakeBuffer(16);
  // The case with both an empty option and an empty buffer fixes the order of checks: the option
  // is reported first.
  struct Case {
    const char* name;
    TensorOption option;
    Buffer buffer;
    std::string message;
  } cases[] = {
      {"unknown type", TensorOption(Shape{4}, DataType::kUnknown), buffer16,
       "Tensor x option is empty!"},
      {"zero-sized dim", TensorOption(Shape{4, 0}, DataType::kFloat), buffer16,
       "Tensor x option is empty!"},
      {"no dims", TensorOption(Shape(), DataType::kFloat), buffer16, "Tensor x option is empty!"},
      {"empty option first", TensorOption(), Buffer(), "Tensor x option is empty!"},
      {"empty buffer", TensorOption(Shape{4}, DataType::kFloat), Buffer(),
       "Tensor x buffer is empty!"},
      {"small buffer", TensorOption(Shape{2, 3}, DataType::kFloat), buffer16,
       "Tensor x tensor size greater than buffer size: 24 vs 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectThrowWith<std::runtime_error>(
        [&] { ErrorOnInvalidTensor<false>(c.option, c.buffer, "x"); }, c.message);
  }
  // 2 * 2 floats take exactly 16 bytes, so a buffer that is just full is accepted.
  EXPECT_NO_THROW(
      ErrorOnInvalidTensor<false>(TensorOption(Shape{2, 2}, DataType::kFloat), buffer16, "x"));
}

}  // namespace
}  // namespace mira::cl
