#include "mira/platform/cl/kernel_impl.h"

#include "mira/platform/cl/program.h"
#include "mira/platform/cl/session_impl.h"

namespace mira {
namespace cl {

KernelImpl::KernelImpl(const std::string& name) : name_(name) {}

KernelImpl::~KernelImpl() {
  for (std::shared_ptr<KernelUnit>& unit : sub_kernels_) unit.reset();
}

const std::string& KernelImpl::name() const { return name_; }

ClEventVector KernelImpl::BeforeEnqueue(std::shared_ptr<QueueImpl> /*queue*/,
                                        const ClEventVector& wait) const {
  return wait;
}

ClEventVector KernelImpl::AfterEnqueue(std::shared_ptr<QueueImpl> /*queue*/,
                                       const ClEventVector& wait) const {
  return wait;
}

std::shared_ptr<KernelUnit> KernelImpl::MakeSubKernel(std::shared_ptr<SessionImpl> session,
                                                      const std::string& key,
                                                      const std::vector<std::string>& sources,
                                                      const BuildOption& options,
                                                      const std::string& kernel_name) {
  std::string program_key = key + "(" + options.str() + ")";
  std::shared_ptr<Program> program =
      session->LoadOrBuildProgram<ClSourceProgram>(program_key, sources, options);
  std::shared_ptr<KernelUnit> unit = program->CreateKernel(kernel_name);
  sub_kernels_.push_back(unit);
  return unit;
}

}  // namespace cl
}  // namespace mira
