#pragma once

#include <CL/opencl.hpp>
#include <memory>

#include "mira/session.h"

namespace c10 {
namespace mira {
namespace cl {

// One device's OpenCL objects: the device and a context made for it alone.
class ClDevice {
 public:
  explicit ClDevice(::cl::Device& device)
      : context_(device, /*properties=*/nullptr, /*notifyFptr=*/nullptr, /*data=*/nullptr,
                 /*err=*/nullptr),
        device_(device),
        keeper_(Keeper(context_, device_)) {}
  ClDevice(const ClDevice& other) = default;

  ::cl::Context context() const { return context_; }
  ::cl::Device device() const { return device_; }

  operator ::cl::Context() const { return context_; }
  operator ::cl::Device() const { return device_; }
  operator cl_context() const { return context_(); }
  operator cl_device_id() const { return device_(); }

 private:
  static ::mira::Session Keeper(const ::cl::Context& context, const ::cl::Device& device) {
    if (context() == nullptr) return ::mira::Session(std::shared_ptr<::mira::ISessionImpl>());
    return ::mira::Session("opencl", static_cast<void*>(context()), static_cast<void*>(device()));
  }

  ::cl::Context context_;
  ::cl::Device device_;
  // Operators open sessions over the context as they come: libmira keeps the programs built in
  // a context while a session over it is open, and this one stays open as long as the device.
  ::mira::Session keeper_;
};

}  // namespace cl
}  // namespace mira
}  // namespace c10
