#pragma once

#include <c10/core/DeviceType.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/core/impl/InlineDeviceGuard.h>

namespace c10 {
namespace mira {
namespace impl {

// The framework's device guard for "nyx": switching the device changes the calling thread's
// current device. An event is an OpenCL marker on the device's queue: it completes once all work
// queued before its record has completed. The framework's handle points to a MiraEvent, which
// holds the latest marker. In a child forked after the device was initialised, every event call
// raises (destroying leaves the parent's objects alone).
struct MiraGuardImpl final : public c10::impl::DeviceGuardImplInterface {
  static constexpr DeviceType static_type = DeviceType::PrivateUse1;

  MiraGuardImpl() = default;
  explicit MiraGuardImpl(DeviceType t);

  DeviceType type() const override;
  Device exchangeDevice(Device d) const override;
  Device getDevice() const override;
  void setDevice(Device d) const override;
  void uncheckedSetDevice(Device d) const noexcept override;
  Stream getStream(Device d) const override;
  Stream getDefaultStream(Device d) const override;
  Stream exchangeStream(Stream s) const override;
  void destroyEvent(void* event, const DeviceIndex device_index) const noexcept override;
  void record(void** event, const Stream& stream, const DeviceIndex device_index,
              const EventFlag flag) const override;
  void block(void* event, const Stream& stream) const override;
  bool queryEvent(void* event) const override;
  void synchronizeEvent(void* event) const override;
  double elapsedTime(void* event1, void* event2, const DeviceIndex device_index) const override;
  DeviceIndex deviceCount() const noexcept override;
  // The device's single in-order queue stands for every stream of the device.
  bool queryStream(const Stream& stream) const override;
  void synchronizeStream(const Stream& stream) const override;
  void synchronizeDevice(const DeviceIndex device_index) const override;
};

}  // namespace impl

// A scoped device switch for code of this extension.
struct MiraGuard {
  explicit MiraGuard() = delete;
  explicit MiraGuard(DeviceIndex device_index) : guard_(device_index) {}
  explicit MiraGuard(Device device) : guard_(device) {}

  MiraGuard(const MiraGuard&) = delete;
  MiraGuard& operator=(const MiraGuard&) = delete;

  void set_device(Device device) { guard_.set_device(device); }
  void set_index(DeviceIndex device_index) { guard_.set_index(device_index); }
  Device original_device() const { return guard_.original_device(); }
  Device current_device() const { return guard_.current_device(); }

 private:
  c10::impl::InlineDeviceGuard<impl::MiraGuardImpl> guard_;
};

}  // namespace mira
}  // namespace c10
