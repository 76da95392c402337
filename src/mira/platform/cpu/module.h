#pragma once

#include "mira/module.h"
#include "mira/platform/cpu/kernel_impl.h"

namespace mira {
namespace cpu {

// The CPU backend's registry (platform name "CPU"): its kernels and the allocator "MakeBuffer".
// Filled while the library loads; read-only afterwards.
class CpuModule : public Module<KernelImpl> {
 public:
  static CpuModule& singleton();

 private:
  CpuModule() : Module<KernelImpl>("CPU") {}
};

}  // namespace cpu
}  // namespace mira
