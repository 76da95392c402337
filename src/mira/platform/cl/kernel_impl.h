#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mira/kernel.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/event_impl.h"
#include "mira/platform/cl/kernel_unit.h"

namespace mira {
namespace cl {

class QueueImpl;
class SessionImpl;

// Base of every OpenCL kernel class. One object stands for one operator call: Verify checks the
// operands, Compile makes the kernel units (through MakeSubKernel only), and the queue runs
// BeforeEnqueue, the units in order, then AfterEnqueue. Always made by std::make_shared.
class KernelImpl : public IKernelImpl, public std::enable_shared_from_this<KernelImpl> {
 public:
  const std::string& name() const override;
  bool Verify() const override = 0;
  ~KernelImpl() override;
  virtual void Compile(std::shared_ptr<SessionImpl> session) = 0;
  // Work to enqueue before the units (after `wait`); returns what the units must wait for.
  virtual ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                                      const ClEventVector& wait) const;
  // Work to enqueue after the units; `wait` holds the last unit's event.
  virtual ClEventVector AfterEnqueue(std::shared_ptr<QueueImpl> queue,
                                     const ClEventVector& wait) const;

  // A new unit for `kernel_name`, appended to the units, from the program of `sources` built
  // with `options`. The session builds a program once per key and option text, and keeps it.
  std::shared_ptr<KernelUnit> MakeSubKernel(std::shared_ptr<SessionImpl> session,
                                            const std::string& key,
                                            const std::vector<std::string>& sources,
                                            const BuildOption& options,
                                            const std::string& kernel_name);

  const std::vector<std::shared_ptr<KernelUnit>>& sub_kernels() const { return sub_kernels_; }

 protected:
  explicit KernelImpl(const std::string& name);

 private:
  std::string name_;
  std::vector<std::shared_ptr<KernelUnit>> sub_kernels_;
};

}  // namespace cl
}  // namespace mira
