// constant_pad_nd: one libmira Pad in constant mode; negative amounts crop.
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

#include <cstdint>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/pad_util.h"

namespace at_mira {
namespace op {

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
    const int64_t dim = l_inp - 1 - i;
    const int64_t input_size = sizes[dim];
    sizes[dim] += padding32[2 * i] + padding32[2 * i + 1];
    TORCH_CHECK(sizes[dim] >= 0, "The input size ", input_size, ", plus negative padding ",
                pad[2 * i], " and ", pad[2 * i + 1],
                " resulted in a negative output size, which is invalid. Check dimension ", dim,
                " of your input.");
  }
  // Nothing to read: the result is the padding value alone (or holds no elements at all).
  if (self.numel() == 0) {
    return native::TensorFactories::empty(sizes, self.options()).fill_(value);
  }
  return pad_util::Pad(self, padding32, mira::PadOption::kConstant, value.to<float>(), sizes,
                       nullptr);
}

}  // namespace op
}  // namespace at_mira
