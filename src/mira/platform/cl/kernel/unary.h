#pragma once

#include <memory>
#include <string>

#include "mira/platform/cl/kernel/flat_layout.h"

namespace mira {
namespace cl {

// Appends to `kernel` one unit of the `Unary` entry point of "unary.cl" (program key
// "<kernel name>::test") computing `op` in `accum` from `input` into `output`. `with_tril_flag`
// adds the IS_TRIL=0 definition that the unary kernel's option text carries.
void AppendUnaryUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                     const std::string& op, DataType accum, float alpha, const FlatOperand& input,
                     const FlatOperand& output, bool with_tril_flag);

}  // namespace cl
}  // namespace mira
