// equal: eq, then all, then the 0-dim result read back to the host. Operands of two dtypes are
// compared in their common dtype, as on the CPU.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include "aten/mira_op_functions.h"

namespace at_mira {
namespace op {

bool equal(const at::Tensor& self, const at::Tensor& other) {
  if (!self.sizes().equals(other.sizes())) return false;
  return all(eq(self, other)).item().toBool();
}

}  // namespace op
}  // namespace at_mira
