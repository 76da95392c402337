/*
 * Turns a platform name into a backend session and routes buffer and tensor creation through it.
 * Tensor creation works out the byte size from the sizes and the type, then asks for a buffer, and
 * that request passes the empty-handle check before it reaches the backend. An unknown platform
 * name, an empty handle or a byte size of zero ends in an exception.
 */
#include "mira/session.h"

#include <cstring>
#include <stdexcept>

#include "mira/platform/backends.h"
#include "mira/tensor.h"
#include "mira/util.h"

namespace mira {
namespace {

std::shared_ptr<ISessionImpl> MakeSessionImpl(const std::string& platform, int device) {
  if (platform == "cpu") return cpu::MakeSession(device);
  if (platform == "opencl") return cl::MakeSession(device);
  throw std::invalid_argument("Unsupport platform \"" + platform + "\"");
}

}  // namespace

EncodedCoef::EncodedCoef(const std::string& name, const void* src, size_t bytes, uint64_t value)
    : name_(name), value_(value) {
  if (bytes == 0) throw std::invalid_argument("Create encoded coef fail, size is 0.");
  data_.assign(bytes, 0);
  // A null src is accepted and leaves the bytes zeroed.
  if (src != nullptr) std::memcpy(data_.data(), src, bytes);
}

Session::Session(int device) : Session(GetDefautPlatform(), device) {}

Session::Session(const std::string& platform, int device)
    : impl_(MakeSessionImpl(platform, device)) {}

Session::Session(const std::string& platform, void* context, void* device) {
  if (platform != "opencl") {
    throw std::invalid_argument(
        "Only support create session from ctx and device for opencl platform, got " + platform);
  }
  impl_ = cl::MakeSession(context, device);
}

ISessionImpl& Session::Checked(const char* op) const {
  if (impl_ == nullptr) {
    throw std::invalid_argument(MakeMessage(op, " fail, the session is empty!"));
  }
  return *impl_;
}

Buffer Session::MakeBuffer(MemoryFlags flags, int64_t size, void* host) {
  long bytes = size;
  // impl_ goes along as an argument, so the backend receives the shared pointer itself.
  return Checked("MakeBuffer").MakeBuffer("MakeBuffer", impl_, flags, bytes, host);
}

bool Session::SupportType(DataType type) const {
  DataType copy = type;
  return Checked("SupportType")
      .GetInfo(PlatformInfo::kSupportDataType, sizeof(DataType), &copy, nullptr);
}

Tensor Session::MakeTensor(ArrayRef<long> sizes, DataType dtype, MemoryFlags flags, void* host) {
  TensorOption option(Shape(sizes, std::nullopt), dtype);
  int64_t bytes = option.bytes();
  // Zero covers a list containing a 0 and also an empty list, because Shape::size() is 0 without
  // dimensions. A negative size has already thrown.
  if (bytes < 1) {
    throw std::runtime_error(MakeMessage("Make tensor fail with size ", sizes, " and dtype ", dtype));
  }
  return Tensor(option, MakeBuffer(flags, bytes, host), 0);
}

}  // namespace mira
