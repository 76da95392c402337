#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/native/ReduceOpsUtils.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/tensor_helper.h"
#include "mira/array_ref.h"
#include "mira/kernel/base/reduction.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

// The forms shared by argmax and argmin; `Op` is mira::ArgMax or mira::ArgMin, `Option` its
// record.
namespace at_mira {
namespace arg_extremum {

// Bool is refused first, as the host refuses it; then an empty input: an IndexError naming the
// empty dimension, or asking for one.
inline c10::DimVector InferSizes(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim,
                                 const char* name) {
  TORCH_CHECK(self.scalar_type() != c10::kBool, name, ": does not support bool input");
  if (self.numel() == 0) {
    TORCH_CHECK_INDEX(dim.has_value(), name,
                      ": Expected reduction dim to be specified for input.numel() == 0.");
    at::native::zero_numel_check_dims(self, c10::maybe_wrap_dim(*dim, self.dim()), name);
  }
  if (dim.has_value()) return OpInfer::size_reduction(self, at::IntArrayRef(*dim), keepdim);
  // Without a dim, keepdim keeps every dimension at extent 1.
  return OpInfer::size_reduction(self, std::nullopt, keepdim);
}

template <typename Op>
constexpr const char* Name() {
  return std::is_same_v<Op, mira::ArgMax> ? "argmax()" : "argmin()";
}

// Without a dim the input reaches libmira flattened, so the result is a flat position.
template <typename Op, typename Option>
at::Tensor& OutNocheck(const at::Tensor& self, std::optional<int64_t> dim, at::Tensor& result) {
  MiraExecutor::SubmitFunc body = [dim](const mira::Queue& queue,
                                        const std::vector<MiraExecutorParam>& inputs,
                                        std::vector<MiraExecutorParam>& outputs) {
    mira::TensorOption input_option = inputs[0].option();
    int32_t axis = 0;
    if (dim.has_value()) {
      axis = static_cast<int32_t>(*dim);
    } else {
      const std::initializer_list<long> flat = {-1};
      input_option.shape_.Reshape_(mira::ArrayRef<long>(flat));
    }
    queue.Submit<Op>(Option(axis), input_option, inputs[0].buffer(), outputs[0].option(),
                     outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, result);
}

template <typename Op, typename Option>
at::Tensor Functional(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim) {
  at::Tensor result = native::TensorFactories::empty(InferSizes(self, dim, keepdim, Name<Op>()),
                                                     self.options().dtype(c10::kLong));
  return OutNocheck<Op, Option>(self, dim, result);
}

template <typename Op, typename Option>
at::Tensor& Out(const at::Tensor& self, std::optional<int64_t> dim, bool keepdim,
                at::Tensor& result) {
  OpUtils::check_and_resize_out({self}, result, c10::kLong,
                                InferSizes(self, dim, keepdim, Name<Op>()));
  return op_scheme::WriteThroughContiguous(
      result, [&](at::Tensor& contiguous) { OutNocheck<Op, Option>(self, dim, contiguous); });
}

}  // namespace arg_extremum
}  // namespace at_mira
