#pragma once

#include <memory>
#include <string>
#include <utility>

namespace mira {

class IKernelImpl {
 public:
  virtual const std::string& name() const = 0;
  virtual bool Verify() const = 0;
  virtual ~IKernelImpl() = default;
};

// Handle sharing a created, verified and compiled kernel object.
class Kernel {
 public:
  Kernel() = default;
  explicit Kernel(std::shared_ptr<IKernelImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<IKernelImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<IKernelImpl> impl_;
};

}  // namespace mira
