/*
 * Lists the OpenCL devices once into a process-wide table, keeps a current device per thread, and
 * moves bytes between host memory and device buffers. A device pointer here is the address of a
 * heap-allocated cl::Buffer made by ClMalloc, not of device memory, so offsets travel as separate
 * arguments and cannot be added to the pointer. Transfers return OpenCL status codes, and a
 * successful one is reported to the platform layer through Transferred. Device selection instead
 * throws on a bad index.
 */
#include "core/mira/interface/cl_interface.h"

#include <c10/util/CallOnce.h>
#include <c10/util/Exception.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <vector>

#include "core/mira/mira_exception.h"
#include "mira/platform/cl/buffer_commands.h"
#include "mira/platform/cl/platform_layer.h"

namespace c10 {
namespace mira {
namespace cl {
namespace {

constexpr const char* kLogTag = "NYX-CL";

// The device table is filled once and read-only afterwards. It is never destroyed: releasing
// OpenCL contexts from exit handlers races the OpenCL implementation's own teardown.
std::map<c10::DeviceIndex, ClDevice>& sDevices() {
  static auto* devices = new std::map<c10::DeviceIndex, ClDevice>();
  return *devices;
}

c10::once_flag init_flag;
// -1 means that this thread has not chosen a device yet; ClGetDevice then selects device 0.
thread_local c10::DeviceIndex target_device = -1;
std::atomic<bool> in_bad_fork{false};
std::atomic<bool> devices_listed{false};

// Runs in the child straight after fork, so it only sets an atomic flag and touches no lock or
// OpenCL object that the parent's other threads may have left in use.
void ForkedChild() { in_bad_fork.store(true); }

void InitGlobalDeviceState() {
  // From here on the process holds OpenCL state that a forked child cannot use.
  pthread_atfork(nullptr, nullptr, ForkedChild);
  // Set before the platform is queried, so it reads true even when the listing finds no device.
  devices_listed.store(true);
  ::cl::Platform platform = ClDefualtPlatform();
  std::vector<::cl::Device> devices;
  // Platform layer: the device type comes from MIRA_DEVICE_TYPE, through the same function
  // that libmira's own device enumeration calls.
  const cl_int err = platform.getDevices(::mira::cl::GetDeviceTypeFromEnv(), &devices);
  // Finding no device of the requested type is not logged as a failure. Both outcomes leave the
  // table empty, and call_once does not list again after a normal return.
  if (err != CL_SUCCESS && err != CL_DEVICE_NOT_FOUND) {
    MIRA_LOGE(kLogTag) << "Get cl devices fail";
    devices.clear();
  }
  auto& table = sDevices();
  c10::DeviceIndex index = 0;
  // Keys run from 0 without gaps in the platform's order, which lets ClSetDevice check an index
  // against the table's size.
  for (auto& device : devices) table.emplace(index++, ClDevice(device));
}

void InitDevicesOnce() { c10::call_once(init_flag, InitGlobalDeviceState); }

}  // namespace

::cl::Platform ClDefualtPlatform() {
  cl_int err = CL_SUCCESS;
  ::cl::Platform platform = ::cl::Platform::getDefault(&err);
  if (err != CL_SUCCESS) {
    MIRA_LOGE(kLogTag) << "CL get default platform fail, error = " << err;
  }
  return platform;
}

int ClGetDeviceCount() {
  InitDevicesOnce();
  return static_cast<c10::DeviceIndex>(sDevices().size());
}

int ClGetDevice(c10::DeviceIndex* device) {
  InitDevicesOnce();
  int err = 0;
  // With an empty table ClSetDevice throws, so the output is written only when a device exists.
  if (target_device < 0) err = ClSetDevice(0);
  *device = target_device;
  return err;
}

int ClSetDevice(c10::DeviceIndex device) {
  InitDevicesOnce();
  const auto& table = sDevices();
  // Tested before the range, so that a machine without a matching device gets the message about
  // the device type and not one about an invalid id.
  TORCH_CHECK(!table.empty(), ::mira::cl::NoDeviceOfTypeMessage());
  TORCH_CHECK(device >= 0 && static_cast<size_t>(device) < table.size(), "device id is invalid !",
              static_cast<int>(device));
  if (device == target_device) return 0;
  TORCH_CHECK(table.find(device) != table.end(), "device id is invalid !",
              static_cast<int>(device));
  target_device = device;
  return 0;
}

bool ClInBadFork() { return in_bad_fork.load(); }

void ClCheckNotInBadFork() {
  TORCH_CHECK(!ClInBadFork(),
              "Cannot re-initialize NYX in forked subprocess: the parent process had already "
              "listed or used the nyx devices when it forked (torch.nyx.is_available(), "
              "device_count(), torch.accelerator queries and a first backward list them; seeding "
              "does not). To use NYX with multiprocessing, you must use the 'spawn' start method");
}

bool ClDevicesListed() { return devices_listed.load(); }

// The reference stays valid after return, because the table is neither changed after listing nor
// destroyed.
ClDevice& ClCurrentDevice() {
  ClCheckNotInBadFork();
  c10::DeviceIndex device = -1;
  MIRA_CHECK_ERROR(ClGetDevice(&device));
  return sDevices().at(device);
}

// Does not list the devices itself: before the first listing, or for an index such as -1, at()
// throws std::out_of_range.
ClDevice& ClGetDeviceObj(c10::DeviceIndex device) {
  ClCheckNotInBadFork();
  return sDevices().at(device);
}

// On success the caller owns the new buffer object and gives it back through ClFree. On failure
// the wrapper is deleted and the output pointer is left untouched; OpenCL refuses a size of 0, so
// that counts as a failure too.
int ClMalloc(const ::cl::Context& context, void** dev_ptr, size_t size) {
  cl_int err = CL_SUCCESS;
  auto* buffer = new ::cl::Buffer(context, CL_MEM_READ_WRITE, size, nullptr, &err);
  if (err != CL_SUCCESS) {
    delete buffer;
    return err;
  }
  *dev_ptr = buffer;
  return 0;
}

void ClFree(void* dev_ptr) {
  // In a forked child the object is left alone, because deleting it would release a buffer of the
  // parent's OpenCL state.
  if (ClInBadFork()) return;
  delete static_cast<::cl::Buffer*>(dev_ptr);
}

namespace {

const ::cl::Buffer& AsBuffer(const void* dev_ptr) {
  return *static_cast<const ::cl::Buffer*>(dev_ptr);
}

// After a transfer on `queue`: the queue's latest command is `done`, which the caller may want.
int Transferred(const ::cl::CommandQueue& queue, int err, const ::cl::Event& done,
                ::cl::Event* event) {
  // A failed enqueue yields no event to report, and the caller's event keeps its old value.
  if (err != CL_SUCCESS) return err;
  ::mira::cl::Enqueued(queue(), done());
  if (event != nullptr) *event = done;
  return err;
}

}  // namespace

// OpenCL refuses zero-byte transfers, and a zero-byte storage has no buffer object: such a copy
// completes as a no-op.
int ClCopy(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t dst_offset,
           int64_t src_offset, int64_t nbytes, bool non_blocking) {
  cl_int err = CL_SUCCESS;
  if (nbytes > 0) {
    cl_event event = nullptr;
    err = ::mira::cl::EnqueueCopy(queue(), AsBuffer(src)(), AsBuffer(dst)(),
                                  static_cast<size_t>(src_offset), static_cast<size_t>(dst_offset),
                                  static_cast<size_t>(nbytes), 0, nullptr, &event);
    // The cl::Event wrapper takes over the reference returned by the enqueue without retaining it,
    // so the reference is released when the last wrapper goes.
    err = Transferred(queue, err, ::cl::Event(event), nullptr);
  }
  // Also reached for zero bytes: a blocking copy of nothing still waits for all earlier work on
  // the queue. Held launches are released first, since commands queued behind one wait for its
  // gate.
  if (!non_blocking) {
    ::mira::cl::ReleaseHeldLaunches();
    queue.finish();
  }
  return err;
}

int ClCopyRows(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t dst_offset,
               int64_t src_offset, int64_t row_bytes, int64_t rows, int64_t dst_pitch,
               int64_t src_pitch) {
  // Must come before AsBuffer, which dereferences a pointer that may have no buffer object behind
  // it when there is nothing to copy.
  if (row_bytes <= 0 || rows <= 0) return CL_SUCCESS;
  cl_event event = nullptr;
  // This function takes the destination first, but EnqueueCopyRows takes the source first, for
  // buffers, offsets and pitches alike.
  const int err = ::mira::cl::EnqueueCopyRows(
      queue(), AsBuffer(src)(), AsBuffer(dst)(), static_cast<size_t>(src_offset),
      static_cast<size_t>(dst_offset), static_cast<size_t>(row_bytes), static_cast<size_t>(rows),
      static_cast<size_t>(src_pitch), static_cast<size_t>(dst_pitch), 0, nullptr, &event);
  return Transferred(queue, err, ::cl::Event(event), nullptr);
}

int ClFillRows(const ::cl::CommandQueue& queue, void* dst, const void* pattern,
               size_t pattern_size, int64_t offset, int64_t row_bytes, int64_t rows,
               int64_t pitch) {
  // An empty fill succeeds without touching the buffer or the pattern.
  if (row_bytes <= 0 || rows <= 0) return CL_SUCCESS;
  cl_event event = nullptr;
  const int err = ::mira::cl::EnqueueFillRows(
      queue(), AsBuffer(dst)(), pattern, pattern_size, static_cast<size_t>(offset),
      static_cast<size_t>(row_bytes), static_cast<size_t>(rows), static_cast<size_t>(pitch), 0,
      nullptr, &event);
  return Transferred(queue, err, ::cl::Event(event), nullptr);
}

int ClRead(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t offset,
           int64_t nbytes, bool non_blocking, ::cl::Event* event) {
  // Nothing is enqueued for an empty read, so the caller's event stays as it was and a blocking
  // call does not drain the queue.
  if (nbytes <= 0) return CL_SUCCESS;
  if (!non_blocking) ::mira::cl::ReleaseHeldLaunches();
  ::cl::Event read;
  // A non-blocking read returns before the bytes arrive: the host memory must stay alive, and its
  // contents are not valid, until the event completes.
  const int err = queue.enqueueReadBuffer(AsBuffer(src), non_blocking ? CL_FALSE : CL_TRUE, offset,
                                          nbytes, dst, nullptr, &read);
  return Transferred(queue, err, read, event);
}

int ClWrite(const ::cl::CommandQueue& queue, void* dst, const void* src, int64_t offset,
            int64_t nbytes, bool non_blocking, ::cl::Event* event) {
  if (nbytes <= 0) return CL_SUCCESS;
  if (!non_blocking) ::mira::cl::ReleaseHeldLaunches();
  ::cl::Event write;
  // In the non-blocking case the host source must stay alive and unchanged until the event
  // completes, because OpenCL may read it after this call returns.
  const int err = queue.enqueueWriteBuffer(AsBuffer(dst), non_blocking ? CL_FALSE : CL_TRUE,
                                           offset, nbytes, src, nullptr, &write);
  return Transferred(queue, err, write, event);
}

int MiraMemcpy(void* dst, const void* src, size_t nbytes, MiraMemcpyMode mode,
               ::cl::CommandQueue queue, bool non_blocking) {
  const auto size = static_cast<int64_t>(nbytes);
  // The mode decides which pointers are cl::Buffer objects: the destination, both, or the source,
  // in the order of the cases. A wrong mode would make AsBuffer treat host memory as such an
  // object.
  switch (mode) {
    case MiraMemcpyMode::kHostToDevice:
      return ClWrite(queue, dst, src, 0, size, non_blocking);
    case MiraMemcpyMode::kDeviceToDevice:
      return ClCopy(queue, dst, src, 0, 0, size, non_blocking);
    case MiraMemcpyMode::kDeviceToHost:
      return ClRead(queue, dst, src, 0, size, non_blocking);
  }
  TORCH_CHECK(false, "Unknown mode", static_cast<int32_t>(mode));
}

int MiraMemcpyAsync(void* dst, const void* src, size_t nbytes, MiraMemcpyMode mode,
                    ::cl::CommandQueue queue) {
  // No event is handed back, so the caller needs another way, such as finishing the queue, to
  // learn when host memory may be reused.
  return MiraMemcpy(dst, src, nbytes, mode, std::move(queue), /*non_blocking=*/true);
}

::cl::CommandQueue ClCreateCommandQueue(c10::DeviceIndex device, ::cl::QueueProperties properties) {
  // The context holds this one device, so the queue needs no device named. The index must be a
  // listed one, as -1 is not resolved to the current device here.
  return ::cl::CommandQueue(ClGetDeviceObj(device).context(), properties);
}

}  // namespace cl
}  // namespace mira
}  // namespace c10
