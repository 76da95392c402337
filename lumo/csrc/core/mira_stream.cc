#include "core/mira_stream.h"

#include <c10/util/CallOnce.h>

#include <array>
#include <atomic>
#include <memory>

#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira/mira_host_transfer.h"
#include "mira/platform/cl/platform_layer.h"

namespace c10 {
namespace mira {
namespace {

constexpr int kStreamsPerPoolBits = 5;
constexpr int kStreamTypeBits = 4;

// Never destroyed, like the device table: the queues live until the process exits.
std::array<::cl::CommandQueue, kMaxMiraDevices>& default_streams() {
  static auto* streams = new std::array<::cl::CommandQueue, kMaxMiraDevices>();
  return *streams;
}

std::array<c10::once_flag, kMaxMiraDevices> init_flag;
// Set once a device's queue exists: read without the once-flag's wait.
std::array<std::atomic<bool>, kMaxMiraDevices> streams_created{};
c10::DeviceIndex num_gpus = -1;
thread_local std::unique_ptr<StreamId[]> current_streams = nullptr;

void checkDeviceLimit(int count) {
  TORCH_CHECK(count <= kMaxMiraDevices,
              "Number of NYX devices on the machine is larger than the compiled max number of "
              "gpus expected (",
              kMaxMiraDevices, "). Increase that and recompile.");
}

void initGlobalStreamState() {
  num_gpus = static_cast<c10::DeviceIndex>(device_count());
  checkDeviceLimit(num_gpus);
  c10::DeviceIndex device = -1;
  MIRA_CHECK_ERROR(GetDevice(&device));
  default_streams()[device] = cl::ClCreateCommandQueue(device, ::cl::QueueProperties::None);
  // Operators return once their work is queued: a process may exit (the interpreter too) with
  // work still queued, which must finish before the OpenCL runtime unloads.
  ::mira::cl::FinishAtExit(default_streams()[device]());
  // The queue's latest command answers stream queries for as long as the queue lives.
  ::mira::cl::WatchLaunches(default_streams()[device]());
  streams_created[device].store(true);
}

void initMiraStreamsOnce() {
  const c10::DeviceIndex device = current_device();
  // A device past the arrays' end has no once-flag to index.
  if (device >= kMaxMiraDevices) checkDeviceLimit(device_count());
  c10::call_once(init_flag[device], initGlobalStreamState);
  if (current_streams) return;
  current_streams = std::make_unique<StreamId[]>(num_gpus);
  for (c10::DeviceIndex i = 0; i < num_gpus; ++i) {
    current_streams[i] = makeStreamId(StreamIdType::DEFAULT, 0);
  }
}

// A caller's bad index is a user error, not an internal one.
void check_gpu(c10::DeviceIndex device_index) {
  TORCH_CHECK(device_index >= 0 && device_index < num_gpus,
              "Invalid device_index : ", static_cast<int>(device_index),
              ", valid device_index range is [0, ", static_cast<int>(num_gpus), ")");
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, StreamIdType type) {
  switch (type.stream_type) {
    case StreamIdType::DEFAULT:
      return stream << "DEFAULT";
    case StreamIdType::EXT:
      return stream << "EXT";
    default:
      return stream << "PRIORITY " << static_cast<int>(type.stream_type);
  }
}

StreamId makeStreamId(StreamIdType type, size_t index) {
  if (type.isDefault()) return 0;
  return (static_cast<StreamId>(index) << kStreamsPerPoolBits) |
         (static_cast<StreamId>(type.stream_type) << 1) | 1;
}

StreamIdType streamIdType(StreamId id) {
  return static_cast<uint8_t>((id >> 1) & ((1 << kStreamTypeBits) - 1));
}

size_t streamIdIndex(StreamId id) {
  return static_cast<size_t>((id >> kStreamsPerPoolBits) & ((1 << kStreamsPerPoolBits) - 1));
}

::cl::CommandQueue MiraStream::stream() const {
  cl::ClCheckNotInBadFork();
  const StreamIdType type = streamIdType(id());
  TORCH_INTERNAL_ASSERT(type.isDefault(), "Unrecognized stream ", stream_,
                        " (I didn't recognize the stream type, ", type, ")");
  const c10::DeviceIndex device = device_index();
  TORCH_CHECK(device >= 0 && device < kMaxMiraDevices,
              "Invalid device_index : ", static_cast<int>(device));
  return default_streams()[device];
}

std::ostream& operator<<(std::ostream& stream, const MiraStream& s) { return stream << s.unwrap(); }

namespace {

// Initialises the streams and resolves -1 to the current device.
DeviceIndex checkedStreamDevice(DeviceIndex device_index) {
  initMiraStreamsOnce();
  if (device_index == -1) device_index = current_device();
  check_gpu(device_index);
  return device_index;
}

MiraStream makeMiraStream(DeviceIndex device_index, StreamId id) {
  return MiraStream(MiraStream::UNCHECKED,
                    Stream(Stream::UNSAFE, Device(DeviceType::PrivateUse1, device_index), id));
}

}  // namespace

MiraStream getDefaultMiraStream(DeviceIndex device_index) {
  return makeMiraStream(checkedStreamDevice(device_index), makeStreamId(StreamIdType::DEFAULT, 0));
}

MiraStream getCurrentMiraStream(DeviceIndex device_index) {
  device_index = checkedStreamDevice(device_index);
  return makeMiraStream(device_index, current_streams[device_index]);
}

void setCurrentMiraStream(MiraStream stream) {
  initMiraStreamsOnce();
  // Callers outside the device guard may pass any stream: an index outside the thread's table
  // would write past it.
  const DeviceIndex device_index = stream.device_index();
  check_gpu(device_index);
  // Only the default stream exists: any other id would make every later operator fail.
  TORCH_CHECK(stream.id() == makeStreamId(StreamIdType::DEFAULT, 0), "Invalid stream id ",
              stream.id(), " for device ", static_cast<int>(device_index),
              ": the device has only its default stream (id 0)");
  current_streams[device_index] = stream.id();
}

bool hasMiraStreams(DeviceIndex device_index) {
  return device_index >= 0 && device_index < kMaxMiraDevices &&
         streams_created[device_index].load();
}

void synchronizeMiraDevice(DeviceIndex device_index) {
  cl::ClCheckNotInBadFork();
  // The guard makes the device current, so its queue exists once the stream is asked for.
  MiraGuard guard(device_index == -1 ? current_device() : device_index);
  // A failure of queued work shows here, if not at an earlier host read.
  const ::cl::CommandQueue queue = getDefaultMiraStream(-1).stream();
  ::mira::cl::ReleaseHeldLaunches();
  ::mira::cl::AwaitLatestLaunch(queue());
  const cl_int status = queue.finish();
  ::mira::cl::Finished(queue());
  ReleaseCompletedHostTransfers();
  MIRA_CHECK_ERROR(status);
}

bool queryMiraDevice(DeviceIndex device_index) {
  cl::ClCheckNotInBadFork();
  MiraGuard guard(device_index == -1 ? current_device() : device_index);
  const ::cl::CommandQueue queue = getDefaultMiraStream(-1).stream();
  cl_int status = CL_QUEUED;
  if (!::mira::cl::QueueDone(queue(), &status)) return false;
  ReleaseCompletedHostTransfers();
  checkQueuedWorkStatus(status);
  return true;
}

void checkQueuedWorkStatus(cl_int status) {
  // An execution status is CL_COMPLETE (0) or above while the command is fine, negative (an
  // error code) once it has failed.
  MIRA_CHECK_ERROR(status < 0 ? status : CL_SUCCESS);
}

}  // namespace mira
}  // namespace c10
