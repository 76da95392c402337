// equal: eq, then all, then the 0-dim result read back to the host.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include "aten/mira_op_functions.h"

namespace at_mira {
namespace op {

bool equal(const at::Tensor& self, const at::Tensor& other) {
  // Differing sizes answer false before the dtypes are compared.
  if (!self.sizes().equals(other.sizes())) return false;
  TORCH_CHECK(self.scalar_type() == other.scalar_type(), "Expected object of scalar type ",
              self.scalar_type(), ", but got ", other.scalar_type(),
              " for argument #2 'other' in call to equal_mira");
  return all(eq(self, other)).item().toBool();
}

}  // namespace op
}  // namespace at_mira
