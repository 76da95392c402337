#pragma once

#include <array>
#include <cstdint>

#include "mira/kernel/kernel_option.h"

namespace mira {

// Both GPT-J records share one layout: seven leading 32-bit words (the block's settings), then
// the largest encoded tile size, in bytes, of the weight groups q, k, v, fc3, fc4 and fc5.
template <typename Derived>
struct GPTJOptionBase : KernelOption {
  Derived& SetCompressedSize(int q, int k, int v, int fc3, int fc4, int fc5) {
    compressed_size_q_ = q;
    compressed_size_k_ = k;
    compressed_size_v_ = v;
    compressed_size_fc3_ = fc3;
    compressed_size_fc4_ = fc4;
    compressed_size_fc5_ = fc5;
    return static_cast<Derived&>(*this);
  }

  // Layer-norm epsilon; the multiplier of the attention scores; the score where a condition flag
  // is 0; the rotated rows at the start of each head; the decode form's token count, the new
  // token included; two unused words.
  float eps_ = 1e-5f;
  float rev_div_scale_ = 1.0f;
  float select_val_ = -65504.0f;
  int32_t rope_length_ = 64;
  int32_t token_ = 0;
  std::array<int32_t, 2> reserved_{};
  int32_t compressed_size_q_ = 0;
  int32_t compressed_size_k_ = 0;
  int32_t compressed_size_v_ = 0;
  int32_t compressed_size_fc3_ = 0;
  int32_t compressed_size_fc4_ = 0;
  int32_t compressed_size_fc5_ = 0;
};

struct GPTJBlockOption : GPTJOptionBase<GPTJBlockOption> {};
struct GPTJDecodeOption : GPTJOptionBase<GPTJDecodeOption> {};

}  // namespace mira
