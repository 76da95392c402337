#pragma once

#include <CL/opencl.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "mira/platform/cl/event_impl.h"

namespace mira {
namespace cl {

class ScratchLoan;

// The scratch memory of one OpenCL command queue: buffers that a kernel object needs only for its
// own commands (packed or transposed copies of an operand, partial results). Operators return once
// their work is queued, and a thousand commands may wait, so scratch is not made per call: a kernel
// borrows it when it is made, and gives it back when it goes. A buffer given back serves the next
// kernel of the same in-order queue at once, since the queue runs that kernel's commands after every
// command before them; a kernel enqueued on another queue waits for the buffer's last command
// first. The bytes a queue holds are bounded: a loan that would pass kBoundBytes first gives idle
// buffers back to OpenCL, waiting for their last command where it still runs. Thread-safe; shared
// by every queue object over one OpenCL queue.
class ScratchPool {
 public:
  using Loan = ScratchLoan;

  // Enough for the largest scratch of an ordinary operator (a packed mat2 takes up to 16 MiB)
  // a few times over. A single loan larger than this is made and, once given back, released.
  static constexpr size_t kBoundBytes = size_t{48} << 20;

  // The pool of `queue`, made on first use; it holds a reference to the queue.
  static std::shared_ptr<ScratchPool> For(cl_command_queue queue);
  // After a finish of `queue` (its commands so far are complete): the idle buffers that no loan
  // has taken since the finish before go back to OpenCL. A program that keeps queueing the same
  // operators between finishes keeps its scratch; one that stops gives it back.
  static void Finished(cl_command_queue queue);
  // Gives every idle buffer of every queue back to OpenCL, once its last command has completed.
  static void ReleaseIdle();

  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;
  ~ScratchPool();

  // A buffer of at least `bytes` bytes (at least one), for commands that `pool` runs or that wait
  // for the loan. May wait for earlier commands to keep the bound; failure to make a buffer raises
  // std::runtime_error.
  static std::unique_ptr<Loan> Lend(const std::shared_ptr<ScratchPool>& pool, size_t bytes);

  // For tests: the bytes and buffers the pool holds, lent and idle, counting those given back to
  // OpenCL whose last command may still run.
  size_t HeldBytes() const;
  size_t HeldBuffers() const;

 private:
  friend class ScratchLoan;
  struct Block {
    cl_mem mem = nullptr;
    size_t bytes = 0;
    ::cl::Event last;  // The last command that used it, or null.
    cl_command_queue last_queue = nullptr;
    uint64_t period = 0;  // The finish period in which it was last lent.
  };

  explicit ScratchPool(cl_command_queue queue);
  void GiveBack(cl_mem mem, size_t bytes, ::cl::Event last, cl_command_queue last_queue,
                bool abandoned);
  // Releases the idle blocks lent before `period` (all when it is the maximum) whose last command
  // has completed, and forgets released blocks whose last command has. Under the lock; answers the
  // memory objects to release outside it.
  std::list<cl_mem> TakeIdle(uint64_t period);

  cl_command_queue queue_;
  bool out_of_order_ = false;
  cl_context context_ = nullptr;
  mutable std::mutex mutex_;
  std::list<Block> idle_;
  // Given back to OpenCL while their last command might run: OpenCL frees them when it ends.
  std::list<Block> released_;
  size_t held_bytes_ = 0;
  size_t held_buffers_ = 0;
  uint64_t period_ = 0;
};

// One buffer borrowed from a ScratchPool, given back when destroyed. Its values are undefined.
class ScratchLoan {
 public:
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;
  ~ScratchLoan();

  cl_mem mem() const { return mem_; }
  size_t bytes() const { return bytes_; }
  // Before commands on `queue` that use the buffer: appends to `wait` the buffer's last command
  // where `queue` does not surely run after it (it ran on another queue, or the queue runs its
  // commands out of order).
  void AddWait(cl_command_queue queue, ClEventVector& wait) const;
  // After them: `event` (which may be null) completes after the last of them.
  void Used(cl_command_queue queue, const ::cl::Event& event);
  // Commands that use the buffer may have been enqueued without being noted: it goes back to
  // OpenCL rather than to the pool.
  void Abandon() { abandoned_ = true; }

 private:
  friend class ScratchPool;
  ScratchLoan(std::shared_ptr<ScratchPool> pool, cl_mem mem, size_t bytes, ::cl::Event last,
              cl_command_queue last_queue);

  std::shared_ptr<ScratchPool> pool_;
  cl_mem mem_;
  size_t bytes_;
  ::cl::Event last_;
  cl_command_queue last_queue_;
  bool abandoned_ = false;
};

}  // namespace cl
}  // namespace mira
