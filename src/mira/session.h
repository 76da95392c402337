/*
 * Separates a small session handle from the backend that does the work. The handle's operations go
 * through one null check and then to a virtual interface. Creation calls with varying arguments
 * are packed into a parameter object first, so that a single virtual function per operation can
 * serve every argument list. Copies of the handle share the same backend object, which lives until
 * the last owner releases it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mira/array_ref.h"
#include "mira/buffer.h"
#include "mira/function_parameters.h"
#include "mira/queue.h"
#include "mira/type_traits.h"

namespace mira {

// A forward declaration is enough to declare MakeTensor; callers need the full Tensor definition.
class Tensor;

// Questions answered by Session::GetInfo.
enum class PlatformInfo : int32_t {
  kNone = 0,
  kSupportDataType = 1,  // value: one DataType (4 bytes)
};

// How a coefficient encoder lays out encoded weights (travels to the encoder untouched).
enum class EncodeCoefMode : int32_t {
  kDefault = 0,
  kTransposed = 1,
};

// Pre-encoded weights returned by a coefficient encoder.
struct EncodedCoef {
  EncodedCoef(const std::string& name, const void* src, size_t bytes, uint64_t value);

  std::string name_;
  std::vector<uint8_t> data_;
  uint64_t value_;
};

class ISessionImpl {
 public:
  virtual ~ISessionImpl() = default;
  virtual Queue MakeQueue() = 0;
  virtual Queue WrapQueue(void* queue) = 0;
  virtual Buffer WrapBuffer(void* buffer) = 0;
  // A template cannot be virtual, so MakeBuffer packs its arguments and calls this. An override
  // has to read them in the order the caller passed them.
  virtual Buffer MakeBufferImpl(const std::string& name, FunctionParameters& params) = 0;
  virtual std::shared_ptr<EncodedCoef> EncodeCoefImpl(const std::string& name,
                                                      FunctionParameters& params) = 0;
  virtual void SetRandomSeed(uint64_t seed, uint64_t offset) = 0;
  virtual bool GetInfo(PlatformInfo info, size_t value_size, void* value,
                       size_t* value_size_ret) const = 0;

  template <typename... Args>
  Buffer MakeBuffer(const std::string& name, Args&&... args) {
    // params is a local object, so an implementation must not keep a reference to it after
    // returning.
    FunctionParameters params(std::forward<Args>(args)...);
    return MakeBufferImpl(name, params);
  }

  template <typename... Args>
  std::shared_ptr<EncodedCoef> EncodeCoef(const std::string& name, Args&&... args) {
    FunctionParameters params(std::forward<Args>(args)...);
    return EncodeCoefImpl(name, params);
  }
};

// Handle sharing one backend session: "opencl" (the default) or "cpu".
class Session {
 public:
  explicit Session(int device);
  Session(const std::string& platform, int device);
  // Over an OpenCL context and device owned by the caller (cl_context, cl_device_id).
  Session(const std::string& platform, void* context, void* device);
  // A null impl is accepted here; the operations throw later, when Checked finds it.
  explicit Session(std::shared_ptr<ISessionImpl> impl) : impl_(std::move(impl)) {}
  ~Session() = default;

  Buffer MakeBuffer(MemoryFlags flags, int64_t size, void* host);
  Buffer WrapBuffer(void* native) { return Checked("WrapBuffer").WrapBuffer(native); }
  Queue MakeQueue() { return Checked("MakeQueue").MakeQueue(); }
  Queue WrapQueue(void* native) { return Checked("WrapQueue").WrapQueue(native); }
  void SetRandomSeed(uint64_t seed, uint64_t offset) {
    Checked("SetRandomSeed").SetRandomSeed(seed, offset);
  }
  // value is not const and can also carry input: SupportType passes the type in question through
  // it.
  bool GetInfo(PlatformInfo info, size_t value_size, void* value, size_t* value_size_ret) const {
    return Checked("GetInfo").GetInfo(info, value_size, value, value_size_ret);
  }
  bool SupportType(DataType type) const;
  Tensor MakeTensor(ArrayRef<long> sizes, DataType dtype, MemoryFlags flags, void* host);

  const std::shared_ptr<ISessionImpl>& impl() const { return impl_; }

 private:
  // The backend session; refuses `op` on an empty handle.
  ISessionImpl& Checked(const char* op) const;

  std::shared_ptr<ISessionImpl> impl_;
};

// This specialization must be visible before the first use that would instantiate the template for
// this type.
template <>
struct TypeSignature<std::shared_ptr<ISessionImpl>> {
  static constexpr const char* kStr = "std::shared_ptr<ISessionImpl>";
};
template <>
struct TypeSignature<EncodeCoefMode> {
  static constexpr const char* kStr = "EncodeCoefMode";
};

}  // namespace mira
