#pragma once

#include <array>
#include <cstdint>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct ScaledDotProductAttentionOption : KernelOption {
  // Carried for callers; read by nothing here.
  int32_t reserved0_ = 0;
  int32_t reserved1_ = 0;
  // Factor of Q·Kᵀ; zero selects 1/√E.
  float scale_ = 0.0f;
  // Bit 0: transpose K; bit 1: attention.
  uint8_t stages_ = 0;
};

struct ScaledDotProductAttentionBackwardOption : KernelOption {
  // Twelve bytes carried for callers; read by nothing here.
  std::array<int32_t, 3> reserved_{};
  // Bit 0: transpose K; bit 1: gradients.
  uint8_t stages_ = 0;
};

struct PagedAttentionV1Option : KernelOption {
  int32_t block_size_ = 0;
  int32_t max_seq_len_ = 0;
  float scale_ = 0.0f;
  // Bit 0: build the attention unit.
  uint8_t stages_ = 0;
};

// No kernel reads this record yet; it only names the request.
struct PagedAttentionV2Option : KernelOption {};

}  // namespace mira
