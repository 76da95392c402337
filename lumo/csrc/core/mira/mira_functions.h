#pragma once

#include <c10/core/Device.h>
#include <c10/macros/Export.h>

#include "mira/session.h"

namespace at {
class Tensor;
}  // namespace at

// Device functions of the "nyx" runtime for the rest of the extension and the binding module.
// A device index of -1 means the calling thread's current device wherever an index is taken.
namespace c10 {
namespace mira {

int device_count();
// Error codes: 0 on success.
int GetDevice(c10::DeviceIndex* device);
int SetDevice(c10::DeviceIndex device);
// The calling thread's current device (device 0 on a thread's first query).
c10::DeviceIndex current_device();
// A new session on the current device's context and device, on every call.
::mira::Session current_session();

}  // namespace mira
}  // namespace c10

namespace torch {
namespace mira {
namespace utils {

bool is_mira(const c10::Device& device);
bool is_mira(const at::Tensor& tensor);

}  // namespace utils
}  // namespace mira
}  // namespace torch
