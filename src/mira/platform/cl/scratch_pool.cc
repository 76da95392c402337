/*
 * Lends OpenCL buffers from one pool per command queue and decides when they are reused, released
 * or waited for. ScratchPool::For finds or makes the pool in a registry of weak references, Lend
 * hands out a loan, and the loan's destructor calls GiveBack. A returned buffer becomes idle, or
 * is released to OpenCL but stays counted in held_bytes_ until TakeIdle sees its last command
 * complete. The registry and the pools have separate mutexes, which are not held together.
 */
#include "mira/platform/cl/scratch_pool.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Never destroyed: pools may go after static destructors have run.
struct Registry {
  // Guards the map only; what is inside a pool has the pool's own mutex.
  std::mutex mutex;
  std::map<cl_command_queue, std::weak_ptr<ScratchPool>> pools;
};

Registry& Pools() {
  static auto* registry = new Registry();
  return *registry;
}

// Every live pool, so that they can be visited without the registry's lock.
std::vector<std::shared_ptr<ScratchPool>> LivePools() {
  // The strong references leave with the result. A pool that loses its last other holder meanwhile
  // is thus destroyed after this lock is gone, which matters because its destructor takes the same
  // mutex.
  Registry& registry = Pools();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<std::shared_ptr<ScratchPool>> live;
  for (auto& [queue, pool] : registry.pools) {
    if (std::shared_ptr<ScratchPool> alive = pool.lock()) live.push_back(std::move(alive));
  }
  return live;
}

bool Completed(const ::cl::Event& event) {
  // A null event means no command has used the buffer. A failed query also counts as completed, so
  // that a buffer can't stay counted for ever.
  if (event() == nullptr) return true;
  cl_int state = CL_COMPLETE;
  // A failed command (a negative state) has ended too.
  return clGetEventInfo(event(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state,
                        nullptr) != CL_SUCCESS ||
         state <= CL_COMPLETE;
}

// Sizes in steps of a quarter of their power of two (at least a page), so that requests that differ
// a little find each other's buffers.
size_t RoundedSize(size_t bytes) {
  constexpr size_t kPage = 4096;
  // Such a buffer is not kept for reuse when it comes back, so rounding would gain nothing.
  if (bytes > ScratchPool::kBoundBytes) return bytes;
  size_t power = kPage;
  while (power * 2 <= bytes) power *= 2;
  // For 100000 bytes the power is 65536 and the step 16384, which gives 114688. For 5000 the step
  // is held at 4096, which gives 8192.
  const size_t step = std::max(kPage, power / 4);
  return (bytes + step - 1) / step * step;
}

void ReleaseAll(const std::list<cl_mem>& mems) {
  for (cl_mem mem : mems) clReleaseMemObject(mem);
}

}  // namespace

ScratchLoan::ScratchLoan(std::shared_ptr<ScratchPool> pool, cl_mem mem, size_t bytes,
                        ::cl::Event last, cl_command_queue last_queue)
    : pool_(std::move(pool)),
      mem_(mem),
      bytes_(bytes),
      last_(std::move(last)),
      last_queue_(last_queue) {}

ScratchLoan::~ScratchLoan() {
  // pool_ is still held here and let go only after this body, so the pool outlives its loans.
  pool_->GiveBack(mem_, bytes_, std::move(last_), last_queue_, abandoned_);
}

void ScratchLoan::AddWait(cl_command_queue queue, ClEventVector& wait) const {
  // No wait is needed after a completed command, nor on the pool's own in-order queue if the last
  // command ran there too. In the other cases the order has to be stated by an event.
  if (last_() == nullptr || Completed(last_)) return;
  if (queue == pool_->queue_ && last_queue_ == queue && !pool_->out_of_order_) return;
  wait.push_back(last_);
}

void ScratchLoan::Used(cl_command_queue queue, const ::cl::Event& event) {
  // Only a command of `queue` itself completes after everything queued on it before.
  cl_command_queue owner = nullptr;
  if (event() == nullptr ||
      clGetEventInfo(event(), CL_EVENT_COMMAND_QUEUE, sizeof(owner), &owner, nullptr) !=
          CL_SUCCESS ||
      owner != queue) {
    return;
  }
  // A null event or one of another queue returns above and leaves the earlier last command noted.
  last_ = event;
  last_queue_ = queue;
}

ScratchPool::ScratchPool(cl_command_queue queue) : queue_(queue) {
  clRetainCommandQueue(queue_);
  cl_command_queue_properties properties = 0;
  if (clGetCommandQueueInfo(queue_, CL_QUEUE_PROPERTIES, sizeof(properties), &properties,
                            nullptr) == CL_SUCCESS) {
    out_of_order_ = (properties & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE) != 0;
  }
  clGetCommandQueueInfo(queue_, CL_QUEUE_CONTEXT, sizeof(context_), &context_, nullptr);
}

ScratchPool::~ScratchPool() {
  {
    Registry& registry = Pools();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.pools.find(queue_);
    // Between the loss of this pool's last reference and the lock, For may have put a new pool
    // under the same queue. That entry is not expired and must stay.
    if (it != registry.pools.end() && it->second.expired()) registry.pools.erase(it);
  }
  // Just the idle blocks still own a reference; those in released_ gave theirs up when they moved
  // there.
  for (Block& block : idle_) clReleaseMemObject(block.mem);
  clReleaseCommandQueue(queue_);
}

std::shared_ptr<ScratchPool> ScratchPool::For(cl_command_queue queue) {
  Registry& registry = Pools();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Look-up and creation share one lock, so two threads asking for the same queue get the same
  // pool. A first request inserts an empty entry, which is handled like an expired one.
  std::weak_ptr<ScratchPool>& entry = registry.pools[queue];
  if (std::shared_ptr<ScratchPool> pool = entry.lock()) return pool;
  std::shared_ptr<ScratchPool> pool(new ScratchPool(queue));
  entry = pool;
  return pool;
}

std::unique_ptr<ScratchPool::Loan> ScratchPool::Lend(const std::shared_ptr<ScratchPool>& pool,
                                                     size_t bytes) {
  // OpenCL refuses a buffer of zero bytes.
  bytes = std::max<size_t>(bytes, 1);
  const size_t size = RoundedSize(bytes);
  std::unique_lock<std::mutex> lock(pool->mutex_);
  for (;;) {
    // No period is below 0, so this takes no idle buffer; it only stops counting released ones
    // whose commands have completed.
    ReleaseAll(pool->TakeIdle(0));
    // The smallest idle buffer that is large enough.
    auto best = pool->idle_.end();
    for (auto it = pool->idle_.begin(); it != pool->idle_.end(); ++it) {
      // Compared with the bytes asked for, not the rounded size: a request for 5000 with 8192 and
      // 16384 idle takes the 8192.
      if (it->bytes >= bytes && (best == pool->idle_.end() || it->bytes < best->bytes)) best = it;
    }
    if (best != pool->idle_.end()) {
      Block block = std::move(*best);
      pool->idle_.erase(best);
      return std::unique_ptr<Loan>(
          new Loan(pool, block.mem, block.bytes, std::move(block.last), block.last_queue));
    }
    // When everything held is out on loan, waiting here could never help, so the buffer is made
    // even past the bound. This also lets through a single request larger than the bound.
    const bool nothing_to_free = pool->idle_.empty() && pool->released_.empty();
    if (pool->held_bytes_ + size <= kBoundBytes || nothing_to_free) {
      cl_int status = CL_SUCCESS;
      cl_mem mem = clCreateBuffer(pool->context_, CL_MEM_READ_WRITE, size, nullptr, &status);
      if (status != CL_SUCCESS) {
        throw std::runtime_error(
            MakeMessage("Create CL scratch buffer of ", size, " bytes fail, reason :",
                        StrErrcode(status)));
      }
      pool->held_bytes_ += size;
      ++pool->held_buffers_;
      return std::unique_ptr<Loan>(new Loan(pool, mem, size, ::cl::Event(), nullptr));
    }
    if (!pool->idle_.empty()) {
      // The bound would be passed: the buffer given back longest ago goes to OpenCL, which frees
      // it once its last command has run.
      Block block = std::move(pool->idle_.front());
      pool->idle_.pop_front();
      // Drops the pool's reference, but the block stays counted while its command runs. With 40
      // MiB held and 16 MiB wanted, the loop goes round again to see whether enough has been
      // freed.
      clReleaseMemObject(block.mem);
      pool->released_.push_back(std::move(block));
      continue;
    }
    // Only buffers whose commands still run: the oldest is waited for.
    ::cl::Event oldest = pool->released_.front().last;
    // Others can lend and give back during the wait. `oldest` is a copy that keeps the event alive
    // if another thread removes the block, and it is not null, since TakeIdle has just dropped
    // such blocks.
    lock.unlock();
    // It may wait behind a held run's gate.
    ReleaseHeldLaunches();
    cl_event handle = oldest();
    clWaitForEvents(1, &handle);
    lock.lock();
  }
}

void ScratchPool::GiveBack(cl_mem mem, size_t bytes, ::cl::Event last,
                           cl_command_queue last_queue, bool abandoned) {
  std::list<cl_mem> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Block block{mem, bytes, std::move(last), last_queue, period_};
    // Idle blocks are appended, which keeps the one given back longest ago at the front for Lend.
    // Past the bound the buffer is released instead of kept.
    if (!abandoned && held_bytes_ <= kBoundBytes) {
      idle_.push_back(std::move(block));
      return;
    }
    released.push_back(mem);
    released_.push_back(std::move(block));
    // Abandoned: its commands are not known, so its bytes are not counted as still in use.
    if (abandoned) released_.back().last = ::cl::Event();
    ReleaseAll(TakeIdle(0));
  }
  ReleaseAll(released);
}

std::list<cl_mem> ScratchPool::TakeIdle(uint64_t period) {
  std::list<cl_mem> mems;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->period < period) {
      mems.push_back(it->mem);
      // The block moves to released_ first, so the loop below uncounts it in this same call if its
      // command has already completed.
      released_.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = released_.begin(); it != released_.end();) {
    if (Completed(it->last)) {
      held_bytes_ -= it->bytes;
      --held_buffers_;
      it = released_.erase(it);
    } else {
      ++it;
    }
  }
  return mems;
}

void ScratchPool::Finished(cl_command_queue queue) {
  // Declared outside the registry's lock, so that if this turns out to be the last reference, the
  // pool's destructor can take that lock.
  std::shared_ptr<ScratchPool> pool;
  {
    Registry& registry = Pools();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.pools.find(queue);
    if (it == registry.pools.end()) return;
    pool = it->second.lock();
  }
  if (pool == nullptr) return;
  std::list<cl_mem> released;
  {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    // A buffer given back in period 3 survives the finish that ends period 3, as 3 is not below 3,
    // and is taken by the next one, when the period is 4.
    released = pool->TakeIdle(pool->period_);
    ++pool->period_;
  }
  ReleaseAll(released);
}

void ScratchPool::ReleaseIdle() {
  for (const std::shared_ptr<ScratchPool>& pool : LivePools()) {
    std::list<cl_mem> released;
    {
      std::lock_guard<std::mutex> lock(pool->mutex_);
      // The maximum lies above any period reached in practice, so all idle blocks qualify. Buffers
      // on loan are not in the list and stay untouched.
      released = pool->TakeIdle(std::numeric_limits<uint64_t>::max());
    }
    ReleaseAll(released);
  }
}

size_t ScratchPool::HeldBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count falls only in TakeIdle, so a released buffer whose command has completed is included
  // until the next call that sweeps.
  return held_bytes_;
}

size_t ScratchPool::HeldBuffers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_buffers_;
}

}  // namespace cl
}  // namespace mira
