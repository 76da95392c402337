// constant_pad_nd: one libmira Pad in constant mode; negative amounts crop.
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/accumulate.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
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
  // Saturating: a one-element half result takes a value past float's range as the infinity, as
  // the host's fill of one element does.
  return scalar_helper::float_record(value);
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
    const int64_t dim = l_inp - 1 - i;
    const int64_t input_size = sizes[dim];
    // The framework crops the start first, then the end, and refuses a crop past what is left,
    // even where the other side's padding would make the size non-negative again.
    const int64_t after_start = input_size + std::min<int64_t>(pad[2 * i], 0);
    TORCH_CHECK(after_start >= 0 && after_start + std::min<int64_t>(pad[2 * i + 1], 0) >= 0,
                "The input size ", input_size, ", plus negative padding ", pad[2 * i], " and ",
                pad[2 * i + 1], " resulted in a negative output size, which is invalid. Check ",
                "dimension ", dim, " of your input.");
    sizes[dim] += padding32[2 * i] + padding32[2 * i + 1];
  }
  // The host fills the result with the value, which must then fit the dtype as its fill
  // demands; it reads no value when every amount crops.
  const bool fills = std::any_of(pad.begin(), pad.end(), [](int64_t amount) { return amount > 0; });
  if (fills) {
    scalar_helper::check_fill_fits(value, self.scalar_type(), c10::multiply_integers(sizes));
  }
  // Nothing to read: the result is the padding value alone (or holds no elements at all, and
  // then the value is not read either).
  if (self.numel() == 0) {
    at::Tensor result = native::TensorFactories::empty(sizes, self.options());
    return fills ? result.fill_(value) : result;
  }
  if (std::any_of(sizes.begin(), sizes.end(), [](int64_t size) { return size == 0; })) {
    return native::TensorFactories::empty(sizes, self.options());
  }
  // Without padding to fill (only crops), the value is never written: any value stands in for it.
  if (!fills || scalar_helper::exact_through_float(value, self.scalar_type())) {
    return pad_util::Pad(self, padding32, mira::PadOption::kConstant,
                         pad_value(self, fills ? value : c10::Scalar(int64_t{0})), sizes, nullptr);
  }
  // The Pad record carries its value as a float: a value that float would change (an int64
  // beyond 2^24, a double) fills the result first, then the input's kept region is copied in.
  at::Tensor result = native::TensorFactories::empty(sizes, self.options()).fill_(value);
  at::Tensor inner = result;
  at::Tensor source = self;
  for (int64_t i = 0; i < l_pad; ++i) {
    const int64_t dim = l_inp - 1 - i;
    const int64_t before = pad[2 * i];
    const int64_t after = pad[2 * i + 1];
    const int64_t kept = sizes[dim] - std::max<int64_t>(before, 0) - std::max<int64_t>(after, 0);
    if (kept <= 0) return result;
    inner = inner.narrow(dim, std::max<int64_t>(before, 0), kept);
    source = source.narrow(dim, std::max<int64_t>(-before, 0), kept);
  }
  inner.copy_(source);
  return result;
}

}  // namespace op
}  // namespace at_mira
