// GPT-J weight encoding: the six groups cut into tiles, encoded through the OpenCL session's
// encoder and concatenated, with the block and decode offset tables.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "gtest/gtest.h"
#include "mira/kernel/transformers/transformer.h"

namespace mira {
namespace {

using testing::ExpectThrowWith;

std::vector<uint16_t> Pattern(size_t count, uint16_t seed) {
  std::vector<uint16_t> v(count);
  // The values repeat after 65536 elements, which is 256 rows of a 256-wide matrix. The fc3 tiles
  // i and i + 2 therefore hold equal weights and differ in their biases. The seed sets the six
  // matrices apart, so swapped groups show up.
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint16_t>(i * 40503u + seed);
  return v;
}

// One encoded unit, written out here: 128 rows of `cols` 16-bit weights (from column `col0` of
// rows `stride` apart), then 128 float biases (zeros for none).
std::vector<char> Unit(const std::vector<uint16_t>& w, int64_t row0, int64_t cols, int64_t stride,
                       int64_t col0, const float* bias) {
  std::vector<char> bytes;
  for (int64_t r = 0; r < 128; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      // The stride is the full row width of the source and cols is the width taken from it. For
      // fc4 with stride 1024, cols 64 and col0 64, row 1 starts at element 1024 + 64 = 1088.
      const uint16_t v = w[(row0 + r) * stride + col0 + c];
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>(v >> 8));
    }
  }
  // The weights take 128 * cols * 2 bytes, a multiple of four for whatever cols is, so the floats
  // follow without padding.
  for (int64_t r = 0; r < 128; ++r) {
    const float b = bias != nullptr ? bias[r] : 0.0f;
    char raw[4];
    std::memcpy(raw, &b, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

// Units are laid end to end with no gap, which is what makes the expected offsets plain multiples
// of the unit size.
std::vector<char> Join(const std::vector<std::vector<char>>& units) {
  std::vector<char> all;
  for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
  return all;
}

TEST(GPTJEncodeTest, SixGroupsAndTheirTables) {
  Session session("opencl", 0);
  // An n_inner of 4 * n_embed is the largest that the decode tables accept. It gives eight fc3
  // tiles of 128 rows.
  const int n_embed = 256, n_inner = 1024, token = 3;
  const auto q = Pattern(n_embed * n_embed, 1), k = Pattern(n_embed * n_embed, 2),
             v = Pattern(n_embed * n_embed, 3), fc3 = Pattern(n_inner * n_embed, 4),
             fc4 = Pattern(n_embed * n_inner, 5), fc5 = Pattern(n_embed * n_embed, 6);
  std::vector<float> b3(n_inner), b4(n_embed);
  for (int i = 0; i < n_inner; ++i) b3[i] = 0.5f * i;
  for (int i = 0; i < n_embed; ++i) b4[i] = -0.25f * i;
  auto coefs = GPTJ::Encode6Coef(session, token, n_embed, n_inner, EncodeCoefMode::kDefault, 0,
                                 DataType::kHalf, q.data(), k.data(), v.data(), fc3.data(),
                                 b3.data(), fc4.data(), b4.data(), fc5.data());
  // In numbers, u is 65536 + 512 = 66048 bytes. An fc4 unit has only 64 columns, so u4 is 16384 +
  // 512 = 16896 bytes.
  const int32_t u = 128 * n_embed * 2 + 128 * 4;  // one q, k, v, fc3 or fc5 unit
  const int32_t u4 = 128 * (n_inner / 16) * 2 + 128 * 4;
  EXPECT_EQ(coefs->coef_q_, Join({Unit(q, 0, n_embed, n_embed, 0, nullptr),
                                  Unit(q, 128, n_embed, n_embed, 0, nullptr)}));
  EXPECT_EQ(coefs->coef_k_, Join({Unit(k, 0, n_embed, n_embed, 0, nullptr),
                                  Unit(k, 128, n_embed, n_embed, 0, nullptr)}));
  EXPECT_EQ(coefs->coef_v_, Join({Unit(v, 0, n_embed, n_embed, 0, nullptr),
                                  Unit(v, 128, n_embed, n_embed, 0, nullptr)}));
  EXPECT_EQ(coefs->coef_fc5_, Join({Unit(fc5, 0, n_embed, n_embed, 0, nullptr),
                                    Unit(fc5, 128, n_embed, n_embed, 0, nullptr)}));
  std::vector<std::vector<char>> fc3_units, fc4_units;
  for (int i = 0; i < n_inner / 128; ++i) {
    fc3_units.push_back(Unit(fc3, 128 * i, n_embed, n_embed, 0, b3.data() + 128 * i));
  }
  const std::vector<float> zeros(128, 0.0f);
  // Each 128-row tile of fc4 is cut into 16 slices along its input channels, whose partial
  // products add up to the output. Only slice 0 carries the bias, because repeating it would add
  // it 16 times. The slice index runs fastest, so tile 1 starts at unit 16.
  for (int m = 0; m < 2; ++m) {
    for (int s = 0; s < 16; ++s) {
      fc4_units.push_back(Unit(fc4, 128 * m, n_inner / 16, n_inner, s * (n_inner / 16),
                               s == 0 ? b4.data() + 128 * m : zeros.data()));
    }
  }
  EXPECT_EQ(coefs->coef_fc3_, Join(fc3_units));
  EXPECT_EQ(coefs->coef_fc4_, Join(fc4_units));

  // Block records: (q 0, q 1, v 0, 0), then the k pair with v 1; decode records (q, k, v, fc3)
  // per tile; fc3 tiles from 2 on six to a record of eight.
  EXPECT_EQ(coefs->block_qkv_offsets_, (std::vector<int32_t>{0, u, 0, 0, 0, u, u, 0}));
  // Offsets count from the start of the group's own buffer, so q, k, v and fc3 share the same
  // value within a record.
  EXPECT_EQ(coefs->decode_qkv_offsets_, (std::vector<int32_t>{0, 0, 0, 0, u, u, u, u}));
  EXPECT_EQ(coefs->block_fc3_offsets_,
            (std::vector<int32_t>{0, u, 2 * u, 3 * u, 4 * u, 5 * u, 6 * u, 7 * u}));
  // Tiles 0 and 1 are missing here because the decode records above already hold them. The six
  // left fill one record, and two zeros pad it to eight entries.
  EXPECT_EQ(coefs->decode_fc3_offsets_,
            (std::vector<int32_t>{2 * u, 3 * u, 4 * u, 5 * u, 6 * u, 7 * u, 0, 0}));
  // Two row tiles of 16 slices make 32 entries, and the loop below relies on that count.
  ASSERT_EQ(coefs->fc4_offsets_.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(coefs->fc4_offsets_[i], i * u4) << i;
  EXPECT_EQ(coefs->fc5_offsets_, (std::vector<int32_t>{0, u}));
  // The compressed size is that of a single unit, not of the group: coef_q_ holds 2 * 66048 bytes
  // while its compressed size is 66048.
  EXPECT_EQ(std::vector<int32_t>({coefs->compressed_size_q_, coefs->compressed_size_k_,
                                  coefs->compressed_size_v_, coefs->compressed_size_fc3_,
                                  coefs->compressed_size_fc4_, coefs->compressed_size_fc5_}),
            (std::vector<int32_t>{u, u, u, u, u4, u}));

  // No embedding: only fc3 is encoded (tiles of no input channels), every other group is empty.
  auto again =
      GPTJ::Encode6Coef(session, token, 0, 256, EncodeCoefMode::kDefault, 0, DataType::kHalf,
                        nullptr, nullptr, nullptr, fc3.data(), nullptr, nullptr, nullptr, nullptr);
  // The same record is refilled, so coefs now shows the new contents too. The checks on the first
  // encoding have to stay above this second call.
  EXPECT_EQ(again.get(), coefs.get());
  EXPECT_TRUE(again->coef_q_.empty() && again->coef_fc4_.empty() && again->fc4_offsets_.empty());
  // With no input channels a tile has no weight bytes, leaving 128 floats, or 512 bytes. An
  // n_inner of 256 makes two such tiles.
  EXPECT_EQ(again->block_fc3_offsets_, (std::vector<int32_t>{0, 128 * 4}));  // bias only
  EXPECT_EQ(again->compressed_size_q_, 0);
}

TEST(GPTJEncodeTest, RefusesSizesItCannotTile) {
  Session session("opencl", 0);
  const std::vector<uint16_t> w(16, 0);
  // The same 16 values stand for six much larger matrices, so a refusal has to come before weights
  // are read.
  auto encode = [&](int token, int n_embed, int n_inner, DataType type) {
    GPTJ::Encode6Coef(session, token, n_embed, n_inner, EncodeCoefMode::kDefault, 0, type, w.data(),
                      w.data(), w.data(), w.data(), nullptr, w.data(), nullptr, w.data());
  };
  ExpectThrowWith<std::invalid_argument>(
      [&] { encode(1, 4000, 16000, DataType::kHalf); },
      "Invalid n_embed size 4000, it must be diviable by tile v size 128");
  // 384 is 3 * 128 and passes the v tile check, but 384 / 256 is not whole, so the q and k tiles
  // cannot cover it.
  ExpectThrowWith<std::invalid_argument>(
      [&] { encode(1, 384, 1536, DataType::kHalf); },
      "Invalid n_embed size 384, it must be diviable by tile qk size 256");
  // -256 is a multiple of both tile sizes, so divisibility alone would let it through.
  ExpectThrowWith<std::invalid_argument>(
      [&] { encode(1, -256, 1024, DataType::kHalf); },
      "Invalid GPT-J sizes: token 1, n_embed -256, n_inner 1024");
  ExpectThrowWith<std::invalid_argument>([&] { encode(1, 256, 1024, DataType::kFloat); },
                                         "GPT-J weights must have a 2-byte element type, got 2");
  // For n_embed 256 the limit is 1024, or eight fc3 tiles: two in the q, k, v records and six in
  // the fc3 record. 2048 would need sixteen.
  ExpectThrowWith<std::invalid_argument>(
      [&] { encode(1, 256, 2048, DataType::kHalf); },
      "Invalid n_inner size 2048, the decode tables hold at most 4 x n_embed");
  // 8 / 16 is 0 in integer division, which would leave the fc4 slices without columns.
  ExpectThrowWith<std::invalid_argument>(
      [&] { encode(1, 256, 8, DataType::kHalf); },
      "Invalid n_inner size 8, fc4 needs at least 16 input channels");
  // A missing group is refused before any tile of it is read.
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        // Only the first weight pointer is null, and the message names that group.
        GPTJ::Encode6Coef(session, 1, 256, 1024, EncodeCoefMode::kDefault, 0, DataType::kHalf,
                          nullptr, w.data(), w.data(), w.data(), nullptr, w.data(), nullptr,
                          w.data());
      },
      "GPT-J weights w_q are null.");
}

}  // namespace
}  // namespace mira
