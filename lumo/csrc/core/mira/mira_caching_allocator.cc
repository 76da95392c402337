#include "core/mira/mira_caching_allocator.h"

#include <c10/util/Exception.h>

#include <atomic>
#include <iomanip>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira_stream.h"
#include "mira/platform/cl/scratch_pool.h"

namespace c10 {
namespace mira {
namespace CachingAllocator {
namespace {

using ::c10::CachingAllocator::StatArray;
using ::c10::CachingAllocator::StatType;
using ::c10::CachingDeviceAllocator::DeviceStats;

// The unused share of a buffer is at most a quarter: sizes round up to a step of a quarter of
// the power of two below them, at least 512 bytes.
size_t SizeClass(size_t n) {
  size_t step = 512;
  if (n > 2048) step = size_t{1} << (63 - __builtin_clzll(n) - 2);
  return (n + step - 1) / step * step;
}

// What OpenCL answers for a buffer the device cannot make: larger than its largest single buffer,
// or more than the memory left.
bool OutOfMemory(int status) {
  return status == CL_INVALID_BUFFER_SIZE || status == CL_MEM_OBJECT_ALLOCATION_FAILURE ||
         status == CL_OUT_OF_RESOURCES || status == CL_OUT_OF_HOST_MEMORY;
}

std::string GiB(uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << static_cast<double>(bytes) / (1 << 30) << " GiB";
  return text.str();
}

// Statistics split buffers into a small and a large pool at the framework's usual boundary.
constexpr size_t kSmallSize = size_t{1} << 20;

StatType PoolOf(size_t size) {
  return size < kSmallSize ? StatType::SMALL_POOL : StatType::LARGE_POOL;
}

// Adds `amount` to the total and to the pool of a buffer of `size` bytes.
void Increase(StatArray& stats, size_t size, size_t amount) {
  for (StatType type : {StatType::AGGREGATE, PoolOf(size)}) {
    stats[static_cast<size_t>(type)].increase(amount);
  }
}

void Decrease(StatArray& stats, size_t size, size_t amount) {
  for (StatType type : {StatType::AGGREGATE, PoolOf(size)}) {
    stats[static_cast<size_t>(type)].decrease(amount);
  }
}

// Every figure with a peak and a history: the pool breakdowns and the oversize counts.
template <typename F>
void ForEachStat(DeviceStats& stats, F f) {
  for (StatArray* array : {&stats.allocation, &stats.segment, &stats.active, &stats.inactive_split,
                           &stats.allocated_bytes, &stats.reserved_bytes, &stats.active_bytes,
                           &stats.inactive_split_bytes, &stats.requested_bytes}) {
    for (auto& stat : *array) f(stat);
  }
  f(stats.oversize_allocations);
  f(stats.oversize_segments);
}

void Recycle(void* ptr);

// Freed buffers wait in pools, one per device and size class, and are handed out again, so a
// fresh tensor costs neither a buffer creation nor the first touch of its pages. Reuse is safe
// without events: every command of a device runs on its one in-order queue, so whatever uses
// a reused buffer is ordered after every earlier use of it. The statistics count a buffer by
// its size class; what the storage asked for is the requested figure.
class NativeCachingAllocator final : public MiraAllocator {
 public:
  // The deleter of zero-byte allocations: there is nothing to release.
  static void free(void* ptr) {}

  c10::DataPtr allocate(size_t n) override {
    // A forked child never reaches the pools, whose lock a thread that did not come along may
    // hold, nor buffers that a queue of the parent's may still be writing.
    cl::ClCheckNotInBadFork();
    c10::DeviceIndex device = -1;
    MIRA_CHECK_ERROR(GetDevice(&device));
    const c10::Device where(c10::DeviceType::PrivateUse1, device);
    if (n == 0) return {nullptr, nullptr, &free, where};
    const size_t size = SizeClass(n);
    void* pooled = TakeCached(device, size);
    if (pooled == nullptr) pooled = CreateSegment(device, size, n);
    // The storage sees a buffer of exactly its size: a sub-buffer at the start of the pooled one.
    void* buffer = pooled;
    if (n != size) {
      cl_int status = CL_SUCCESS;
      const cl_buffer_region region{0, n};
      cl_mem sub = clCreateSubBuffer(cl::ClGetMem(pooled), CL_MEM_READ_WRITE,
                                     CL_BUFFER_CREATE_TYPE_REGION, &region, &status);
      if (status != CL_SUCCESS) Pool(device, size, pooled);
      MIRA_CHECK_ERROR(status);
      buffer = new ::cl::Buffer(sub);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    live_.emplace(buffer, Block{device, size, n, pooled});
    DeviceStats& stats = stats_[device];
    Increase(stats.allocation, size, 1);
    Increase(stats.active, size, 1);
    Increase(stats.allocated_bytes, size, size);
    Increase(stats.active_bytes, size, size);
    Increase(stats.requested_bytes, size, n);
    return {buffer, buffer, &Recycle, where};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &Recycle; }

  // Data pointers are buffer objects, not memory, so a byte copy goes through the device queue.
  void copy_data(void* dest, const void* src, std::size_t count) const override {
    cl::ClCheckNotInBadFork();
    if (count == 0) return;
    MIRA_CHECK_ERROR(cl::MiraMemcpy(dest, src, count, cl::MiraMemcpyMode::kDeviceToDevice,
                                    getCurrentMiraStream(-1).stream(),
                                    /*non_blocking=*/false));
  }

  // Takes back a buffer: one of this allocator's goes back to its pool; any other buffer
  // object (made by ClMalloc and given the raw deleter) is released.
  void Give(void* buffer) {
    // A forked child's copy of a buffer is left alone, like everything else of the parent's.
    if (cl::ClInBadFork()) return;
    Block block{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = live_.find(buffer);
      if (it != live_.end()) {
        block = it->second;
        live_.erase(it);
        DeviceStats& stats = stats_[block.device];
        Decrease(stats.allocation, block.size, 1);
        Decrease(stats.active, block.size, 1);
        Decrease(stats.allocated_bytes, block.size, block.size);
        Decrease(stats.active_bytes, block.size, block.size);
        Decrease(stats.requested_bytes, block.size, block.requested);
      }
    }
    if (block.pooled != buffer) cl::ClFree(buffer);
    if (block.pooled != nullptr) Pool(block.device, block.size, block.pooled);
  }

  // Keeps an idle buffer for reuse, or releases it when the pools are full.
  void Pool(c10::DeviceIndex device, size_t size, void* pooled) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cached_bytes_ + size <= kMaxCachedBytes) {
        pools_[{device, size}].push_back(pooled);
        cached_bytes_ += size;
        return;
      }
      NoteSegmentFreed(device, size);
    }
    cl::ClFree(pooled);
  }

  // Releases every pooled buffer of `device`, or of every device. Commands still queued on a
  // released buffer keep it: OpenCL deletes a memory object only after they have finished.
  void ReleaseCached(std::optional<c10::DeviceIndex> device) {
    std::vector<void*> released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = pools_.begin(); it != pools_.end();) {
        const auto [pool_device, size] = it->first;
        if (device.has_value() && pool_device != *device) {
          ++it;
          continue;
        }
        for (void* buffer : it->second) {
          released.push_back(buffer);
          cached_bytes_ -= size;
          NoteSegmentFreed(pool_device, size);
        }
        it = pools_.erase(it);
      }
    }
    for (void* buffer : released) cl::ClFree(buffer);
  }

  // Only the default pool exists; there are no private pools to empty. The operators' idle
  // scratch goes too.
  void emptyCache(c10::MempoolId_t mempool_id) override {
    cl::ClCheckNotInBadFork();
    if (mempool_id != c10::MempoolId_t{0, 0}) return;
    ReleaseCached(std::nullopt);
    ::mira::cl::ScratchPool::ReleaseIdle();
  }

  // A device has one queue, so no buffer is ever used on a stream other than its own.
  void recordStream(const c10::DataPtr& ptr, c10::Stream stream) override {}

  DeviceStats getDeviceStats(c10::DeviceIndex device) override {
    device = CheckedDevice(device);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stats_.find(device);
    return it == stats_.end() ? DeviceStats() : it->second;
  }

  void resetAccumulatedStats(c10::DeviceIndex device) override {
    device = CheckedDevice(device);
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceStats& stats = stats_[device];
    ForEachStat(stats, [](::c10::CachingAllocator::Stat& stat) { stat.reset_accumulated(); });
    stats.num_alloc_retries = 0;
    stats.num_ooms = 0;
    stats.num_sync_all_streams = 0;
    stats.num_device_alloc = 0;
    stats.num_device_free = 0;
    stats.num_oom_rejections = 0;
  }

  void resetPeakStats(c10::DeviceIndex device) override {
    device = CheckedDevice(device);
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceStats& stats = stats_[device];
    ForEachStat(stats, [](::c10::CachingAllocator::Stat& stat) { stat.reset_peak(); });
  }

  void* raw_alloc(size_t nbytes) override { return nullptr; }
  void raw_delete(void* ptr) override { free(ptr); }
  void init(int device_count) override {}
  bool initialized() override { return true; }
  void setMemoryFraction(double fraction, c10::DeviceIndex device) override {}
  void* getBaseAllocation(void* ptr, size_t* size) override {
    TORCH_CHECK(false, "getBaseAllocation is not supported by the ", name(), " allocator");
  }
  std::string name() override { return "art_native"; }
  bool isHistoryEnabled() override { return false; }
  void recordHistory(bool enabled, CreateContextFn context_recorder, size_t alloc_trace_max_entries,
                     RecordContext when) override {}
  void attachOutOfMemoryObserver(OutOfMemoryObserver observer) override {}

 private:
  // A buffer handed out: the pooled buffer of `size` bytes it is, or is the start of, and the
  // byte count its storage asked for.
  struct Block {
    c10::DeviceIndex device;
    size_t size;
    size_t requested;
    void* pooled;
  };

  // Pooled bytes above this are released at once rather than kept.
  static constexpr size_t kMaxCachedBytes = size_t{2} << 30;

  // -1 is the calling thread's current device.
  static c10::DeviceIndex CheckedDevice(c10::DeviceIndex device) {
    cl::ClCheckNotInBadFork();
    if (device == -1) return current_device();
    TORCH_CHECK(device >= 0 && device < device_count(), "Invalid device argument ",
                static_cast<int>(device), ": the nyx device count is ", device_count());
    return device;
  }

  void* TakeCached(c10::DeviceIndex device, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pools_.find({device, size});
    if (it == pools_.end() || it->second.empty()) return nullptr;
    void* buffer = it->second.back();
    it->second.pop_back();
    cached_bytes_ -= size;
    return buffer;
  }

  // A new OpenCL buffer of `size` bytes on `device`, for `requested` bytes.
  void* CreateSegment(c10::DeviceIndex device, size_t size, size_t requested) {
    const ::cl::Context& context = cl::ClGetDeviceObj(device).context();
    void* pooled = nullptr;
    int status = cl::ClMalloc(context, &pooled, size);
    bool retried = false;
    if (status != 0) {
      // What the pools hold may be what the device lacks: give it back and try once more.
      ReleaseCached(device);
      status = cl::ClMalloc(context, &pooled, size);
      retried = true;
    }
    size_t reserved = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      DeviceStats& stats = stats_[device];
      stats.num_alloc_retries += retried ? 1 : 0;
      if (status != 0) {
        ++stats.num_ooms;
      } else {
        Increase(stats.segment, size, 1);
        Increase(stats.reserved_bytes, size, size);
        ++stats.num_device_alloc;
      }
      reserved = stats.reserved_bytes[static_cast<size_t>(StatType::AGGREGATE)].current;
    }
    if (OutOfMemory(status)) RaiseOutOfMemory(device, size, requested, reserved);
    MIRA_CHECK_ERROR(status);
    return pooled;
  }

  // Raises the framework's out-of-memory error for a buffer of `size` bytes that `device` could
  // not make, with what the program can change: the request against the device's limits.
  [[noreturn]] static void RaiseOutOfMemory(c10::DeviceIndex device, size_t size,
                                            size_t requested, size_t reserved) {
    const ::cl::Device where = cl::ClGetDeviceObj(device).device();
    const uint64_t largest = where.getInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>();
    const uint64_t total = where.getInfo<CL_DEVICE_GLOBAL_MEM_SIZE>();
    const std::string buffer =
        size == requested ? std::string() : c10::str(", in a buffer of ", size, " bytes");
    TORCH_CHECK_WITH(OutOfMemoryError, false, "NYX out of memory. Tried to allocate ",
                     GiB(requested), " (", requested, " bytes", buffer, ") on nyx:",
                     static_cast<int>(device), ". Its largest single buffer is ", GiB(largest),
                     " (", largest, " bytes), of ", GiB(total),
                     " of device memory; this process holds ", GiB(reserved),
                     " (pooled buffers that no tensor used were given back before a second try)");
  }

  // Called with the lock held, for a pooled buffer about to be released.
  void NoteSegmentFreed(c10::DeviceIndex device, size_t size) {
    DeviceStats& stats = stats_[device];
    Decrease(stats.segment, size, 1);
    Decrease(stats.reserved_bytes, size, size);
    ++stats.num_device_free;
  }

  std::mutex mutex_;
  std::unordered_map<void*, Block> live_;  // By the data pointer handed out.
  std::map<std::pair<c10::DeviceIndex, size_t>, std::vector<void*>> pools_;
  size_t cached_bytes_ = 0;
  std::unordered_map<c10::DeviceIndex, DeviceStats> stats_;
};

// Reached from the load-time registration, which may run before this file's own statics, and
// from deleters that may run during exit: never destroyed.
NativeCachingAllocator& caching_allocator() {
  static auto* instance = new NativeCachingAllocator();
  return *instance;
}

void Recycle(void* ptr) {
  if (ptr != nullptr) caching_allocator().Give(ptr);
}

std::atomic<MiraAllocator*> allocator{nullptr};

}  // namespace

MiraAllocator* get() { return allocator.load(); }

void registerAllocator() {
  c10::SetAllocator(c10::DeviceType::PrivateUse1, &caching_allocator(), /*priority=*/0);
  allocator.store(&caching_allocator());
}

}  // namespace CachingAllocator
}  // namespace mira
}  // namespace c10
