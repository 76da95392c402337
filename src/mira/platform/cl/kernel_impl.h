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
class ScratchLoan;
class ScratchPool;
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

  // Whether MakeSubKernel with these arguments would find its program built (in the session or
  // the process), so that a kernel class with several equivalent forms can take one it has.
  static bool ProgramBuilt(const SessionImpl& session, const std::string& key,
                           const std::vector<std::string>& sources, const BuildOption& options);

  const std::vector<std::shared_ptr<KernelUnit>>& sub_kernels() const { return sub_kernels_; }

  // The queue that makes the kernel gives its scratch pool before Compile.
  void SetScratchPool(std::shared_ptr<ScratchPool> pool);
  // For the queue that enqueues the kernel's commands on `queue`: before them, what they must wait
  // for besides the caller's list (earlier users of the scratch on other queues); after them,
  // `event` completes after the last of them; on a failure part way, the scratch is not reused.
  void AddScratchWaits(cl_command_queue queue, ClEventVector& wait) const;
  void ScratchUsed(cl_command_queue queue, const ::cl::Event& event);
  void AbandonScratch();

 protected:
  explicit KernelImpl(const std::string& name);

  // Memory of `bytes` bytes (at least one) that only this kernel's commands use, with undefined
  // values: borrowed from the scratch pool of the queue that made the kernel and given back when
  // the kernel goes, so that queued work holds no memory of its own (made afresh for a kernel that
  // no queue made).
  Buffer Scratch(const std::shared_ptr<SessionImpl>& session, size_t bytes);

 private:
  std::string name_;
  std::vector<std::shared_ptr<KernelUnit>> sub_kernels_;
  std::shared_ptr<ScratchPool> scratch_pool_;
  std::vector<std::unique_ptr<ScratchLoan>> loans_;
};

}  // namespace cl
}  // namespace mira
