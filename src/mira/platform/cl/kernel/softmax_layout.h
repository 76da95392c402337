#pragma once

// The softmax and log-softmax kernels, forward and backward, are twins that differ only in their
// programs: the classes of softmax.cc, logsoftmax.cc, softmax_backward.cc and
// logsoftmax_backward.cc derive from the two bases here with their own Program.

#include <cstdint>
#include <memory>
#include <string>

#include "mira/buffer.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Softmax or log-softmax of the input along `axis`: a work-group per row when the axis is the
// last one, else one work item per vector of inner positions.
class AxisSoftmaxKernel : public KernelImpl {
 public:
  struct Program {
    const char* source;            // the program's own file, before "softmax.cl" when not it
    const char* row_function;      // last axis
    const char* online_function;   // last axis, long rows without a head; nullptr for none
    const char* general_function;  // any other axis
    bool log;                      // log-softmax: its local-memory budget differs
  };

  bool Verify() const override;
  ~AxisSoftmaxKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 protected:
  AxisSoftmaxKernel(const std::string& name, const Program& program, int32_t axis,
                    const TensorOption& input_option, const Buffer& input_buffer,
                    const TensorOption& output_option, Buffer& output_buffer);

 private:
  Program program_;
  int32_t axis_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer output_buffer_;
};

// The gradient of a softmax (from its output y) or a log-softmax (from its output z) along
// `axis`: a work-group per row when the axis is the last one or only extents of 1 follow it.
class AxisSoftmaxBackwardKernel : public KernelImpl {
 public:
  struct Program {
    const char* source;
    const char* row_function;
    const char* general_function;
    bool log;  // log-softmax: g - exp(z) * sum g, with one row cache (of g)
  };

  bool Verify() const override;
  ~AxisSoftmaxBackwardKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 protected:
  AxisSoftmaxBackwardKernel(const std::string& name, const Program& program, int32_t axis,
                            const TensorOption& grad_option, const Buffer& grad_buffer,
                            const TensorOption& src_option, const Buffer& src_buffer,
                            const TensorOption& output_option, Buffer& output_buffer);

 private:
  Program program_;
  int32_t axis_;
  TensorOption grad_option_;
  TensorOption src_option_;
  TensorOption output_option_;
  Buffer grad_buffer_;
  Buffer src_buffer_;
  Buffer output_buffer_;
};

}  // namespace cl
}  // namespace mira
