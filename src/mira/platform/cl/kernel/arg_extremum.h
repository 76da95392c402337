#pragma once

// The arg-max and arg-min kernels: twins that differ only in their names, option records and the
// direction of every comparison (in the device source).

#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class SessionImpl;

// What tells the twins apart: the kernel name, the sources and the two function names.
struct ArgExtremumNames {
  const char* kernel;
  std::vector<std::string> sources;
  const char* row_function;
  const char* function;
};

// Builds the one unit of an arg-extremum kernel on `kernel`.
void CompileArgExtremum(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                        const ArgExtremumNames& names, int32_t axis, const TensorOption& input,
                        const Buffer& input_buffer, const TensorOption& output,
                        const Buffer& output_buffer);

template <typename Option>
class ArgExtremumKernel : public KernelImpl {
 public:
  ArgExtremumKernel(const Option& option, const TensorOption& input_option,
                    const Buffer& input_buffer, const TensorOption& output_option,
                    Buffer& output_buffer)
      : KernelImpl(Names().kernel),
        axis_(option.axis_),
        input_option_(input_option),
        output_option_(output_option),
        input_buffer_(input_buffer),
        output_buffer_(output_buffer) {}
  ~ArgExtremumKernel() override = default;

  bool Verify() const override { return true; }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CompileArgExtremum(*this, session, Names(), axis_, input_option_, input_buffer_, output_option_,
                       output_buffer_);
  }

 private:
  static const ArgExtremumNames& Names();

  int32_t axis_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer output_buffer_;
};

}  // namespace cl
}  // namespace mira
