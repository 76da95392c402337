#include "core/mira/impl/mira_guard_impl.h"

#include <c10/util/Exception.h>

#include "core/mira/impl/mira_event.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira_stream.h"
#include "mira/platform/cl/platform_layer.h"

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

namespace {

// The queue behind a stream; a device's queue is made by the first request while it is current.
::cl::CommandQueue QueueOf(const Stream& stream) {
  MiraGuard guard(stream.device_index());
  return getDefaultMiraStream(-1).stream();
}

// Waits on the host for `marker`, and raises a failure of the work it waited for.
void WaitFor(cl_event marker) {
  ::mira::cl::ReleaseHeldLaunches();
  cl_int status = clWaitForEvents(1, &marker);
  if (status == CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST) {
    clGetEventInfo(marker, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr);
    checkQueuedWorkStatus(status);
  }
  MIRA_CHECK_ERROR(status);
}

}  // namespace

void MiraGuardImpl::destroyEvent(void* event, const DeviceIndex device_index) const noexcept {
  // A forked child leaves its parent's marker alone (and the handle, whose lock a thread that did
  // not come along may hold).
  if (event == nullptr || cl::ClInBadFork()) return;
  delete static_cast<MiraEvent*>(event);
}

void MiraGuardImpl::record(void** event, const Stream& stream, const DeviceIndex device_index,
                           const EventFlag flag) const {
  cl::ClCheckNotInBadFork();
  TORCH_CHECK(device_index == -1 || device_index == stream.device_index(), "Event device index ",
              static_cast<int>(device_index), " does not match recording stream's device index ",
              static_cast<int>(stream.device_index()), ".");
  const ::cl::CommandQueue queue = QueueOf(stream);
  // A marker behind a held run would wait for the run's gate.
  ::mira::cl::ReleaseHeldLaunches();
  cl_event marker = nullptr;
  MIRA_CHECK_ERROR(clEnqueueMarkerWithWaitList(queue(), 0, nullptr, &marker));
  ::mira::cl::Enqueued(queue(), marker);
  clFlush(queue());
  // The handle stays: other threads may be using it.
  if (*event != nullptr) {
    static_cast<MiraEvent*>(*event)->Replace(marker);
  } else {
    *event = new MiraEvent(marker);
  }
}

void MiraGuardImpl::block(void* event, const Stream& stream) const {
  cl::ClCheckNotInBadFork();
  const HeldMarker held(event);
  cl_event marker = held.get();
  if (marker == nullptr) return;
  const ::cl::CommandQueue queue = QueueOf(stream);
  cl_command_queue recorded_on = nullptr;
  MIRA_CHECK_ERROR(clGetEventInfo(marker, CL_EVENT_COMMAND_QUEUE, sizeof(recorded_on),
                                  &recorded_on, nullptr));
  // The device's queue is in order: its later work follows the event already.
  if (recorded_on == queue()) return;
  cl_context event_context = nullptr;
  MIRA_CHECK_ERROR(clGetEventInfo(marker, CL_EVENT_CONTEXT, sizeof(event_context), &event_context,
                                  nullptr));
  ::mira::cl::ReleaseHeldLaunches();
  if (event_context == queue.getInfo<CL_QUEUE_CONTEXT>()()) {
    cl_event barrier = nullptr;
    MIRA_CHECK_ERROR(clEnqueueBarrierWithWaitList(queue(), 1, &marker, &barrier));
    ::mira::cl::Enqueued(queue(), barrier);
    clReleaseEvent(barrier);
    clFlush(queue());
    return;
  }
  // Another context's event cannot stand in this queue's wait list: the host waits for it.
  WaitFor(marker);
}

bool MiraGuardImpl::queryEvent(void* event) const {
  cl::ClCheckNotInBadFork();
  const HeldMarker held(event);
  if (held.get() == nullptr) return true;
  cl_int status = CL_QUEUED;
  MIRA_CHECK_ERROR(clGetEventInfo(held.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status),
                                  &status, nullptr));
  checkQueuedWorkStatus(status);
  return status == CL_COMPLETE;
}

void MiraGuardImpl::synchronizeEvent(void* event) const {
  cl::ClCheckNotInBadFork();
  const HeldMarker held(event);
  if (held.get() != nullptr) WaitFor(held.get());
}

double MiraGuardImpl::elapsedTime(void* event1, void* event2,
                                  const DeviceIndex device_index) const {
  cl::ClCheckNotInBadFork();
  TORCH_CHECK(false,
              "elapsed_time is not supported by nyx events: the device's queue records no "
              "timestamps; time the work on the host around torch.nyx.synchronize() instead");
}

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
  return queryMiraDevice(MiraStream(stream).device_index());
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
