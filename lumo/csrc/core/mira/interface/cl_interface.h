#pragma once

#include <c10/core/Device.h>

#include <CL/opencl.hpp>
#include <cstddef>
#include <cstdint>

#include "core/mira/interface/cl_device.h"
#include "core/mira/mira_functions.h"

// The OpenCL level of the device runtime. A device pointer (the data pointer of a device
// storage, the `void*` arguments below) is the address of a heap `::cl::Buffer` object made by
// `ClMalloc`, never an address of device memory.
namespace c10 {
namespace mira {
namespace cl {

enum class MiraMemcpyMode : int32_t {
  kHostToDevice = 0,
  kDeviceToDevice = 1,
  kDeviceToHost = 2,
};

// The first platform OpenCL reports; a failure is logged and an empty platform returned.
::cl::Platform ClDefualtPlatform();

// Each of these three enumerates the devices once per process first.
int ClGetDeviceCount();
// Stores the calling thread's current device, making device 0 current when none is chosen yet.
int ClGetDevice(c10::DeviceIndex* device);
// Makes `device` the calling thread's current device; an invalid index raises.
int ClSetDevice(c10::DeviceIndex device);

// Fork safety. Once OpenCL is initialised, a forked child cannot use it (the runtime's worker
// threads are not copied, and device work would wait for them forever): the child is marked
// and every later device use raises instead. The check comes first at every entry point
// (operators through the executor, allocations, copies, synchronizations and queries, streams
// and events), before any object made before the fork: a session, a queue, a pool, a program or
// a lock that a thread which did not come along may have held at the fork. What a child drops
// of its parent's (buffers, events, sessions) it leaves alone.
bool ClInBadFork();
void ClCheckNotInBadFork();
// True from the start of the device enumeration on: from then on a forked child is refused.
bool ClDevicesListed();

ClDevice& ClCurrentDevice();
// No enumeration; a missing index throws std::out_of_range.
ClDevice& ClGetDeviceObj(c10::DeviceIndex device);

// A new read-write buffer of `size` bytes; `*dev_ptr` is left unchanged on failure.
int ClMalloc(const ::cl::Context& context, void** dev_ptr, size_t size);
// Deletes the buffer object; null is ignored. Usable as a c10::DeleterFnPtr. In a forked child
// the object is left alone: releasing it would need the parent's OpenCL runtime.
void ClFree(void* dev_ptr);

// The `cl_mem` behind a device pointer, null for a null pointer.
inline cl_mem ClGetMem(const void* dev_ptr) {
  return dev_ptr == nullptr ? nullptr : static_cast<const ::cl::Buffer*>(dev_ptr)->get();
}

// A blocking copy finishes the whole queue before it returns.
int ClCopy(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t dst_offset,
           int64_t src_offset, int64_t nbytes, bool non_blocking);
// `rows` rows of `row_bytes` bytes, row r at offset + r * pitch on each side; queued, never
// waited for.
int ClCopyRows(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t dst_offset,
               int64_t src_offset, int64_t row_bytes, int64_t rows, int64_t dst_pitch,
               int64_t src_pitch);
// `rows` rows of `row_bytes` bytes, row r at offset + r * pitch, each filled with the
// `pattern_size` bytes of `pattern` repeated; queued, never waited for.
int ClFillRows(const ::cl::CommandQueue& queue, void* dst, const void* pattern,
               size_t pattern_size, int64_t offset, int64_t row_bytes, int64_t rows,
               int64_t pitch);
// `event`, when given, receives the transfer's event (left empty when nothing was enqueued).
int ClRead(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t offset,
           int64_t nbytes, bool non_blocking, ::cl::Event* event = nullptr);
int ClWrite(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t offset,
            int64_t nbytes, bool non_blocking, ::cl::Event* event = nullptr);

int MiraMemcpy(void* dst, const void* src, size_t nbytes, MiraMemcpyMode mode,
               ::cl::CommandQueue queue, bool non_blocking);
int MiraMemcpyAsync(void* dst, const void* src, size_t nbytes, MiraMemcpyMode mode,
                    ::cl::CommandQueue queue);

// A new command queue on the device's context; creation errors are not examined.
::cl::CommandQueue ClCreateCommandQueue(c10::DeviceIndex device, ::cl::QueueProperties properties);

}  // namespace cl
}  // namespace mira
}  // namespace c10
