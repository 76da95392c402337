#include "core/mira/mira_hooks.h"

#include <ATen/detail/PrivateUse1HooksInterface.h>
#include <c10/core/Storage.h>

#include <algorithm>
#include <utility>

#include "aten/mira_generator_impl.h"
#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira/mira_host_allocator.h"
#include "core/mira_stream.h"

namespace c10 {
namespace mira {
namespace {

// What current PyTorch asks of a PrivateUse1 backend beyond the device guard: generators,
// pinned host memory and accelerator queries.
struct MiraHooks final : public at::PrivateUse1HooksInterface {
  bool isBuilt() const override { return true; }

  bool isAvailable() const override { return deviceCount() > 0; }

  // Enumeration creates every device's context.
  bool hasPrimaryContext(DeviceIndex device_index) const override {
    return device_index >= 0 && device_index < deviceCount();
  }

  void init() const override { device_count(); }

  DeviceIndex deviceCount() const override {
    try {
      return static_cast<DeviceIndex>(device_count());
    } catch (...) {
      // Accelerator queries must not raise; a failing enumeration has no devices.
      return 0;
    }
  }

  void setCurrentDevice(DeviceIndex device) const override { MIRA_CHECK_ERROR(SetDevice(device)); }

  DeviceIndex getCurrentDevice() const override { return current_device(); }

  DeviceIndex exchangeDevice(DeviceIndex device) const override {
    const DeviceIndex old = current_device();
    if (device != old) MIRA_CHECK_ERROR(SetDevice(device));
    return old;
  }

  DeviceIndex maybeExchangeDevice(DeviceIndex device) const override {
    return exchangeDevice(device);
  }

  const at::Generator& getDefaultGenerator(DeviceIndex device_index) const override {
    return at_mira::detail::get_default_mira_generator(device_index);
  }

  at::Generator getNewGenerator(DeviceIndex device_index) const override {
    return at_mira::make_mira_generator(device_index == -1 ? current_device() : device_index);
  }

  // A device pointer is a buffer object; its context tells the device.
  Device getDeviceFromPtr(void* data) const override {
    cl::ClCheckNotInBadFork();
    cl_context context = nullptr;
    const cl_int err =
        clGetMemObjectInfo(cl::ClGetMem(data), CL_MEM_CONTEXT, sizeof(context), &context, nullptr);
    MIRA_CHECK_ERROR(err);
    const int count = device_count();
    for (DeviceIndex i = 0; i < count; ++i) {
      if (static_cast<cl_context>(cl::ClGetDeviceObj(i)) == context) {
        return Device(DeviceType::PrivateUse1, i);
      }
    }
    TORCH_CHECK(false, "The pointer does not belong to a nyx device");
  }

  bool isPinnedPtr(const void* data) const override { return isPinnedHostPtr(data); }

  Allocator* getPinnedMemoryAllocator() const override { return getPinnedHostAllocator(); }

  // Grows or shrinks a storage in place, keeping its leading bytes.
  void resizePrivateUse1Bytes(const c10::Storage& storage, size_t newsize) const override {
    c10::StorageImpl* impl = storage.unsafeGetStorageImpl();
    TORCH_CHECK(impl->resizable(), "Trying to resize storage that is not resizable");
    c10::Allocator* allocator = impl->allocator();
    TORCH_CHECK(allocator != nullptr, "Trying to resize storage without an allocator");
    MiraGuard guard(impl->device());
    c10::DataPtr data = allocator->allocate(newsize);
    const size_t keep = std::min(impl->nbytes(), newsize);
    // Only enqueued: the in-order queue orders every later use of either buffer after it.
    if (keep > 0) {
      MIRA_CHECK_ERROR(cl::MiraMemcpyAsync(data.get(), impl->data(), keep,
                                           cl::MiraMemcpyMode::kDeviceToDevice,
                                           getCurrentMiraStream(-1).stream()));
    }
    impl->set_data_ptr_noswap(std::move(data));
    impl->set_nbytes(newsize);
  }
};

}  // namespace

void registerMiraHooks() {
  static MiraHooks hooks;
  at::RegisterPrivateUse1HooksInterface(&hooks);
}

}  // namespace mira
}  // namespace c10
