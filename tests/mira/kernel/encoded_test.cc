// Host side of the encoded tensor-core operations: zero-point folding, the tile planner and the
// matrix multiply's coefficient encoding through the OpenCL session's encoder.

#include "mira/kernel/tensorcore/encoded.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/expect_throw.h"
#include "gtest/gtest.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"

namespace mira {
namespace {

using testing::ExpectThrowWith;

// With zero point z, an expected entry is bias - z * (bias + sum of the row's weights - number of
// weights in the row). Row 0 gives 10 - 5 * (10 + 6 - 3) = -55, and row 1 gives 20 - 5 * (20 - 3 -
// 3) = -50.
TEST(EncodedConv2DTest, InputZeroPointFoldsIntoTheBias) {
  const std::vector<int8_t> weights = {1, 2, 3, -1, -1, -1};
  const std::vector<int32_t> bias = {10, 20};
  std::vector<int32_t> new_bias = bias;
  EncodedConv2D::FuseInputZpToBias(5, weights.data(), Shape({2, 3}), bias.data(), new_bias.data());
  EXPECT_EQ(new_bias, (std::vector<int32_t>{-55, -50}));

  // In place, and modulo 2^32: the sum of the weights counts as int8 values.
  std::vector<int8_t> big(4, -128);
  // The bias starts at the top of the int32 range so that the result has to wrap. With s =
  // INT32_MAX - 516, the value INT32_MAX - 3 * s is 1550 - 2^32, which the uint32_t cast reduces
  // to 1550. The expectation is computed in int64_t to keep signed overflow out of the test
  // itself.
  std::vector<int32_t> in_place = {INT32_MAX};
  EncodedConv2D::FuseInputZpToBias(3, big.data(), Shape({1, 2, 2}), in_place.data(),
                                   in_place.data());
  const int64_t s = int64_t{INT32_MAX} - 4 - 512;
  EXPECT_EQ(in_place[0], static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX - 3 * s)));

  // A zero point of 0 leaves the output buffer alone and does not even copy the bias into it: 7
  // and 8 stay, not 10 and 20. A caller that wants the plain bias in that case must fill the
  // buffer beforehand, as new_bias is filled above.
  std::vector<int32_t> untouched = {7, 8};
  EncodedConv2D::FuseInputZpToBias(0, weights.data(), Shape({2, 3}), bias.data(), untouched.data());
  EXPECT_EQ(untouched, (std::vector<int32_t>{7, 8}));
  // No output channels: nothing is read, whatever the pointers hold.
  EncodedConv2D::FuseInputZpToBias(5, weights.data(), Shape({0, 3}), bias.data(), untouched.data());
  EXPECT_EQ(untouched, (std::vector<int32_t>{7, 8}));
}

// One more pointer becomes valid in each step, so the expected message names the first null in the
// order weights, bias, new_bias. The zero point is 1 because 0 leaves nothing to fold.
TEST(EncodedConv2DTest, NullPointersAreReportedInOrder) {
  const int8_t w = 0;
  int32_t b = 0;
  ExpectThrowWith<std::invalid_argument>(
      [&] { EncodedConv2D::FuseInputZpToBias(1, nullptr, Shape({1}), nullptr, nullptr); },
      "Fuse input zp to bias fail, weights is null.");
  ExpectThrowWith<std::invalid_argument>(
      [&] { EncodedConv2D::FuseInputZpToBias(1, &w, Shape({1}), nullptr, nullptr); },
      "Fuse input zp to bias fail, bias is null.");
  ExpectThrowWith<std::invalid_argument>(
      [&] { EncodedConv2D::FuseInputZpToBias(1, &w, Shape({1}), &b, nullptr); },
      "Fuse input zp to bias fail, new_bias is null.");
}

TEST(EncodedMatMulTest, PlannerTilesAgainstTheBudget) {
  // The planner returns (tile of M, split of N, transpose needed). In these rows the tile divides
  // M and the split divides N: 512 x 768 x 4096 becomes tiles of 128 rows and two slices of 384
  // columns. The two rows that need a transpose keep M and N whole, but whole sizes alone do not
  // imply it, as 32 x 4096 x 4096 shows.
  const struct {
    int64_t m, n, k, tile, split;
    bool transpose;
  } cases[] = {
      {256, 1024, 1024, 256, 256, false},  {4096, 4096, 4096, 128, 512, false},
      {512, 768, 4096, 128, 384, false},   {2048, 2048, 2048, 256, 256, false},
      {1024, 96, 64, 512, 96, false},      {100, 100, 100, 100, 100, false},
      {32, 4096, 4096, 32, 4096, false},   {64, 128, 65536, 64, 128, true},
      {128, 4096, 11008, 128, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(c.k));
    EXPECT_EQ(NeedInsertTransposeForIn0AndOut(c.m, c.n, c.k, 1376256, 2),
              std::make_tuple(c.tile, c.split, c.transpose));
  }
}

// The encoded form of one slice, written out here: its split x K weights (row j holds output
// column j's K weights), then one float bias per column, zero for a matrix multiply.
std::vector<char> ExpectedSlice(const std::vector<uint16_t>& w, int64_t n, int64_t k, int64_t split,
                                int64_t slice) {
  std::vector<char> bytes;
  for (int64_t j = 0; j < split; ++j) {
    for (int64_t r = 0; r < k; ++r) {
      // The source is K x N in row-major order, so walking r innermost transposes it. With n =
      // 256, split = 128, slice = 1, j = 2 and r = 1 the index is 256 + 128 + 2 = 386. The value
      // is then stored low byte first.
      const uint16_t v = w[r * n + slice * split + j];
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>(v >> 8));
    }
  }
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  // An odd number of 16-bit weights leaves two bytes over, hence the padding before the 4-byte
  // floats. For split 7 and K 3 that is 42 bytes, padded to 44, plus 28 bytes of bias, 72 in
  // total. Zero bytes are also the encoding of 0.0f.
  bytes.resize(bytes.size() + 4 * split, 0);
  return bytes;
}

TEST(EncodedMatMulTest, EncodingCutsTransposedSlices) {
  Session session("opencl", 0);
  const struct {
    int64_t m, n, k;
    int64_t slices;
    DataType dtype;
  } cases[] = {{130, 256, 3, 2, DataType::kHalf},
               {5, 7, 3, 1, DataType::kBFloat},
               {256, 1024, 5, 4, DataType::kUInt16}};
  std::shared_ptr<EncodedMatMulCoef> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(c.k));
    std::vector<uint16_t> w(c.n * c.k);
    // The factor is odd, so the values stay distinct for the first 65536 indices after truncation
    // to 16 bits. The largest matrix here has 5120 elements, so a weight in the wrong place
    // changes the bytes.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(i * 7919 + 3);
    EncodedMatMulOption option;
    // The call returns the coefficients and also writes its plan into option, which is why
    // max_coef_size_ and need_transpose_ are read from there afterwards.
    auto coef = EncodedMatMul::EncodeMatMulCoef(session, 0, EncodeCoefMode::kDefault, option, c.m,
                                                c.n, c.k, c.dtype, w.data(), nullptr);
    // Holding the first pointer keeps that record alive for the identity check. Because later
    // calls overwrite its contents, the results of a call must be checked before the next one.
    if (first == nullptr) first = coef;
    EXPECT_EQ(first.get(), coef.get());  // one record, refilled by every call
    const int64_t split = c.n / c.slices;
    // This has to be an ASSERT, since the loop below indexes offsets_ by slice.
    ASSERT_EQ(coef->offsets_.size(), static_cast<size_t>(c.slices));
    std::vector<char> want;
    for (int64_t i = 0; i < c.slices; ++i) {
      // An offset is the number of bytes in front of its slice. For N = 1024, K = 5 and four
      // slices, one slice takes 256 * 5 * 2 + 256 * 4 = 3584 bytes, so the offsets are 0, 3584,
      // 7168 and 10752.
      EXPECT_EQ(coef->offsets_[i], static_cast<int32_t>(want.size()));
      const std::vector<char> slice = ExpectedSlice(w, c.n, c.k, split, i);
      EXPECT_EQ(option.max_coef_size_, static_cast<int32_t>(slice.size()));
      want.insert(want.end(), slice.begin(), slice.end());
    }
    EXPECT_EQ(coef->size_, static_cast<int32_t>(want.size()));
    EXPECT_EQ(coef->coef_, want);
    EXPECT_FALSE(option.need_transpose_);
  }
}

TEST(EncodedMatMulTest, EncodingRefusesWhatItCannotSlice) {
  Session session("opencl", 0);
  std::vector<uint16_t> w(16, 0);
  EncodedMatMulOption option;
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        EncodedMatMul::EncodeMatMulCoef(session, 0, EncodeCoefMode::kDefault, option, 4, 0, 4,
                                        DataType::kHalf, w.data(), nullptr);
      },
      "EncodedMatMul needs M, N and K of at least 1, got 4, 0, 4");
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        // The 4 in the message identifies the data type and is not a size in bytes, as an int8
        // takes one byte.
        EncodedMatMul::EncodeMatMulCoef(session, 0, EncodeCoefMode::kDefault, option, 2, 2, 2,
                                        DataType::kInt8, w.data(), nullptr);
      },
      "EncodedMatMul weights must have a 2-byte element type, got 4");
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        EncodedMatMul::EncodeMatMulCoef(session, 0, EncodeCoefMode::kDefault, option, 2, 2, 2,
                                        DataType::kHalf, nullptr, nullptr);
      },
      "EncodedMatMul weights are null.");
  // A plan that needs the transposes is refused unless the caller provides both.
  option.transpose_in0_ = true;
  // The sizes are those of a planner case that needs the transpose. Only 16 weights back this 128
  // x 65536 matrix, so the refusal must come before the weights are read.
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        EncodedMatMul::EncodeMatMulCoef(session, 0, EncodeCoefMode::kDefault, option, 64, 128,
                                        65536, DataType::kHalf, w.data(), nullptr);
      },
      "EncodedMatMul case need insert transpose for in0 and output!!!");
  // The flag is set before the throw, so a caller can learn from option why the encoding was
  // refused.
  EXPECT_TRUE(option.need_transpose_);
}

TEST(EncodedConv2DTest, CoefficientEncodingAppendsTheChannelTables) {
  Session session("opencl", 0);
  const std::vector<int8_t> w = {1, -2, 3, 4, 5, -6};  // [2, 3, 1, 1]: 6 bytes, padded to 8
  const std::vector<int32_t> bias = {-7, 9};
  EncodedConv2DOption option;
  // The setters change option itself as well as returning it for chaining, so the result of the
  // chain can be dropped.
  option.FuseRescalePerChannel(1, {0.5f, 2.0f})
      .FusePReLU(-1, 1, {0.25f, 0.125f})
      .FuseLut({1, 2, 3});
  const TensorOption in(Shape({3, 4, 4}), DataType::kInt8);
  const TensorOption weight(Shape({2, 3, 1, 1}), DataType::kInt8);
  const TensorOption bias_option(Shape({2}), DataType::kInt32);
  const TensorOption out(Shape({2, 4, 4}), DataType::kFloat);
  auto coef = EncodedConv2D::EncodeCoefficient(session, option, in, weight, bias_option, out,
                                               w.data(), bias.data());
  std::vector<uint8_t> want(w.begin(), w.end());
  // The tables that follow are made of 4-byte values, so the six weight bytes are filled up to the
  // next multiple of four.
  want.resize(8, 0);
  const auto floats = [&want](std::vector<float> values) {
    for (float v : values) {
      uint8_t b[4];
      std::memcpy(b, &v, 4);
      want.insert(want.end(), b, b + 4);
    }
  };
  // The int32 biases -7 and 9 are stored converted to float, not as integer bits. After them come
  // the per-channel scales and then the PReLU slopes, two of each.
  floats({-7.0f, 9.0f, 0.5f, 2.0f, 0.25f, 0.125f});
  // The lookup table is preceded by its entry count, stored as an int32 and not as a float. The
  // whole buffer is 8 + 24 + 4 + 12 = 48 bytes.
  const int32_t entries = 3;
  want.insert(want.end(), reinterpret_cast<const uint8_t*>(&entries),
              reinterpret_cast<const uint8_t*>(&entries) + 4);
  floats({1, 2, 3});
  EXPECT_EQ(coef->data_, want);

  // This call replaces the earlier slopes and does not add to them, as the count of 1 in the
  // message shows. A single slope is not spread over the two output channels.
  option.FusePReLU(0, 1, {1.0f});
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        EncodedConv2D::EncodeCoefficient(session, option, in, weight, bias_option, out, w.data(),
                                         bias.data());
      },
      "EncodeConv2DCoef needs one PReLU slope per output channel (2), got 1");
}

}  // namespace
}  // namespace mira
