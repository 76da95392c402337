// constant_pad_nd: one libmira Pad in constant mode; negative amounts crop.
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/pad_util.h"

namespace at_mira {
namespace op {
namespace {

// The framework converts the value to the input's type first: 2.5 pads an int tensor with 2.
float pad_value(const at::Tensor& self, const at::Scalar& value) {
  if (self.scalar_type() == c10::kBool) return value.to<bool>() ? 1.0f : 0.0f;
  if (c10::isIntegralType(self.scalar_type(), /*includeBool=*/false)) {
    return static_cast<float>(value.to<int64_t>());
  }
  return value.to<float>();
}

}  // namespace

at::Tensor constant_pad_nd(const at::Tensor& self, at::IntArrayRef pad, const at::Scalar& value) {
  TORCH_CHECK(pad.size() % 2 == 0, "Length of pad must be even but instead it equals ",
              pad.size());
  const int64_t l_inp = self.dim();
  const int64_t l_pad = static_cast<int64_t>(pad.size()) / 2;
  TORCH_CHECK(l_inp >= l_pad,
              "Length of pad should be no more than twice the number of dimensions of the input. "
              "Pad length is ",
              pad.size(), "while the input has ", l_inp, "dimensions.");
  const std::vector<int32_t> padding32 = pad_util::ToInt32(pad);
  std::vector<int64_t> sizes(self.sizes().begin(), self.sizes().end());
  for (int64_t i = 0; i < l_pad; ++i) {
    sizes[l_inp - 1 - i] += padding32[2 * i] + padding32[2 * i + 1];
  }
  pad_util::CheckPositive(sizes);
  return pad_util::Pad(self, padding32, mira::PadOption::kConstant, pad_value(self, value), sizes,
                       nullptr);
}

}  // namespace op
}  // namespace at_mira
