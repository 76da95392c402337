/*
 * Keeps factories with differing argument lists in maps by name and calls them through one
 * interface. Registration wraps a std::function in a FunctionWrapper, which a Module then owns; a
 * caller finds the entry in one of the const maps and passes Call a FunctionParameters. Call
 * compares the type of the packed argument tuple with its own before unpacking it, so a wrong
 * request ends in an exception.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "mira/buffer.h"
#include "mira/function_parameters.h"
#include "mira/kernel.h"
#include "mira/queue.h"

namespace mira {

struct EncodedCoef;

template <typename R>
class FunctionWrapperBase {
 public:
  // Module owns wrappers through pointers to this base, so deleting one needs a virtual
  // destructor.
  virtual ~FunctionWrapperBase() = default;
  virtual R Call(FunctionParameters& params) const = 0;
};

// A registered factory that accepts exactly one argument list, checked by type identity.
template <typename R, typename... Args>
class FunctionWrapper : public FunctionWrapperBase<R> {
 public:
  FunctionWrapper(const std::string& name, std::function<R(Args...)>&& fn)
      : name_(name),
        fn_(std::move(fn)),
        type_(&typeid(std::tuple<Args...>)),
        signature_(SignatureOf()) {}
  ~FunctionWrapper() override = default;

  R Call(FunctionParameters& params) const override {
    // Nothing is converted: a factory for (int) refuses a tuple holding a long, and const T&
    // differs from T. Empty params report void and are refused too.
    if (params.args_.type() != *type_) {
      throw std::runtime_error("Kernel \"" + name_ + "\" Function signature mismatch: (" +
                               signature_ + ") vs (" + params.pretty_signature() + ").");
    }
    auto& args = std::any_cast<std::tuple<Args...>&>(params.args_);
    // Calls run on a copy, so state that a mutable callable changes in itself is not kept for the
    // next call.
    std::function<R(Args...)> fn = fn_;
    // The tuple is an lvalue, so by-value parameters are copied from it and reference parameters
    // bind to what its elements hold.
    return std::apply([&fn](auto&&... a) -> R { return fn(std::forward<decltype(a)>(a)...); },
                      args);
  }

 private:
  static std::string SignatureOf() {
    if constexpr (sizeof...(Args) == 0) {
      return "";
    } else {
      return TypeSignatureHelper::GetSignatures<Args...>(", ");
    }
  }

  std::string name_;
  std::function<R(Args...)> fn_;
  // Points at a type_info object, which lives until the program ends.
  const std::type_info* type_;
  std::string signature_;
};

// One backend's registry of kernel creators, buffer allocators and coefficient encoders.
// Filled by static initialisers while the library loads; read-only afterwards.
template <typename KernelImplT>
class Module {
 public:
  using KernelCreator = FunctionWrapperBase<std::shared_ptr<KernelImplT>>;
  using Allocator = FunctionWrapperBase<Buffer>;
  using CoefEncoder = FunctionWrapperBase<std::shared_ptr<EncodedCoef>>;

  explicit Module(const std::string& name) : name_(name) {}
  ~Module() {
    coef_encoders_.clear();
    allocators_.clear();
    kernels_.clear();
  }

  // Takes ownership and returns the module, so registrations can be chained.
  Module& AddKernelImpl(const std::string& name, std::unique_ptr<KernelCreator> creator) {
    return Add(kernels_, "Duplicate registration of kernel \"", name, std::move(creator));
  }
  Module& AddAllocatorImpl(const std::string& name, std::unique_ptr<Allocator> allocator) {
    return Add(allocators_, "Duplicate registration of allocator \"", name, std::move(allocator));
  }
  Module& AddCoefEncoderImpl(const std::string& name, std::unique_ptr<CoefEncoder> encoder) {
    return Add(coef_encoders_, "Duplicate registration of coefficient encoder \"", name,
               std::move(encoder));
  }

  const std::string& name() const { return name_; }
  const std::map<std::string, std::unique_ptr<KernelCreator>>& kernels() const { return kernels_; }
  const std::map<std::string, std::unique_ptr<Allocator>>& allocators() const {
    return allocators_;
  }
  const std::map<std::string, std::unique_ptr<CoefEncoder>>& coef_encoders() const {
    return coef_encoders_;
  }

 private:
  template <typename Map, typename Ptr>
  Module& Add(Map& map, const char* what, const std::string& name, Ptr entry) {
    // Tested first because emplace would silently keep the old entry. Each map has its own names,
    // so a kernel and an allocator may share one.
    if (map.count(name) != 0) {
      throw std::runtime_error(what + name + "\" on platform " + name_);
    }
    map.emplace(name, std::move(entry));
    return *this;
  }

  std::string name_;
  std::map<std::string, std::unique_ptr<KernelCreator>> kernels_;
  std::map<std::string, std::unique_ptr<Allocator>> allocators_;
  std::map<std::string, std::unique_ptr<CoefEncoder>> coef_encoders_;
};

// A creator that builds XKernel from the request's arguments.
template <typename KernelImplT, typename XKernel, typename... Args>
std::function<std::shared_ptr<KernelImplT>(Args...)> MakeKernelCreator() {
  return [](Args... args) -> std::shared_ptr<KernelImplT> {
    // XKernel must convert to KernelImplT by pointer; forwarding moves by-value arguments and
    // keeps references as references.
    return std::make_shared<XKernel>(std::forward<Args>(args)...);
  };
}

// The same creator, with the argument list taken from an operator's Create overload.
template <typename KernelImplT, typename XKernel, typename KernelT, typename QueuePtr,
          typename... Args>
std::function<std::shared_ptr<KernelImplT>(Args...)> WrapKernelCreator(
    KernelT (* /*create*/)(QueuePtr, Args...)) {
  // The function pointer only serves deduction and is not called. Its leading queue parameter is
  // left out of Args.
  return MakeKernelCreator<KernelImplT, XKernel, Args...>();
}

// Registers a creator under `name`, with the argument list of the creator itself.
template <typename KernelImplT, typename... Args>
void RegisterKernelCreator(Module<KernelImplT>& module, const std::string& name,
                           std::function<std::shared_ptr<KernelImplT>(Args...)> creator) {
  // The name is both the map key and the wrapper's label in mismatch errors.
  module.AddKernelImpl(name,
                       std::make_unique<FunctionWrapper<std::shared_ptr<KernelImplT>, Args...>>(
                           name, std::move(creator)));
}

}  // namespace mira
