#pragma once

#include "mira/module.h"
#include "mira/platform/cl/kernel_impl.h"

namespace mira {
namespace cl {

// The OpenCL backend's registry of kernel creators, buffer allocators and coefficient encoders
// (platform name "CL"). Filled while the library loads; read-only afterwards.
class ClModule : public Module<KernelImpl> {
 public:
  static ClModule& singleton();

 private:
  ClModule();
};

}  // namespace cl
}  // namespace mira
