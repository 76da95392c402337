/*
 * Exercises tensors as views: a shape with strides, counted in elements, laid over a shared buffer
 * at an offset counted in bytes. Two helpers build tensors over fake buffers, and the tests derive
 * further views by transposing, broadcasting, slicing, splitting and reshaping. They compare the
 * resulting dims, strides and offset, then check that a view reaching outside its buffer is
 * refused with an exception.
 */
#include "mira/tensor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/expect_throw.h"
#include "mira/fake_buffer.h"

namespace mira {
namespace {

using testing::ExpectThrowWith;
using testing::MakeFakeBuffer;
using V = std::vector<long>;

// The buffer holds exactly the bytes the shape needs, so a derived view that reaches one element
// further is already out of bounds.
Tensor Contiguous(const V& sizes, DataType type = DataType::kFloat) {
  TensorOption opt(Shape(sizes), type);
  return Tensor(opt, MakeFakeBuffer(opt.bytes()), 0);
}

// Storage size is given separately from the shape, so a test can pair strides with a buffer that
// is too small for them.
Tensor Strided(const V& sizes, const V& strides, int64_t storage_bytes) {
  return Tensor(TensorOption(Shape(sizes, IntArrayRef(strides)), DataType::kFloat),
                MakeFakeBuffer(storage_bytes), 0);
}

TEST(Tensor, ContiguityAndDefined) {
  EXPECT_TRUE(Strided({2, 3}, {3, 1}, 24).is_contiguous());
  EXPECT_FALSE(Strided({2, 3}, {1, 2}, 24).is_contiguous());
  // A dimension of size 1 is never stepped along, so its stride of 100 does not break contiguity.
  EXPECT_TRUE(Strided({2, 1, 3}, {3, 100, 1}, 24).is_contiguous());
  // With no elements the strides address nothing, so they affect neither contiguity nor the bounds
  // check against 4 bytes.
  EXPECT_TRUE(Strided({2, 0, 3}, {7, 9, 5}, 4).is_contiguous());
  EXPECT_TRUE(Contiguous({}).is_contiguous());

  // A tensor counts as defined only with at least one element, a known data type and a real
  // buffer; the cases below remove one of these at a time.
  EXPECT_FALSE(Tensor().defined());
  EXPECT_TRUE(Contiguous({2, 3}).defined());
  EXPECT_FALSE(Contiguous({2, 0}).defined());
  EXPECT_FALSE(Tensor(TensorOption(Shape({2}), DataType::kUnknown), MakeFakeBuffer(8), 0).defined());
  EXPECT_FALSE(Tensor(TensorOption(Shape({2}), DataType::kFloat), Buffer(), 0).defined());
  EXPECT_EQ(Contiguous({2, 3}).size(-1), 3);
  EXPECT_THROW(Contiguous({2, 3}).size(2), std::out_of_range);
}

TEST(Tensor, TransposeAndBroadcast) {
  Tensor t = Contiguous({2, 3, 4});
  Tensor same = t;  // copies share the implementation
  // New dimension i takes old dimension order[i]. The strides {12, 4, 1} therefore become {1, 12,
  // 4}, and the change shows through the other copy too.
  t.Transpose_({2, 0, 1});
  EXPECT_EQ(same.option().shape_.dims(), V({4, 2, 3}));
  EXPECT_EQ(same.option().shape_.strides(), V({1, 12, 4}));
  EXPECT_FALSE(same.is_contiguous());
  ExpectThrowWith<std::runtime_error>([&] { t.Transpose_({1, 0}); }, "Invalid order ");

  Tensor b = Contiguous({2, 3});
  Tensor bt = b.BroadcastTo({4, 2, 3});
  EXPECT_EQ(bt.option().shape_.dims(), V({4, 2, 3}));
  EXPECT_EQ(bt.option().shape_.strides(), V({0, 3, 1}));
  EXPECT_EQ(b.option().shape_.dims(), V({2, 3}));  // the operand is unchanged
  // A target of lower rank is matched against the trailing dimensions, and the extra leading 2 is
  // kept.
  EXPECT_EQ(b.BroadcastTo({3}).option().shape_.dims(), V({2, 3}));
  ExpectThrowWith<std::runtime_error>([&] { b.BroadcastTo({4}); }, "Cannot broadcast [2, 3] to [4]");
  // A broadcast view of a transposed tensor keeps the transposed strides.
  Tensor tt = Contiguous({3, 2}).Transpose({1, 0});
  EXPECT_EQ(tt.BroadcastTo({5, 2, 3}).option().shape_.strides(), V({0, 1, 2}));
}

TEST(Tensor, AsStridedAndSlice) {
  Tensor t = Contiguous({2, 4});  // 32 bytes
  // An offset equal to the storage size is already refused, as no element could start there.
  ExpectThrowWith<std::runtime_error>([&] { t.AsStrided({2, 4}, {4, 1}, 32); },
                                      "Cannot set the offset 32 over the storage size 32");
  // The rank mismatch is reported although offset 99 is also out of range, so the ranks are
  // checked first.
  ExpectThrowWith<std::runtime_error>([&] { t.AsStrided({2, 3}, {1}, 99); },
                                      "AsStrided size of sizes and strides mismatch 2 vs 1");
  // Ends are exclusive, so the sizes are 2 - 0 and 3 - 1. The offset is 1 element * stride 1 * 4
  // bytes = 4.
  Tensor s = t.Slice({0, 1}, {2, 3});
  EXPECT_EQ(s.option().shape_.dims(), V({2, 2}));
  EXPECT_EQ(s.option().shape_.strides(), V({4, 1}));
  EXPECT_EQ(s.storage_offset(), 4);
  V steps = {1, 2};
  // Step 2 over the range 1 to 3 visits only index 1, giving size 1, and it multiplies the stride
  // from 1 to 2.
  Tensor stepped = t.Slice({0, 1}, {2, 3}, IntArrayRef(steps));
  EXPECT_EQ(stepped.option().shape_.dims(), V({2, 1}));
  EXPECT_EQ(stepped.option().shape_.strides(), V({4, 2}));
  // Starts and ends agree with each other here, so the error comes from the later AsStrided step,
  // which sees 1 size against 2 strides.
  ExpectThrowWith<std::runtime_error>([&] { t.Slice({0}, {2}); },
                                      "AsStrided size of sizes and strides mismatch 1 vs 2");
  ExpectThrowWith<std::runtime_error>([&] { t.Slice({0}, {2, 3}); },
                                      "Slice tensor fail, starts and ends size mismatch, 1 vs 2");
  V zero = {1, 0};
  EXPECT_THROW(t.Slice({0, 0}, {2, 4}, IntArrayRef(zero)), std::runtime_error);
  V negative = {1, -1};
  EXPECT_THROW(t.Slice({0, 0}, {2, 4}, IntArrayRef(negative)), std::runtime_error);
  EXPECT_THROW(t.Slice({0, 0}, {2, 5}), std::runtime_error);  // end past the dimension
}

TEST(Tensor, ViewsThatReachPastTheirStorageAreRefused) {
  // The last element of a {2, 4} view with strides {4, 1} is number 7. From byte offset 4 it would
  // end at 4 + 32 = 36, past the 32 bytes.
  Tensor t = Contiguous({2, 4});  // 32 bytes
  // Each of these starts inside the storage but would let a kernel read past its end.
  EXPECT_THROW(t.AsStrided({2, 4}, {4, 1}, 4), std::runtime_error);
  EXPECT_THROW(t.AsStrided({3, 4}, {4, 1}, 0), std::runtime_error);
  // Row 1 would start 4 elements before the buffer.
  EXPECT_THROW(t.AsStrided({2, 4}, {-4, 1}, 0), std::runtime_error);
  EXPECT_THROW(Strided({2, 4}, {4, 1}, 16), std::runtime_error);
  // Reshaping a broadcast view would turn its stride-0 dimension into real memory.
  Tensor bt = Contiguous({3}).BroadcastTo({4, 3});
  // The view shows 12 elements, but its storage holds only 3.
  EXPECT_THROW(bt.Reshape({12}), std::runtime_error);
  // A failed in-place view leaves the tensor unchanged.
  EXPECT_THROW(t.AsStrided_({2, 4}, {4, 1}, 4), std::runtime_error);
  EXPECT_EQ(t.storage_offset(), 0);
  EXPECT_EQ(t.option().shape_.dims(), V({2, 4}));
  // Views that fit, including negative strides that stay inside, are accepted.
  EXPECT_NO_THROW(t.AsStrided({2, 4}, {-4, 1}, 16));
  // The strides would run past the end from byte 28, but an empty view reads nothing.
  EXPECT_NO_THROW(t.AsStrided({0, 4}, {4, 1}, 28));
}

TEST(Tensor, Split) {
  Tensor t = Contiguous({10, 3});
  // A single size is repeated along the dimension and the last piece takes the rest: 10 = 4 + 4 +
  // 2. Each piece starts 4 rows * 3 elements * 4 bytes = 48 bytes after the one before.
  std::vector<Tensor> pieces = t.Split({4}, 0);
  ASSERT_EQ(pieces.size(), 3u);
  const V want[] = {{4, 3}, {4, 3}, {2, 3}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i].option().shape_.dims(), want[i]);
    EXPECT_EQ(pieces[i].option().shape_.strides(), V({3, 1}));
    EXPECT_EQ(pieces[i].storage_offset(), 48 * i);
  }
  // Several sizes must add up to the dimension exactly, and 3 + 3 is not 10.
  ExpectThrowWith<std::runtime_error>([&] { t.Split({3, 3}, 0); },
                                      "Cannot split dim 0 size 10 to [3, 3]");
  EXPECT_EQ(t.Split({6, 4}, -2).size(), 2u);
  EXPECT_THROW(t.Split({0}, 0), std::runtime_error);
  // The sizes do sum to 10, so the negative size itself has to be rejected.
  EXPECT_THROW(t.Split({-2, 12}, 0), std::runtime_error);
  EXPECT_THROW(t.Split({4}, 2), std::out_of_range);
}

TEST(Tensor, ReshapeKeepsStorageAndOffset) {
  Tensor t = Contiguous({2, 3});
  // The -1 is worked out from the element count, 2 * 3 = 6.
  Tensor r = t.Reshape({-1});
  EXPECT_EQ(r.option().shape_.dims(), V({6}));
  EXPECT_EQ(r.option().shape_.strides(), V({1}));
  EXPECT_EQ(r.storage(), t.storage());
  EXPECT_EQ(t.option().shape_.dims(), V({2, 3}));
}

}  // namespace
}  // namespace mira
