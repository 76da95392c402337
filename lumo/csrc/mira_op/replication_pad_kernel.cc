// replication_pad1d/2d/3d: one libmira Pad in replicate mode. The padding list holds (before,
// after) pairs for the trailing dimensions, the last dimension first, and reaches the kernel
// unchanged in that order.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/nn.h"
#include "mira_op/dtype_check.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/pad_util.h"

namespace at_mira {
namespace op {
namespace {

std::vector<int64_t> infer_out_shape(const at::Tensor& self, at::IntArrayRef padding) {
  std::vector<int64_t> sizes(self.sizes().begin(), self.sizes().end());
  const int64_t n_dim = static_cast<int64_t>(sizes.size());
  const int64_t pairs = static_cast<int64_t>(padding.size()) / 2;
  TORCH_CHECK(n_dim >= pairs, "padding size must not exceede twice input size");
  for (int64_t i = 0; i < pairs; ++i) {
    sizes[n_dim - 1 - i] += padding[2 * i] + padding[2 * i + 1];
  }
  pad_util::CheckReplicateSizes(self.sizes(), sizes, pairs);
  return sizes;
}

// The functional forms pass no `out`.
at::Tensor replication_pad(const at::Tensor& self, at::IntArrayRef padding, size_t length,
                           at::Tensor* out) {
  TORCH_CHECK(padding.size() == length, "padding size is expected to be ", length);
  const std::vector<int32_t> padding32 = pad_util::ToInt32(padding);
  const std::vector<int64_t> sizes = infer_out_shape(self, padding);
  // An out of another dtype is refused first, as on the CPU.
  if (out != nullptr) OpUtils::check_out_dtype(*out, self.scalar_type());
  static const char* const kNames[] = {"replication_pad1d", "replication_pad2d",
                                       "replication_pad3d"};
  RefuseDtypeUnless(self.scalar_type() != at::kBool, kNames[length / 2 - 1], self.scalar_type());
  // As the CPU, the 2-D and 3-D forms lay their out= in the input's memory format, restriding one
  // of the right size too (a strided or transposed out comes back dense).
  if (out != nullptr && length >= 4) {
    OpUtils::check_and_resize_out({self}, *out, *out, sizes);
    out->resize_(sizes, self.suggest_memory_format());
  }
  return pad_util::Pad(self, padding32, mira::PadOption::kReplicate, std::nullopt, sizes, out);
}

}  // namespace

at::Tensor replication_pad1d(const at::Tensor& self, at::IntArrayRef padding) {
  return replication_pad(self, padding, 2, nullptr);
}

at::Tensor& replication_pad1d_out(const at::Tensor& self, at::IntArrayRef padding,
                                  at::Tensor& out) {
  replication_pad(self, padding, 2, &out);
  return out;
}

at::Tensor replication_pad2d(const at::Tensor& self, at::IntArrayRef padding) {
  return replication_pad(self, padding, 4, nullptr);
}

at::Tensor& replication_pad2d_out(const at::Tensor& self, at::IntArrayRef padding,
                                  at::Tensor& out) {
  replication_pad(self, padding, 4, &out);
  return out;
}

at::Tensor replication_pad3d(const at::Tensor& self, at::IntArrayRef padding) {
  return replication_pad(self, padding, 6, nullptr);
}

at::Tensor& replication_pad3d_out(const at::Tensor& self, at::IntArrayRef padding,
                                  at::Tensor& out) {
  replication_pad(self, padding, 6, &out);
  return out;
}

}  // namespace op
}  // namespace at_mira
