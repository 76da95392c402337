#include "core/mira/mira_caching_allocator.h"

#include <c10/util/Exception.h>

#include <atomic>

#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira_stream.h"

namespace c10 {
namespace mira {
namespace CachingAllocator {
namespace {

// Pass-through: each allocation is one OpenCL buffer, released by its data pointer's deleter.
class NativeCachingAllocator final : public MiraAllocator {
 public:
  // The deleter of zero-byte allocations: there is nothing to release.
  static void free(void* ptr) {}

  c10::DataPtr allocate(size_t n) override {
    c10::DeviceIndex device = -1;
    MIRA_CHECK_ERROR(GetDevice(&device));
    const c10::Device where(c10::DeviceType::PrivateUse1, device);
    if (n == 0) return {nullptr, nullptr, &free, where};
    void* buffer = nullptr;
    MIRA_CHECK_ERROR(cl::ClMalloc(cl::ClGetDeviceObj(device).context(), &buffer, n));
    return {buffer, buffer, &cl::ClFree, where};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &cl::ClFree; }

  // Data pointers are buffer objects, not memory, so a byte copy goes through the device queue.
  void copy_data(void* dest, const void* src, std::size_t count) const override {
    if (count == 0) return;
    MIRA_CHECK_ERROR(cl::MiraMemcpy(dest, src, count, cl::MiraMemcpyMode::kDeviceToDevice,
                                    getCurrentMiraStream(-1).stream(),
                                    /*non_blocking=*/false));
  }

  void* raw_alloc(size_t nbytes) override { return nullptr; }
  void raw_delete(void* ptr) override { free(ptr); }
  void init(int device_count) override {}
  bool initialized() override { return true; }
  void setMemoryFraction(double fraction, c10::DeviceIndex device) override {}
  void* getBaseAllocation(void* ptr, size_t* size) override {
    TORCH_CHECK(false, "getBaseAllocation is not supported by the ", name(), " allocator");
  }
  void resetAccumulatedStats(c10::DeviceIndex device) override {}
  void resetPeakStats(c10::DeviceIndex device) override {}
  std::string name() override { return "art_native"; }
  bool isHistoryEnabled() override { return false; }
  void recordHistory(bool enabled, CreateContextFn context_recorder, size_t alloc_trace_max_entries,
                     RecordContext when) override {}
  void attachOutOfMemoryObserver(OutOfMemoryObserver observer) override {}
};

// Reached from the load-time registration, which may run before this file's own statics.
NativeCachingAllocator& caching_allocator() {
  static NativeCachingAllocator instance;
  return instance;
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
