#pragma once

#include <CL/opencl.hpp>

namespace c10 {
namespace mira {
namespace cl {

// One device's OpenCL objects: the device and a context made for it alone.
class ClDevice {
 public:
  explicit ClDevice(::cl::Device& device)
      : context_(device, /*properties=*/nullptr, /*notifyFptr=*/nullptr, /*data=*/nullptr,
                 /*err=*/nullptr),
        device_(device) {}
  ClDevice(const ClDevice& other) = default;

  ::cl::Context context() const { return context_; }
  ::cl::Device device() const { return device_; }

  operator ::cl::Context() const { return context_; }
  operator ::cl::Device() const { return device_; }
  operator cl_context() const { return context_(); }
  operator cl_device_id() const { return device_(); }

 private:
  ::cl::Context context_;
  ::cl::Device device_;
};

}  // namespace cl
}  // namespace mira
}  // namespace c10
