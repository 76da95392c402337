// Batch normalisation forward over the channel dimension 1: mira::BatchNormTrain with the batch
// statistics, mira::BatchNorm with the running ones.
#include <ATen/core/Tensor.h>
#include <ATen/ops/abs.h>
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/full.h>
#include <ATen/ops/lt.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/reciprocal.h>
#include <ATen/ops/sqrt.h>
#include <ATen/ops/sub.h>
#include <ATen/ops/where.h>
#include <c10/core/ScalarType.h>

#include <initializer_list>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/normalization.h"
#include "mira_op/batch_norm_util.h"
#include "mira_op/dtype_check.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

using batch_norm::Fill;
using batch_norm::ValueOr;

void batch_norm_nocheck(const at::Tensor& input, const at::Tensor& mean, const at::Tensor& var,
                        const at::Tensor& weight, const at::Tensor& bias, double eps,
                        at::Tensor& result) {
  MiraExecutor::SubmitFunc body = [eps](const mira::Queue& queue,
                                        const std::vector<MiraExecutorParam>& inputs,
                                        std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::BatchNorm>(mira::BatchNormOption(eps), inputs[0].option(),
                                  inputs[0].buffer(), inputs[1].option(), inputs[1].buffer(),
                                  inputs[2].option(), inputs[2].buffer(), inputs[3].option(),
                                  inputs[3].buffer(), inputs[4].option(), inputs[4].buffer(),
                                  outputs[0].option(), outputs[0].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(input, mean, var, weight, bias).AddOutputs(result);
  executor.Submit();
}

void batch_norm_train_nocheck(const at::Tensor& input, const at::Tensor& mean,
                              const at::Tensor& var, const at::Tensor& weight,
                              const at::Tensor& bias, double momentum, double eps,
                              at::Tensor& result, at::Tensor& save_mean, at::Tensor& save_invstd,
                              at::Tensor& new_mean, at::Tensor& new_var) {
  MiraExecutor::SubmitFunc body = [eps, momentum](const mira::Queue& queue,
                                                  const std::vector<MiraExecutorParam>& inputs,
                                                  std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::BatchNormTrain>(
        mira::BatchNormTrainOption(eps, momentum), inputs[0].option(), inputs[0].buffer(),
        inputs[1].option(), inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
        inputs[3].option(), inputs[3].buffer(), inputs[4].option(), inputs[4].buffer(),
        outputs[0].option(), outputs[0].buffer(), outputs[1].option(), outputs[1].buffer(),
        outputs[2].option(), outputs[2].buffer(), outputs[3].option(), outputs[3].buffer(),
        outputs[4].option(), outputs[4].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(input, mean, var, weight, bias)
      .AddOutputs(result, save_mean, save_invstd, new_mean, new_var);
  executor.Submit();
}

at::Tensor empty_as(const at::Tensor& like) {
  return native::TensorFactories::empty(like.sizes(), like.options());
}

// Training into the given outputs; the caller's running statistics then hold the updated values.
void train_and_update(const at::Tensor& self, const std::optional<at::Tensor>& running_mean_opt,
                      const std::optional<at::Tensor>& running_var_opt, const at::Tensor& mean,
                      const at::Tensor& var, const at::Tensor& weight, const at::Tensor& bias,
                      double momentum, double eps, at::Tensor& result, at::Tensor& save_mean,
                      at::Tensor& save_invstd) {
  at::Tensor new_mean = empty_as(mean);
  at::Tensor new_var = empty_as(var);
  batch_norm_train_nocheck(self, mean, var, weight, bias, momentum, eps, result, save_mean,
                           save_invstd, new_mean, new_var);
  if (running_mean_opt.has_value() && running_mean_opt->defined()) {
    at::Tensor running_mean = *running_mean_opt;
    running_mean.copy_(new_mean);
  }
  if (running_var_opt.has_value() && running_var_opt->defined()) {
    at::Tensor running_var = *running_var_opt;
    running_var.copy_(new_var);
  }
}

// The framework's parameter type, that of the saved statistics too: float for a reduced-precision
// input with any float parameter (the bias alone included), else the input's.
c10::ScalarType saved_type(const at::Tensor& self, const std::optional<at::Tensor>& weight_opt,
                           const std::optional<at::Tensor>& bias_opt,
                           const std::optional<at::Tensor>& running_mean_opt) {
  if (!c10::isReducedFloatingType(self.scalar_type())) return self.scalar_type();
  for (const std::optional<at::Tensor>* given : {&weight_opt, &bias_opt, &running_mean_opt}) {
    if (given->has_value() && (*given)->defined()) return (*given)->scalar_type();
  }
  return self.scalar_type();
}

// Batch statistics of no elements are undefined: the framework refuses to train on them.
void check_trainable(const at::Tensor& self, bool train) {
  TORCH_CHECK(!train || self.numel() > 0,
              "input tensor must have at least one element, but got input_sizes = ",
              self.sizes());
}

// Contiguous in some memory format.
bool dense(const at::Tensor& t) {
  return t.is_contiguous() || t.is_contiguous(c10::MemoryFormat::ChannelsLast) ||
         t.is_contiguous(c10::MemoryFormat::ChannelsLast3d);
}

// The framework's fast path: an input contiguous in some memory format and contiguous (or absent)
// per-channel tensors.
bool all_contiguous(const at::Tensor& self,
                    std::initializer_list<std::optional<at::Tensor>> per_channel) {
  if (!dense(self)) return false;
  for (const std::optional<at::Tensor>& t : per_channel) {
    if (t.has_value() && t->defined() && !t->is_contiguous()) return false;
  }
  return true;
}

void check_parameter_types(const at::Tensor& self, const std::optional<at::Tensor>& weight,
                           const std::optional<at::Tensor>& bias,
                           const std::optional<at::Tensor>& running_mean,
                           const std::optional<at::Tensor>& running_var) {
  const at::Tensor absent;
  batch_norm::CheckParameterTypes(
      self, {weight.value_or(absent), bias.value_or(absent), running_mean.value_or(absent),
             running_var.value_or(absent)});
}

// Running statistics come in pairs (a ValueError, as the framework raises it).
void check_running_pair(const std::optional<at::Tensor>& running_mean,
                        const std::optional<at::Tensor>& running_var) {
  const bool has_mean = running_mean.has_value() && running_mean->defined();
  const bool has_var = running_var.has_value() && running_var->defined();
  TORCH_CHECK_VALUE(has_mean == has_var,
                    "running_mean and running_var must either both be None or neither be None");
}

// Whether the framework takes its fast path, x * (weight * invstd) + (bias - mean * weight *
// invstd) fused as the device's kernels compute it: input and output contiguous in some memory
// format and every given per-channel tensor contiguous.
bool fast_path(const at::Tensor& self, const at::Tensor& out,
               std::initializer_list<std::optional<at::Tensor>> per_channel) {
  return dense(out) && all_contiguous(self, per_channel);
}

// The framework's other path, ((x - mean) * invstd) * weight + bias with every step rounded to
// its operands' type (the parameters' type, or the input's): x - mean of a value near the type's
// limit overflows there where the fused form stays finite. In evaluation invstd is
// 1 / sqrt(var + eps) in the parameters' type; training passes the saved statistics and sets
// `trained`: result then holds the kernel's output, computed without rounding x - mean to the
// input's type. Where only the step-by-step form leaves the range (x - mean of the largest values
// overflows, times an invstd the framework itself takes as 0 once the variance overflows: inf or
// NaN in place of a finite normalised value), that finite value stands.
void batch_norm_stepwise(const at::Tensor& self, const at::Tensor& mean, const at::Tensor& invstd,
                         const std::optional<at::Tensor>& weight_opt,
                         const std::optional<at::Tensor>& bias_opt, c10::ScalarType param,
                         at::Tensor& result, bool trained = false) {
  std::vector<int64_t> shape(self.dim(), 1);
  shape[1] = self.size(1);
  const auto nd = [&](const std::optional<at::Tensor>& given, double fill) {
    if (given.has_value() && given->defined()) return given->reshape(shape);
    return at::full(shape, fill, self.options().dtype(param));
  };
  const at::Tensor y = at::add(
      at::mul(at::mul(at::sub(self, nd(mean.to(param), 0)), nd(invstd.to(param), 1)),
              nd(weight_opt, 1)),
      nd(bias_opt, 0));
  if (trained) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto finite = [&](const at::Tensor& t) { return at::lt(at::abs(t), inf); };
    result.copy_(at::where(finite(y), y, at::where(finite(result), result, y)));
    return;
  }
  result.copy_(y);
}

// Evaluation with the running statistics (mean, var, weight, bias: the device's stand-ins for
// the given ones) by the framework's loop for the layout.
void evaluate(const at::Tensor& self, const at::Tensor& mean, const at::Tensor& var,
              const at::Tensor& weight, const at::Tensor& bias,
              const std::optional<at::Tensor>& weight_opt,
              const std::optional<at::Tensor>& bias_opt, c10::ScalarType param, double eps,
              bool fast, at::Tensor& result) {
  if (fast) {
    batch_norm_nocheck(self, mean, var, weight, bias, eps, result);
    return;
  }
  const at::Tensor invstd = at::reciprocal(at::sqrt(at::add(var.to(param), eps)));
  batch_norm_stepwise(self, mean, invstd, weight_opt, bias_opt, param, result);
}

// A saved statistic out= whose channels share one memory location (an expanded tensor): the
// framework's channel loop writes it without refusing, and leaves there one channel's value, the
// last channel's when the loop runs in order.
void write_statistic(at::Tensor& stat, const at::Tensor& values) {
  if (stat.dim() == 1 && stat.size(0) > 1 && stat.stride(0) == 0) {
    stat.as_strided({1}, {1}).copy_(values.narrow(0, values.size(0) - 1, 1));
    return;
  }
  stat.copy_(values);
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> native_batch_norm(
    const at::Tensor& self, const std::optional<at::Tensor>& weight_opt,
    const std::optional<at::Tensor>& bias_opt, const std::optional<at::Tensor>& running_mean_opt,
    const std::optional<at::Tensor>& running_var_opt, bool train, double momentum, double eps) {
  (void)self.size(1);  // fewer than two dimensions: the framework's dimension error
  RefuseDtypeUnless(c10::isFloatingType(self.scalar_type()), "batch_norm", self.scalar_type());
  check_running_pair(running_mean_opt, running_var_opt);
  check_parameter_types(self, weight_opt, bias_opt, running_mean_opt, running_var_opt);
  check_trainable(self, train);
  const at::Tensor mean = ValueOr(running_mean_opt, self, Fill::kZeros);
  const at::Tensor var = ValueOr(running_var_opt, self, Fill::kOnes);
  const at::Tensor weight = ValueOr(weight_opt, self, Fill::kOnes);
  const at::Tensor bias = ValueOr(bias_opt, self, Fill::kZeros);
  at::Tensor result = native::TensorFactories::empty(self.sizes(), self.options());
  const c10::TensorOptions saved =
      self.options().dtype(saved_type(self, weight_opt, bias_opt, running_mean_opt));
  const bool fast =
      fast_path(self, result, {weight_opt, bias_opt, running_mean_opt, running_var_opt});
  const c10::ScalarType param = c10::typeMetaToScalarType(saved.dtype());
  if (!train) {
    evaluate(self, mean, var, weight, bias, weight_opt, bias_opt, param, eps, fast, result);
    return {result, at::empty({0}, saved), at::empty({0}, saved)};
  }
  at::Tensor save_mean = empty_as(mean);
  at::Tensor save_invstd = empty_as(var);
  train_and_update(self, running_mean_opt, running_var_opt, mean, var, weight, bias, momentum, eps,
                   result, save_mean, save_invstd);
  save_mean = save_mean.to(param);
  save_invstd = save_invstd.to(param);
  if (!fast) {
    batch_norm_stepwise(self, save_mean, save_invstd, weight_opt, bias_opt, param, result, true);
  }
  return {result, save_mean, save_invstd};
}

std::tuple<at::Tensor&, at::Tensor&, at::Tensor&> native_batch_norm_out(
    const at::Tensor& self, const std::optional<at::Tensor>& weight_opt,
    const std::optional<at::Tensor>& bias_opt, const std::optional<at::Tensor>& running_mean_opt,
    const std::optional<at::Tensor>& running_var_opt, bool train, double momentum, double eps,
    at::Tensor& out, at::Tensor& save_mean, at::Tensor& save_invstd) {
  check_running_pair(running_mean_opt, running_var_opt);  // the out form checks this first
  (void)self.size(1);  // fewer than two dimensions: the framework's dimension error
  RefuseDtypeUnless(c10::isFloatingType(self.scalar_type()), "batch_norm", self.scalar_type());
  check_parameter_types(self, weight_opt, bias_opt, running_mean_opt, running_var_opt);
  check_trainable(self, train);
  const at::Tensor mean = ValueOr(running_mean_opt, self, Fill::kZeros);
  const at::Tensor var = ValueOr(running_var_opt, self, Fill::kOnes);
  const at::Tensor weight = ValueOr(weight_opt, self, Fill::kOnes);
  const at::Tensor bias = ValueOr(bias_opt, self, Fill::kZeros);
  // The framework resizes out before it looks at any out's dtype.
  OpUtils::check_out_device(out);
  OpUtils::check_memory_overlaps({self}, {out});
  OpUtils::resize_out({self}, out, self.sizes());
  const c10::ScalarType saved = saved_type(self, weight_opt, bias_opt, running_mean_opt);
  if (!train) {
    // Its contiguous path (a dense out too) reads the saved statistics as vectors of the
    // parameters' type (their sizes stay); its strided path never touches them.
    const bool fast =
        fast_path(self, out, {weight_opt, bias_opt, running_mean_opt, running_var_opt});
    if (self.numel() > 0 && fast) {
      for (const at::Tensor* stat : {&save_mean, &save_invstd}) {
        TORCH_CHECK(stat->dim() == 1, "TensorAccessor expected 1 dims but tensor has ",
                    stat->dim());
        OpUtils::check_out_dtype(*stat, saved);
      }
    }
    OpUtils::check_out_dtype(out, self.scalar_type());
    evaluate(self, mean, var, weight, bias, weight_opt, bias_opt, saved, eps, fast, out);
    return {out, save_mean, save_invstd};
  }
  for (at::Tensor* stat : {&save_mean, &save_invstd}) {
    OpUtils::check_out_device(*stat);
    OpUtils::resize_out({self}, *stat, mean.sizes());
  }
  OpUtils::check_out_dtype(save_mean, saved);
  OpUtils::check_out_dtype(save_invstd, saved);
  // The framework refuses an out of another dtype only once the statistics, saved and running,
  // are written: those are kept, the result is not.
  const bool out_usable = out.scalar_type() == self.scalar_type();
  at::Tensor result = out_usable ? out : empty_as(self);
  // The device writes statistics of its compute type; the outputs keep their own type.
  at::Tensor mean_out = empty_as(mean);
  at::Tensor invstd_out = empty_as(var);
  train_and_update(self, running_mean_opt, running_var_opt, mean, var, weight, bias, momentum, eps,
                   result, mean_out, invstd_out);
  write_statistic(save_mean, mean_out);
  write_statistic(save_invstd, invstd_out);
  if (!fast_path(self, result, {weight_opt, bias_opt, running_mean_opt, running_var_opt})) {
    batch_norm_stepwise(self, mean_out.to(saved), invstd_out.to(saved), weight_opt, bias_opt,
                        saved, result, true);
  }
  OpUtils::check_out_dtype(out, self.scalar_type());
  return {out, save_mean, save_invstd};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> _native_batch_norm_legit(
    const at::Tensor& self, const std::optional<at::Tensor>& weight_opt,
    const std::optional<at::Tensor>& bias_opt, at::Tensor& running_mean, at::Tensor& running_var,
    bool train, double momentum, double eps) {
  return native_batch_norm(self, weight_opt, bias_opt, running_mean, running_var, train, momentum,
                           eps);
}

}  // namespace op
}  // namespace at_mira
