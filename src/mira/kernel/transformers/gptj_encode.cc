/*
 * Cuts the GPT-J weight matrices into tiles, encodes each through the session and joins the
 * results into one coefficient buffer per matrix, with tables of where each tile starts. Sizes and
 * element type are checked first, since the tile addresses and table slots follow from them. q, k,
 * v, fc3 and fc5 are cut into bands of 128 rows and encoded in place, while fc4 is also split by
 * columns and copied slice by slice. The block and decode tables describe the same tiles in two
 * different layouts.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/encoded_coefs.h"
#include "mira/kernel/transformers/transformer.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace {

constexpr int64_t kTile = 128;
constexpr int64_t kFc4Slices = 16;

}  // namespace

// Used for both tile shapes. The session is both the object called and an argument, which gives
// the call its own share of ownership.
std::shared_ptr<EncodedCoef> GPTJ::EncodeCoefficient(
    const Session& session, EncodeCoefMode mode, int encode_arg, const TensorOption& in_option,
    const TensorOption& weight_option, const TensorOption& bias_option,
    const TensorOption& out_option, const void* weight_data, const void* bias_data) {
  std::shared_ptr<ISessionImpl> impl = session.impl();
  return impl->EncodeCoef("EncodeGPTJCoef", impl, mode, encode_arg, in_option, weight_option,
                          bias_option, out_option, weight_data, bias_data);
}

std::shared_ptr<GPTJ6Coefs> GPTJ::Encode6Coef(const Session& session, int token, int n_embed,
                                              int n_inner, EncodeCoefMode mode, int encode_arg,
                                              DataType dtype, const void* w_q, const void* w_k,
                                              const void* w_v, const void* w_fc3, const void* b_fc3,
                                              const void* w_fc4, const void* b_fc4,
                                              const void* w_fc5) {
  static std::shared_ptr<GPTJ6Coefs> output = std::make_shared<GPTJ6Coefs>();
  // A multiple of 256 is also one of 128, so this test only decides the message: 100 is told about
  // 128, 384 about 256. Negative multiples such as -256 pass both remainders, hence the sign test
  // further down.
  if (n_embed % 128 != 0) {
    throw std::invalid_argument(MakeMessage("Invalid n_embed size ", n_embed,
                                            ", it must be diviable by tile v size ", 128));
  }
  if (n_embed % 256 != 0) {
    throw std::invalid_argument(MakeMessage("Invalid n_embed size ", n_embed,
                                            ", it must be diviable by tile qk size ", 256));
  }
  // Sizes that would make the tiles step outside the weights or the tables overflow.
  if (n_embed < 0 || n_inner < 0 || token < 0) {
    throw std::invalid_argument(MakeMessage("Invalid GPT-J sizes: token ", token, ", n_embed ",
                                            n_embed, ", n_inner ", n_inner));
  }
  // fc4 is gathered through uint16_t pointers, so another element size would shift every row.
  if (TypeTraitsHelper::GetSize(dtype) != 2) {
    throw std::invalid_argument(MakeMessage("GPT-J weights must have a 2-byte element type, got ",
                                            static_cast<int>(dtype)));
  }
  const int64_t nb128 = n_embed / kTile;
  const int64_t nb256 = n_embed / 256;
  const int64_t nc128 = n_inner / kTile;
  const int64_t ks = n_inner / kFc4Slices;
  // Tiles beyond the first nb128 go to slot x + 2 * (x / 6) of a table with nc128 entries. The
  // slot grows with x, so testing the last one covers all. For n_embed 4096 and n_inner 16384, x =
  // 95 lands on 125, inside 128; for 256 and 1920, x = 12 lands on 16, past 15.
  if (nc128 > nb128) {
    const int64_t last = nc128 - nb128 - 1;
    if (last + 2 * (last / 6) >= nc128) {
      throw std::invalid_argument(MakeMessage("Invalid n_inner size ", n_inner,
                                              ", the decode tables hold at most 4 x n_embed"));
    }
  }
  // Below 16 the division gives ks = 0 and slices without columns.
  if (nb128 > 0 && ks == 0) {
    throw std::invalid_argument(
        MakeMessage("Invalid n_inner size ", n_inner, ", fc4 needs at least 16 input channels"));
  }
  GPTJ6Coefs& out = *output;
  out.block_qkv_offsets_.resize(4 * nb128, 0);
  out.block_fc3_offsets_.resize(nc128, 0);
  out.fc4_offsets_.resize(kFc4Slices * nb128, 0);
  out.fc5_offsets_.resize(nb128, 0);
  out.decode_qkv_offsets_.resize(4 * nb128, 0);
  out.decode_fc3_offsets_.resize(nc128, 0);
  const std::vector<float> zero_bias(kTile, 0.0f);

  const int64_t e = TypeTraitsHelper::GetSize(dtype);
  // Bands lie one after another in memory, so tile t starts at t * tile_bytes; n_embed 4096 gives
  // 1,048,576 bytes each.
  const int64_t tile_bytes = kTile * n_embed * e;
  const TensorOption in_option(Shape({n_embed, 1, token}), dtype);
  const TensorOption weight_option(Shape({kTile, n_embed, 1, 1}), dtype);
  const TensorOption bias_option(Shape({kTile}), DataType::kFloat);
  const TensorOption out_option(Shape({kTile, 1, token}), dtype);
  const auto encode_tile = [&](const void* group, int64_t tile, const void* bias) {
    const void* weights = static_cast<const char*>(group) + tile * tile_bytes;
    return EncodeCoefficient(session, mode, encode_arg, in_option, weight_option, bias_option,
                             out_option, weights, bias);
  };
  const auto check = [](const void* data, const char* name) {
    if (data == nullptr)
      throw std::invalid_argument(std::string("GPT-J weights ") + name + " are null.");
  };
  int32_t largest_q = 0, largest_k = 0, largest_v = 0, largest_fc3 = 0, largest_fc4 = 0,
          largest_fc5 = 0;

  // q and k: two 128-row tiles make one head of 256 rows.
  {
    std::vector<std::shared_ptr<EncodedCoef>> q, k;
    // Null weights are refused only when there are tiles to read, so a zero n_embed may come with
    // null pointers.
    if (nb256 > 0) {
      check(w_q, "w_q");
      check(w_k, "w_k");
    }
    for (int64_t j = 0; j < nb256; ++j) {
      q.push_back(encode_tile(w_q, 2 * j, nullptr));
      q.push_back(encode_tile(w_q, 2 * j + 1, nullptr));
      k.push_back(encode_tile(w_k, 2 * j, nullptr));
      k.push_back(encode_tile(w_k, 2 * j + 1, nullptr));
    }
    const std::vector<int32_t> q_at = detail::ConcatenateEncoded(q, out.coef_q_, largest_q);
    const std::vector<int32_t> k_at = detail::ConcatenateEncoded(k, out.coef_k_, largest_k);
    // The block table lists all q heads and then all k heads, while the decode table puts q and k
    // of one tile side by side. With n_embed 512, tile 3 (j = 1, h = 1) has q in block slot 5 and
    // k in 13, but decode slots 12 and 13.
    for (int64_t j = 0; j < nb256; ++j) {
      for (int64_t h = 0; h < 2; ++h) {
        out.block_qkv_offsets_[4 * j + h] = q_at[2 * j + h];
        out.block_qkv_offsets_[4 * (nb256 + j) + h] = k_at[2 * j + h];
        out.decode_qkv_offsets_[4 * (2 * j + h) + 0] = q_at[2 * j + h];
        out.decode_qkv_offsets_[4 * (2 * j + h) + 1] = k_at[2 * j + h];
      }
    }
  }
  // v and the attention output projection fc5.
  {
    std::vector<std::shared_ptr<EncodedCoef>> v, fc5;
    if (nb128 > 0) {
      check(w_v, "w_v");
      check(w_fc5, "w_fc5");
    }
    for (int64_t i = 0; i < nb128; ++i) {
      v.push_back(encode_tile(w_v, i, nullptr));
      fc5.push_back(encode_tile(w_fc5, i, nullptr));
    }
    const std::vector<int32_t> v_at = detail::ConcatenateEncoded(v, out.coef_v_, largest_v);
    const std::vector<int32_t> fc5_at = detail::ConcatenateEncoded(fc5, out.coef_fc5_, largest_fc5);
    // Completes the rows begun above: column 2 is v in both tables. Column 3 is zero in the block
    // table, while the decode table keeps it for fc3.
    for (int64_t i = 0; i < nb128; ++i) {
      out.block_qkv_offsets_[4 * i + 2] = v_at[i];
      out.block_qkv_offsets_[4 * i + 3] = 0;
      out.decode_qkv_offsets_[4 * i + 2] = v_at[i];
      out.fc5_offsets_[i] = fc5_at[i];
    }
  }
  // fc3, with its bias.
  {
    std::vector<std::shared_ptr<EncodedCoef>> fc3;
    if (nc128 > 0) check(w_fc3, "w_fc3");
    for (int64_t i = 0; i < nc128; ++i) {
      // The bias is read as float whatever dtype is, so tile i starts 128 * i floats in. A null
      // bias stays null.
      const void* bias = b_fc3 != nullptr ? static_cast<const float*>(b_fc3) + kTile * i : nullptr;
      fc3.push_back(encode_tile(w_fc3, i, bias));
    }
    const std::vector<int32_t> fc3_at = detail::ConcatenateEncoded(fc3, out.coef_fc3_, largest_fc3);
    for (int64_t i = 0; i < nc128; ++i) {
      out.block_fc3_offsets_[i] = fc3_at[i];
      // The first nb128 tiles use the free column 3 of the decode qkv table. The rest fill rows of
      // eight, six used and two skipped: x = 5 goes to slot 5, x = 6 to 8 and x = 13 to 17.
      if (i < nb128) {
        out.decode_qkv_offsets_[4 * i + 3] = fc3_at[i];
      } else {
        const int64_t x = i - nb128;
        out.decode_fc3_offsets_[x + 2 * (x / 6)] = fc3_at[i];
      }
    }
  }
  // fc4 in blocks of 128 rows by ks input columns; only the first block of a row band carries
  // the bias, since the device adds the 16 partial results.
  {
    std::vector<std::shared_ptr<EncodedCoef>> fc4;
    if (nb128 > 0) check(w_fc4, "w_fc4");
    // One scratch block serves all slices, so the encoder must be done with its bytes before
    // EncodeCoefficient returns.
    std::vector<uint16_t> block(nb128 > 0 ? static_cast<size_t>(kTile * ks) : 0);
    const TensorOption fc4_in(Shape({n_embed, token}), dtype);
    const TensorOption fc4_weight(Shape({kTile, ks, 1, 1}), dtype);
    // Partial results come out as 32-bit floats, so adding the 16 of them does not round to the
    // 2-byte type each time.
    const TensorOption fc4_out(Shape({kTile, 1, token}), DataType::kFloat);
    const auto* w = static_cast<const uint16_t*>(w_fc4);
    for (int64_t m = 0; m < nb128; ++m) {
      for (int64_t k = 0; k < kFc4Slices; ++k) {
        for (int64_t r = 0; r < kTile; ++r) {
          // Packs ks columns of each row tightly. With n_inner 16384 and ks 1024, m = 1, r = 2 and
          // k = 3 copy 2048 bytes from element 130 * 16384 + 3072 to element 2048 of the block.
          std::memcpy(block.data() + r * ks, w + (kTile * m + r) * n_inner + k * ks, 2 * ks);
        }
        // Slices without a bias get zeros rather than null, as does slice 0 when b_fc4 is null, so
        // all fc4 blocks are encoded alike.
        const void* bias =
            k == 0 && b_fc4 != nullptr
                ? static_cast<const void*>(static_cast<const float*>(b_fc4) + kTile * m)
                : static_cast<const void*>(zero_bias.data());
        fc4.push_back(EncodeCoefficient(session, mode, encode_arg, fc4_in, fc4_weight, bias_option,
                                        fc4_out, block.data(), bias));
      }
    }
    // Blocks were pushed band by band, so slice 3 of band 1 is entry 16 * 1 + 3 = 19.
    out.fc4_offsets_ = detail::ConcatenateEncoded(fc4, out.coef_fc4_, largest_fc4);
  }
  // Valid only now, since each ConcatenateEncoded call sets its size through the last argument.
  out.compressed_size_q_ = largest_q;
  out.compressed_size_k_ = largest_k;
  out.compressed_size_v_ = largest_v;
  out.compressed_size_fc3_ = largest_fc3;
  out.compressed_size_fc4_ = largest_fc4;
  out.compressed_size_fc5_ = largest_fc5;
  return output;
}

}  // namespace mira
