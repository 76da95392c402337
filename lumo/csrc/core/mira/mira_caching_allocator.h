#pragma once

#include <c10/core/Allocator.h>
#include <c10/core/CachingDeviceAllocator.h>
#include <c10/core/Device.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace c10 {
namespace mira {
namespace CachingAllocator {

enum struct RecordContext : int32_t {
  NEVER = 0,
  STATE = 1,
  ALLOC = 2,
  ALL = 3,
};

using CreateContextFn = std::shared_ptr<c10::GatheredContext> (*)();
using OutOfMemoryObserver = std::function<void(int64_t, int64_t, int64_t, int64_t)>;

// The device allocator interface. A device data pointer is a heap `::cl::Buffer` object, as
// data and as context. `initialized`, the statistics and `emptyCache` come from the framework's
// device allocator, through which its accelerator memory queries reach this allocator.
class MiraAllocator : public c10::DeviceAllocator {
 public:
  virtual void* raw_alloc(size_t nbytes) = 0;
  virtual void raw_delete(void* ptr) = 0;
  virtual void init(int device_count) = 0;
  virtual void setMemoryFraction(double fraction, c10::DeviceIndex device) = 0;
  virtual void* getBaseAllocation(void* ptr, size_t* size) = 0;
  virtual std::string name() = 0;
  virtual bool isHistoryEnabled() = 0;
  virtual void recordHistory(bool enabled, CreateContextFn context_recorder,
                             size_t alloc_trace_max_entries, RecordContext when) = 0;
  virtual void attachOutOfMemoryObserver(OutOfMemoryObserver observer) = 0;
};

// The process's device allocator: freed buffers are pooled by size class and reused until
// `emptyCache` gives them back to OpenCL.
MiraAllocator* get();

// Installs the allocator for PrivateUse1; runs once at load time.
void registerAllocator();

}  // namespace CachingAllocator
}  // namespace mira
}  // namespace c10
