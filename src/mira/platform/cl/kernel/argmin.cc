#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/kernel/arg_extremum.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Position of the smallest element along one axis.
using ArgMinKernel = ArgExtremumKernel<ArgMinOption>;

template <>
const ArgExtremumNames& ArgMinKernel::Names() {
  // The arg-min text reverses the comparisons of the arg-max kernels that follow it.
  static const ArgExtremumNames names{
      "ArgMin", {"common.h", "extremum.h", "argmin.cl", "argmax.cl"}, "argmin_x", "argmin"};
  return names;
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ArgMin",
                        WrapKernelCreator<KernelImpl, ArgMinKernel>(&ArgMin::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
