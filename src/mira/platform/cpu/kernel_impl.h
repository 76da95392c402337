#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "mira/kernel.h"

namespace mira {
namespace cpu {

// Base of every CPU kernel: Run does the whole work on the calling thread when it is enqueued.
class KernelImpl : public IKernelImpl {
 public:
  explicit KernelImpl(const std::string& name) : name_(name) {}
  const std::string& name() const override { return name_; }
  bool Verify() const override { return true; }
  ~KernelImpl() override = default;
  virtual void Run() = 0;

 private:
  std::string name_;
};

// Binds a kernel function to the arguments of one operator call. The arguments are copied at
// creation (option records, tensor options, buffer handles), so the kernel stays valid after the
// caller's objects are gone; a copied buffer handle still reaches the caller's memory.
template <typename... Args>
class CpuKernelImpl : public KernelImpl {
 public:
  using Function = void (*)(Args...);

  CpuKernelImpl(const std::string& name, Function function, Args... args)
      : KernelImpl(name), function_(function), args_(args...) {}
  ~CpuKernelImpl() override = default;

  void Run() override {
    if (function_ == nullptr) throw std::bad_function_call();
    std::apply(function_, args_);
  }

 private:
  Function function_;
  std::tuple<std::decay_t<Args>...> args_;
};

// A creator that makes a CpuKernelImpl over `function` for each call's arguments.
template <typename Base, typename R, typename... Args>
std::function<std::shared_ptr<Base>(Args...)> SimpleWrapKernelCreator(const std::string& name,
                                                                      R (*function)(Args...)) {
  return [name, function](Args... args) -> std::shared_ptr<Base> {
    return std::make_shared<CpuKernelImpl<Args...>>(name, function, args...);
  };
}

}  // namespace cpu
}  // namespace mira
