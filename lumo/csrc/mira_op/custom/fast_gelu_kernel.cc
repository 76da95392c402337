// The custom library's tanh form of GELU, composed of element-wise steps over constant tensors,
// and its gradient.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "core/mira/mira_exception.h"
#include "mira/kernel/base/elementwise.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/utils.h"

namespace at_mira {
namespace op {
namespace {

// The constants of 0.5 · x · (1 + tanh(0.7978846 · (x + 0.044715 · x³))), in the order of the
// operands that hold them.
constexpr float kConstants[] = {1.0f, 0.7978846f, 0.044715f, 0.5f};
// The same in double: sqrt(2 / pi) to double precision, as the host's float64 GELU uses.
constexpr double kConstants64[] = {1.0, 0.79788456080286535588, 0.044715, 0.5};

// Fills the four constant operands in the element type of x; false for a type without a form.
bool FillConstants(const mira::Queue& queue, const std::vector<MiraExecutorParam>& inputs) {
  const mira::DataType type = inputs[0].option().data_type_;
  const int64_t n = inputs[0].option().size();
  for (int i = 0; i < 4; ++i) {
    const mira::Buffer& buffer = inputs[i + 1].buffer();
    if (type == mira::DataType::kHalf) {
      const uint16_t pattern = Float32ToFloat16(kConstants[i]);
      queue.FillBuffer(buffer, &pattern, sizeof(pattern), 0, n * 2);
    } else if (type == mira::DataType::kFloat) {
      queue.FillBuffer(buffer, &kConstants[i], sizeof(float), 0, n * 4);
    } else if (type == mira::DataType::kDouble) {
      // float64 has a form of its own: zeros would be a silently wrong result.
      queue.FillBuffer(buffer, &kConstants64[i], sizeof(double), 0, n * 8);
    } else {
      return false;
    }
  }
  return true;
}

void FastGeluBody(const mira::Queue& queue, const std::vector<MiraExecutorParam>& inputs,
                  std::vector<MiraExecutorParam>& outputs) {
  if (!FillConstants(queue, inputs)) {
    MIRA_LOGE("FuseActivationKernel") << "Not support data type";
    // The constants hold nothing defined: the steps would compute from garbage. The result is
    // zeroed instead, so that it is at least deterministic.
    const uint64_t zero = 0;
    queue.FillBuffer(outputs[0].buffer(), &zero, 1, 0, outputs[0].bytes());
    return;
  }
  const mira::TensorOption& x_option = inputs[0].option();
  const mira::Buffer& x = inputs[0].buffer();
  const mira::TensorOption& y_option = outputs[0].option();
  mira::Buffer& y = outputs[0].buffer();
  const auto binary = [&](mira::BinaryOption::Type type, const mira::TensorOption& a_option,
                          const mira::Buffer& a, const mira::TensorOption& b_option,
                          const mira::Buffer& b) {
    queue.Submit<mira::Binary>(mira::BinaryOption(type, 1.0f), a_option, a, b_option, b, y_option,
                               y);
  };
  const auto constant = [&](int i) -> const MiraExecutorParam& { return inputs[i + 1]; };
  using B = mira::BinaryOption;
  binary(B::kMul, x_option, x, x_option, x);                                 // x²
  binary(B::kMul, y_option, y, x_option, x);                                 // x³
  binary(B::kMul, y_option, y, constant(2).option(), constant(2).buffer());  // 0.044715 · x³
  binary(B::kAdd, y_option, y, x_option, x);                                 // x + ...
  binary(B::kMul, y_option, y, constant(1).option(), constant(1).buffer());  // 0.7978846 · (...)
  queue.Submit<mira::Unary>(mira::UnaryOption(mira::UnaryOption::kTanH, 0.0f), y_option, y,
                            y_option, y);
  binary(B::kAdd, y_option, y, constant(0).option(), constant(0).buffer());  // 1 + tanh(...)
  // Halved before x multiplies it: x · 2 would overflow at the largest values.
  binary(B::kMul, y_option, y, constant(3).option(), constant(3).buffer());  // 0.5 · (...)
  binary(B::kMul, y_option, y, x_option, x);                                 // x · ...
}

}  // namespace

at::Tensor fast_gelu(const at::Tensor& self) {
  // The constants of the body are floating: an integer input would give zeros.
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(self.scalar_type()),
                              "\"fast_gelu\" not implemented for '", self.scalar_type(), "'");
  using native::TensorFactories;
  const c10::TensorOptions options = self.options().dtype(self.scalar_type());
  at::Tensor result = TensorFactories::empty(self.sizes(), options);
  at::Tensor ones_inter = TensorFactories::empty(self.sizes(), options);
  at::Tensor w1_inter = TensorFactories::empty(self.sizes(), options);
  at::Tensor w2_inter = TensorFactories::empty(self.sizes(), options);
  at::Tensor w3_inter = TensorFactories::empty(self.sizes(), options);
  at::Tensor input = OpUtils::TryCopyContiguous(self);
  return op_scheme::Execute(FastGeluBody, {input, ones_inter, w1_inter, w2_inter, w3_inter},
                            result);
}

// The gradient of the tanh form of GELU, which gelu_backward computes without cancellation;
// handing the incoming gradient back unchanged would train with a wrong gradient.
at::Tensor fast_gelu_backward(const at::Tensor& grad, const at::Tensor& self) {
  TORCH_CHECK(grad.sizes().equals(self.sizes()),
              "fast_gelu_backward grad and self sizes differ: ", grad.sizes(), " vs ",
              self.sizes());
  return op::gelu_backward(grad, self, "tanh");
}

}  // namespace op
}  // namespace at_mira
