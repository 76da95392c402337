#include "core/mira/mira_host_allocator.h"

#include <c10/core/impl/alloc_cpu.h>

#include <map>
#include <mutex>

#include "core/mira/interface/cl_interface.h"

namespace c10 {
namespace mira {
namespace {

class PinnedHostAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t n) override {
    // Pinned memory is the device's to transfer from, which a forked child cannot use.
    cl::ClCheckNotInBadFork();
    void* data = n == 0 ? nullptr : c10::alloc_cpu(n);
    if (data != nullptr) {
      std::lock_guard<std::mutex> lock(mutex());
      blocks()[data] = n;
    }
    return {data, data, &Delete, c10::Device(c10::DeviceType::CPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &Delete; }

  void copy_data(void* dest, const void* src, std::size_t count) const override {
    default_copy_data(dest, src, count);
  }

  // A forked child takes none of these locks: a thread that did not come along may hold one. Its
  // copies of the parent's blocks are ordinary memory to it.
  static bool Contains(const void* ptr) {
    if (cl::ClInBadFork()) return false;
    std::lock_guard<std::mutex> lock(mutex());
    auto& map = blocks();
    auto it = map.upper_bound(const_cast<void*>(ptr));
    if (it == map.begin()) return false;
    --it;
    const auto* begin = static_cast<const char*>(it->first);
    return static_cast<const char*>(ptr) < begin + it->second;
  }

 private:
  static void Delete(void* ptr) {
    if (ptr == nullptr) return;
    if (!cl::ClInBadFork()) {
      std::lock_guard<std::mutex> lock(mutex());
      blocks().erase(ptr);
    }
    c10::free_cpu(ptr);
  }

  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  // Block start -> size, ordered so that an interior pointer finds its block.
  static std::map<void*, size_t>& blocks() {
    static auto* instance = new std::map<void*, size_t>();
    return *instance;
  }
};

}  // namespace

c10::Allocator* getPinnedHostAllocator() {
  static PinnedHostAllocator instance;
  return &instance;
}

bool isPinnedHostPtr(const void* ptr) {
  return ptr != nullptr && PinnedHostAllocator::Contains(ptr);
}

}  // namespace mira
}  // namespace c10
