/*
 * Forwards device calls to the OpenCL layer, raising on a failed status where the caller gets a
 * value instead of a code.
 */
#include "core/mira/mira_functions.h"

#include <ATen/core/Tensor.h>

#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"

namespace c10 {
namespace mira {

int device_count() { return cl::ClGetDeviceCount(); }

int GetDevice(c10::DeviceIndex* device) { return cl::ClGetDevice(device); }

int SetDevice(c10::DeviceIndex device) { return cl::ClSetDevice(device); }

c10::DeviceIndex current_device() {
  // A failed query raises before this -1 could be returned.
  c10::DeviceIndex device = -1;
  MIRA_CHECK_ERROR(GetDevice(&device));
  return device;
}

::mira::Session current_session() {
  cl::ClDevice& device = cl::ClCurrentDevice();
  // The inner casts obtain the raw OpenCL handles; the outer ones erase their types for the
  // session's pointer arguments.
  return ::mira::Session("opencl", static_cast<void*>(static_cast<cl_context>(device)),
                         static_cast<void*>(static_cast<cl_device_id>(device)));
}

}  // namespace mira
}  // namespace c10

namespace torch {
namespace mira {
namespace utils {

// Compares the type only, so the device index plays no part.
bool is_mira(const c10::Device& device) { return device.type() == c10::DeviceType::PrivateUse1; }

bool is_mira(const at::Tensor& tensor) { return is_mira(tensor.device()); }

}  // namespace utils
}  // namespace mira
}  // namespace torch
