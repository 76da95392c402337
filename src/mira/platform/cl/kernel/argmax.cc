#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/kernel/arg_extremum.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Position of the largest element along one axis.
using ArgMaxKernel = ArgExtremumKernel<ArgMaxOption>;

template <>
const ArgExtremumNames& ArgMaxKernel::Names() {
  static const ArgExtremumNames names{
      "Argmax", {"common.h", "extremum.h", "argmax.cl"}, "argmax_x", "argmax"};
  return names;
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ArgMax",
                        WrapKernelCreator<KernelImpl, ArgMaxKernel>(&ArgMax::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
