/*
 * Bit-level conversion of one float to half precision, and the choice of dtype and allocation for
 * element-wise results.
 */
#include "mira_op/utils.h"

#include <c10/core/DefaultDtype.h>
#include <c10/core/ScalarType.h>

#include <cstring>

#include "aten/tensor_helper.h"

namespace at_mira {

uint16_t Float32ToFloat16(float value) {
  uint32_t u = 0;
  std::memcpy(&u, &value, sizeof(u));
  const uint32_t sign = u >> 31;
  const uint32_t e = (u >> 23) & 0xFF;
  // The bias drops from 127 to 15, hence the 112: 1.0f has e = 127, which gives 15 and the result
  // 0x3C00; 65504 has e = 142, which gives 30.
  const uint32_t exponent = e > 112 ? (e - 112) & 0x1F : 0;
  const uint32_t mantissa = (u >> 13) & 0x3FF;
  return static_cast<uint16_t>((((sign << 5) | exponent) << 10) | mantissa);
}

c10::ScalarType ElementwiseResultType(const at::Tensor& self, bool floating) {
  const c10::ScalarType type = self.scalar_type();
  return floating && c10::isIntegralType(type, /*includeBool=*/true)
             ? c10::get_default_dtype_as_scalartype()
             : type;
}

at::Tensor EmptyElementwiseResult(const at::Tensor& self, bool floating) {
  return native::TensorFactories::empty_like(
      self, self.options().dtype(ElementwiseResultType(self, floating)));
}

}  // namespace at_mira
