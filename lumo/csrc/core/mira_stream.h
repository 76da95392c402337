#pragma once

#include <c10/core/Stream.h>
#include <c10/util/Exception.h>

#include <CL/opencl.hpp>
#include <cstdint>
#include <ostream>

// A "nyx" stream stands for a device's single in-order OpenCL command queue. Only the default
// stream (id 0) exists; the id encoding leaves room for other stream types.
namespace c10 {
namespace mira {

constexpr int kMaxMiraDevices = 120;

// Stream type, kept in bits 1..4 of a stream id.
struct StreamIdType {
  static constexpr uint8_t DEFAULT = 0x0;
  static constexpr uint8_t EXT = 0xF;

  StreamIdType(uint8_t type) : stream_type(type) {}  // NOLINT(runtime/explicit)
  bool isDefault() const { return stream_type == DEFAULT; }
  bool isExt() const { return stream_type == EXT; }
  operator uint8_t() const { return stream_type; }

  uint8_t stream_type;
};

std::ostream& operator<<(std::ostream& stream, StreamIdType type);

StreamId makeStreamId(StreamIdType type, size_t index);
StreamIdType streamIdType(StreamId id);
size_t streamIdIndex(StreamId id);

class MiraStream {
 public:
  enum Unchecked { UNCHECKED };

  explicit MiraStream(Stream stream) : stream_(stream) {
    TORCH_CHECK(stream_.device_type() == DeviceType::PrivateUse1);
  }
  explicit MiraStream(Unchecked, Stream stream) : stream_(stream) {}

  bool operator==(const MiraStream& other) const noexcept { return stream_ == other.stream_; }
  bool operator!=(const MiraStream& other) const noexcept { return stream_ != other.stream_; }

  operator Stream() const { return unwrap(); }
  // The device's OpenCL queue; empty while the device's queue has not been created.
  operator ::cl::CommandQueue() const { return stream(); }

  DeviceType device_type() const { return DeviceType::PrivateUse1; }
  DeviceIndex device_index() const { return stream_.device_index(); }
  Device device() const { return Device(DeviceType::PrivateUse1, device_index()); }
  StreamId id() const { return stream_.id(); }
  Stream unwrap() const { return stream_; }

  ::cl::CommandQueue stream() const;

 private:
  Stream stream_;
};

std::ostream& operator<<(std::ostream& stream, const MiraStream& s);

// -1 means the calling thread's current device. The device's queue is created by the first
// request made while it is current.
MiraStream getDefaultMiraStream(DeviceIndex device_index = -1);
MiraStream getCurrentMiraStream(DeviceIndex device_index = -1);
void setCurrentMiraStream(MiraStream stream);

// Whether the device's queue has been created; asks without creating it.
bool hasMiraStreams(DeviceIndex device_index);

// Waits until every command on the device's queue has finished; a device whose queue was never
// created has nothing to wait for. Raises the error of a command that failed.
void synchronizeMiraDevice(DeviceIndex device_index = -1);

// Whether every command queued so far on the device's queue has finished, answered without
// waiting for the queue's work. Raises the error of a command that failed.
bool queryMiraDevice(DeviceIndex device_index = -1);

// Raises, as a synchronization does, when `status` is the execution status of a failed command.
void checkQueuedWorkStatus(cl_int status);

}  // namespace mira
}  // namespace c10
