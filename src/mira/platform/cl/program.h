#pragma once

#include <CL/opencl.hpp>
#include <memory>
#include <string>
#include <vector>

namespace mira {
namespace cl {

class BuildOption;
class KernelPool;
class KernelUnit;
class SessionImpl;

// A built OpenCL program and the program key it was built under.
class Program {
 public:
  explicit Program(const std::string& name);

  // A new unit for the kernel function `kernel_name` of this program.
  std::shared_ptr<KernelUnit> CreateKernel(const std::string& kernel_name) const;

  const std::string& name() const { return name_; }
  const ::cl::Program& program() const { return program_; }

 protected:
  std::string name_;
  ::cl::Program program_;
  // Kernel objects of this program between units; shared with the units that hold one.
  std::shared_ptr<KernelPool> kernels_;
};

// A program built from registered embedded sources, joined in list order (headers first).
class ClSourceProgram : public Program {
 public:
  ClSourceProgram(std::shared_ptr<SessionImpl> session, const std::string& key,
                  std::vector<std::string> sources, const BuildOption& options);
};

}  // namespace cl
}  // namespace mira
