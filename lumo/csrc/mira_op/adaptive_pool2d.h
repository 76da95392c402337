#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

#include "mira_op/dtype_check.h"

// The shape rules shared by adaptive average and max pooling in two dimensions.
namespace at_mira {
namespace adaptive_pool2d {

// As the framework checks: `name` is "adaptive_avg_pool2d" or "adaptive_max_pool2d"; the
// dimensions from `first_nonempty` on must not be empty (average pooling allows an empty batch
// and channel dimension, max pooling an empty first dimension).
inline void CheckInput(const at::Tensor& self, const char* name, int64_t first_nonempty) {
  const int64_t ndim = self.dim();
  TORCH_CHECK(ndim == 3 || ndim == 4, name, "(): Expected 3D or 4D tensor, but got ", self.sizes());
  for (int64_t i = first_nonempty < 0 ? first_nonempty + ndim : first_nonempty; i < ndim; ++i) {
    TORCH_CHECK(self.size(i) > 0, name,
                "(): Expected input to have non-zero size for non-batch dimensions, but input has "
                "sizes ", self.sizes(), " with dimension ", i, " being empty");
  }
}

// Like the CPU, pooling has floating loops only (average pooling of no elements runs none, and
// takes any dtype).
inline void CheckDtype(const at::Tensor& self, const char* name) {
  RefuseDtypeUnless(c10::isFloatingType(self.scalar_type()), name, self.scalar_type());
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
