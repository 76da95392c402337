#include "core/mira/impl/mira_guard_impl.h"

#include <c10/util/Exception.h>

#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira_stream.h"

namespace c10 {
namespace mira {
namespace impl {

MiraGuardImpl::MiraGuardImpl(DeviceType t) {
  TORCH_INTERNAL_ASSERT(t == static_type, "DeviceType must be Mira. Actual DeviceType is: ", t);
}

DeviceType MiraGuardImpl::type() const { return static_type; }

Device MiraGuardImpl::exchangeDevice(Device d) const {
  TORCH_INTERNAL_ASSERT(d.type() == static_type,
                        "DeviceType must be Mira. Actual DeviceType is: ", d.type());
  const Device old = getDevice();
  if (old.index() != d.index()) MIRA_CHECK_ERROR(SetDevice(d.index()));
  return old;
}

Device MiraGuardImpl::getDevice() const {
  DeviceIndex device = -1;
  MIRA_CHECK_ERROR(GetDevice(&device));
  return Device(static_type, device);
}

void MiraGuardImpl::setDevice(Device d) const {
  TORCH_INTERNAL_ASSERT(d.type() == static_type,
                        "DeviceType must be NYX. Actual DeviceType is: ", d.type());
  MIRA_CHECK_ERROR(SetDevice(d.index()));
}

void MiraGuardImpl::uncheckedSetDevice(Device d) const noexcept {
  try {
    SetDevice(d.index());
  } catch (...) {
    // Restoring a device on scope exit must not throw; a failure leaves the device as it is.
  }
}

Stream MiraGuardImpl::getStream(Device d) const { return getCurrentMiraStream(d.index()); }

Stream MiraGuardImpl::getDefaultStream(Device d) const { return getDefaultMiraStream(d.index()); }

Stream MiraGuardImpl::exchangeStream(Stream s) const {
  const MiraStream stream(s);
  const MiraStream old = getCurrentMiraStream(stream.device_index());
  setCurrentMiraStream(stream);
  return old;
}

void MiraGuardImpl::destroyEvent(void* event, const DeviceIndex device_index) const noexcept {}

void MiraGuardImpl::record(void** event, const Stream& stream, const DeviceIndex device_index,
                           const EventFlag flag) const {
  TORCH_CHECK(device_index == -1 || device_index == stream.device_index(), "Event device index ",
              static_cast<int>(device_index), " does not match recording stream's device index ",
              static_cast<int>(stream.device_index()), ".");
}

void MiraGuardImpl::block(void* event, const Stream& stream) const {}

bool MiraGuardImpl::queryEvent(void* event) const { return true; }

DeviceIndex MiraGuardImpl::deviceCount() const noexcept {
  static const DeviceIndex count = [] {
    try {
      return static_cast<DeviceIndex>(device_count());
    } catch (...) {
      // The framework requires this query not to raise; a failing enumeration has no devices.
      return static_cast<DeviceIndex>(0);
    }
  }();
  return count;
}

bool MiraGuardImpl::queryStream(const Stream& stream) const {
  synchronizeStream(stream);
  return true;
}

void MiraGuardImpl::synchronizeStream(const Stream& stream) const {
  synchronizeMiraDevice(MiraStream(stream).device_index());
}

void MiraGuardImpl::synchronizeDevice(const DeviceIndex device_index) const {
  synchronizeMiraDevice(device_index);
}

}  // namespace impl
}  // namespace mira
}  // namespace c10
