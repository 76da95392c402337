#pragma once

#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

namespace at_mira {

// The refusal that the CPU's kernels give a dtype they have no loop for: NotImplementedError
// naming the kernel and the dtype.
inline void RefuseDtypeUnless(bool implemented, const char* kernel, c10::ScalarType dtype) {
  TORCH_CHECK_NOT_IMPLEMENTED(implemented, "\"", kernel, "\" not implemented for '",
                              c10::toString(dtype), "'");
}

// The dtypes of the CPU's copying kernels (im2col, col2im).
inline bool FloatingOrBool(c10::ScalarType dtype) {
  return c10::isFloatingType(dtype) || dtype == c10::kBool;
}

}  // namespace at_mira
