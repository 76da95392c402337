#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

// The shape rules shared by adaptive average and max pooling in two dimensions.
namespace at_mira {
namespace adaptive_pool2d {

// `name` is "adaptive_avg_pooling2d" or "adaptive_max_pooling2d".
inline void CheckInput(const at::Tensor& self, const char* name) {
  for (int64_t i = 0; i < self.dim(); ++i) {
    TORCH_CHECK(self.size(i) > 0, name,
                "(): expected input to have non-empty spatial dimensions, but input has sizes ",
                self.sizes(), " with dimension ", i, " being empty");
  }
  TORCH_CHECK(self.dim() == 3 || self.dim() == 4,
              "non-empty 3D or 4D (batch mode) tensor expected for input");
}

// self's sizes with the last two replaced by output_size.
inline std::vector<int64_t> OutputSizes(const at::Tensor& self, at::IntArrayRef output_size) {
  std::vector<int64_t> sizes(self.sizes().begin(), self.sizes().end());
  sizes[sizes.size() - 2] = output_size[0];
  sizes[sizes.size() - 1] = output_size[1];
  return sizes;
}

}  // namespace adaptive_pool2d
}  // namespace at_mira
