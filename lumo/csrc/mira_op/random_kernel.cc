// Random sampling: uniform, normal and exponential fills and random permutations. Each call
// takes (seed, offset) from a Philox generator, stores them in its executor's session and runs
// one libmira random kernel.
#include <ATen/Dispatch.h>
#include <ATen/ExpandUtils.h>
#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/TensorFactories.h>
#include <c10/core/TensorOptions.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_generator_impl.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/creation.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// Philox increments asked of the generator per fill.
constexpr uint64_t kNormalIncrement = 4;
constexpr uint64_t kFillIncrement = 10;

// One body that submits `submit` on the single output, run with the generator's engine inputs.
void random_fill(std::optional<at::Generator> generator, uint64_t increment, at::Tensor& out,
                 const std::function<void(const mira::Queue&, MiraExecutorParam&)>& submit) {
  const std::pair<uint64_t, uint64_t> engine =
      OpUtils::get_generator_or_default_param(std::move(generator), increment);
  MiraExecutor::SubmitFunc body = [&submit](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& /*inputs*/,
                                            std::vector<MiraExecutorParam>& outputs) {
    submit(queue, outputs[0]);
  };
  MiraExecutor executor(body, false, false);
  executor.SetSeed(static_cast<int64_t>(engine.first), static_cast<int64_t>(engine.second));
  executor.AddOutput(out);
  executor.Submit();
}

void uniform_out_nocheck(at::Tensor& out, double from, double to,
                         std::optional<at::Generator> generator) {
  const mira::RandOption option(from, to);
  random_fill(std::move(generator), kFillIncrement, out,
              [&option](const mira::Queue& queue, MiraExecutorParam& param) {
                queue.Submit<mira::Rand>(option, param.option(), param.buffer());
              });
}

// Mean 0 and deviation 1 when none is given.
void normal_out_nocheck(std::optional<at::Generator> generator, at::Tensor& result,
                        std::optional<double> mean, std::optional<double> std) {
  const mira::RandNOption option(mean.value_or(0.0), std.value_or(1.0));
  random_fill(std::move(generator), kNormalIncrement, result,
              [&option](const mira::Queue& queue, MiraExecutorParam& param) {
                queue.Submit<mira::RandN>(option, param.option(), param.buffer());
              });
}

void normal_out_contiguous_no_stdmean(std::optional<at::Generator> generator, at::Tensor& out) {
  op_scheme::WriteThroughContiguous(out, [&generator](at::Tensor& target) {
    normal_out_nocheck(generator, target, std::nullopt, std::nullopt);
  });
}

void check_std(double std) {
  TORCH_CHECK(std >= 0.0, "normal expects std >= 0.0, but found std ", std);
}

// Compared on the host; a NaN minimum fails too.
void check_std(const at::Tensor& std) {
  TORCH_CHECK(!std.is_complex(), "normal expects standard deviation to be non-complex");
  TORCH_CHECK(std.numel() == 0 || std.min().item<double>() >= 0.0,
              "normal expects all elements of std >= 0.0");
}

// The framework draws into out itself before applying mean and std: out must be floating, unless
// it is empty, when nothing is drawn and nothing refused; the dtype is refused before an out
// that overlaps itself. False when there is nothing to draw.
bool check_normal_out(const at::Tensor& out) {
  if (out.numel() == 0) return false;
  TORCH_CHECK_NOT_IMPLEMENTED(at::isFloatingType(out.scalar_type()),
                              "\"normal_kernel_cpu\" not implemented for '",
                              c10::toString(out.scalar_type()), "'");
  OpUtils::check_memory_overlaps({}, {out});
  return true;
}

// The work-space size of the permutation sort, in single precision: 2^(stages + 1).
int64_t compute_temp_indices_sizes(int64_t numel) {
  const float n = static_cast<float>(numel);
  const int stages =
      static_cast<int>(std::fmax(std::ceil(std::log10(n / 2.0f) / std::log10(2.0f)), 0.0f));
  return int64_t{1} << (stages + 1);
}

// The uniform bounds must be values of self's type and so must their distance. Integer types
// are refused as the framework refuses them.
void check_uniform_bounds(const at::Tensor& self, double from, double to) {
  AT_DISPATCH_FLOATING_TYPES_AND2(
      at::ScalarType::Half, at::ScalarType::BFloat16, self.scalar_type(), "check_uniform_bounds",
      [&] {
        const auto min = static_cast<double>(std::numeric_limits<scalar_t>::lowest());
        const auto max = static_cast<double>(std::numeric_limits<scalar_t>::max());
        TORCH_CHECK(from >= min && from <= max, "from is out of bounds for ", self.dtype());
        TORCH_CHECK(to >= min && to <= max, "to is out of bounds for ", self.dtype());
        TORCH_CHECK(from <= to, "uniform_ expects to return a [from, to) range, but found from=",
                    from, " > to=", to);
        TORCH_CHECK(to - from <= max, "uniform_ expects to-from <= std::numeric_limits<",
                    c10::toString(self.scalar_type()), ">::max(), but found to=", to,
                    " and from=", from, " which result in to-from to exceed the limit");
      });
}

// The largest value of the 16-bit floating type T below `to`.
template <typename T>
double largest_below(double to) {
  T value = static_cast<T>(static_cast<float>(to));
  while (static_cast<double>(value) >= to) {
    uint16_t bits = value.x;
    if ((bits & 0x7fff) == 0) {
      bits = 0x8001;  // from either zero to the negative value nearest to it
    } else if ((bits & 0x8000) != 0) {
      ++bits;
    } else {
      --bits;
    }
    value = T(bits, T::from_bits());
  }
  return static_cast<double>(value);
}

// The largest value n - 1 must convert to the result's type without overflow, and a floating
// result must tell n values apart; Bool holds no permutation. The generator is checked even
// when nothing is drawn.
void check_randperm_result(int64_t n, const std::optional<at::Generator>& generator,
                           const at::Tensor& result) {
  TORCH_CHECK(n >= 0, "n must be non-negative, got", n);
  if (generator.has_value() && generator->defined()) {
    at::check_generator<MiraGeneratorImpl>(generator);
  }
  at::native::check_supported_max_int_with_precision(
      n, at::empty({0}, at::TensorOptions().dtype(result.scalar_type())));
  TORCH_CHECK_NOT_IMPLEMENTED(result.scalar_type() != at::kBool,
                              "\"randperm\" not implemented for 'Bool'");
}

void randperm_out_nocheck(std::optional<at::Generator> generator, at::Tensor& result) {
  if (result.numel() == 0) return;
  // Both the keys and the sort's own draws come from the caller's generator, so that a seeded
  // generator gives the same permutation each time.
  at::Tensor keys = native::TensorFactories::empty_like(result, result.options().dtype(at::kFloat));
  uniform_(keys, 0, 1, generator);
  const std::pair<uint64_t, uint64_t> engine =
      OpUtils::get_generator_or_default_param(std::move(generator), kFillIncrement);
  const int64_t work = compute_temp_indices_sizes(result.numel());
  // The sort keeps keys in `temp` and result positions in `temp_indices`: Float and Long, so
  // that neither truncates what it holds.
  at::Tensor temp = native::TensorFactories::empty(
      {work}, result.options().dtype(at::kFloat));
  at::Tensor temp_indices = native::TensorFactories::empty(
      {work}, result.options().dtype(at::kLong));
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& /*inputs*/,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::RandPerm>(outputs[0].option(), outputs[0].buffer(), outputs[2].option(),
                                 outputs[2].buffer(), outputs[1].option(), outputs[1].buffer(),
                                 outputs[3].option(), outputs[3].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.SetSeed(static_cast<int64_t>(engine.first), static_cast<int64_t>(engine.second));
  executor.AddOutputs(keys, temp, temp_indices, result);
  executor.Submit();
}

}  // namespace

at::Tensor& uniform_(at::Tensor& self, double from, double to,
                     std::optional<at::Generator> generator) {
  check_uniform_bounds(self, from, to);
  if (self.numel() == 0) return self;
  op_scheme::WriteThroughContiguous(
      self, [&](at::Tensor& target) { uniform_out_nocheck(target, from, to, generator); });
  // A float draw just below `to` rounds onto it in a 16-bit type; the range excludes it.
  if (from < to && (self.scalar_type() == at::kHalf || self.scalar_type() == at::kBFloat16)) {
    const double below = self.scalar_type() == at::kHalf ? largest_below<c10::Half>(to)
                                                          : largest_below<c10::BFloat16>(to);
    self.masked_fill_(self.gt(below), below);
  }
  return self;
}

at::Tensor& exponential_(at::Tensor& self, double lambd, std::optional<at::Generator> generator) {
  TORCH_CHECK(lambd > 0.0, "exponential_ expects lambda > 0.0, but found lambda=", lambd);
  if (self.numel() == 0) return self;
  // As the framework: self overlapping itself is refused before its dtype.
  OpUtils::check_memory_overlaps({}, {self});
  TORCH_CHECK(at::isFloatingType(self.scalar_type()),
              "Exponential distribution is a continuous probability distribution. dtype must be a "
              "floating point but you specified ",
              self.scalar_type());
  // The kernel's rate is a float: a double tensor, or a rate that no normal float holds, draws at
  // rate 1 and divides in the tensor's type.
  const auto narrow = static_cast<float>(lambd);
  const bool scaled = self.scalar_type() == at::kDouble || !std::isfinite(narrow) ||
                      narrow < std::numeric_limits<float>::min();
  const mira::ExponentialOption option(scaled ? 1.0f : static_cast<float>(lambd));
  random_fill(std::move(generator), kFillIncrement, self,
              [&option](const mira::Queue& queue, MiraExecutorParam& param) {
                queue.Submit<mira::Exponential>(option, param.option(), param.buffer());
              });
  if (scaled) self.div_(lambd);
  return self;
}

at::Tensor& normal_(at::Tensor& self, double mean, double std,
                    std::optional<at::Generator> generator) {
  return normal_out(mean, std, self.sizes().vec(), std::move(generator), self);
}

at::Tensor normal(const at::Tensor& mean, double std, std::optional<at::Generator> generator) {
  check_std(std);
  at::Tensor out = native::TensorFactories::empty_like(mean);
  if (!check_normal_out(out)) return out;
  normal_out_nocheck(std::move(generator), out, std::nullopt, std::nullopt);
  return out.mul_(std).add_(mean);
}

at::Tensor& normal_out(const at::Tensor& mean, double std, std::optional<at::Generator> generator,
                       at::Tensor& out) {
  check_std(std);
  // Sized as the framework sizes it: mean broadcast against out's current shape. An empty out
  // still refuses a mean whose type it cannot hold, as the framework's addition does.
  OpUtils::resize_out({mean}, out, at::infer_size(mean.sizes(), out.sizes()));
  if (!check_normal_out(out)) return out.add_(mean);
  normal_out_contiguous_no_stdmean(std::move(generator), out);
  return out.mul_(std).add_(mean);
}

at::Tensor normal(double mean, const at::Tensor& std, std::optional<at::Generator> generator) {
  check_std(std);
  at::Tensor out = native::TensorFactories::empty_like(std);
  if (!check_normal_out(out)) return out;
  normal_out_nocheck(std::move(generator), out, std::nullopt, std::nullopt);
  return out.mul_(std).add_(mean);
}

at::Tensor& normal_out(double mean, const at::Tensor& std, std::optional<at::Generator> generator,
                       at::Tensor& out) {
  check_std(std);
  OpUtils::resize_out({std}, out, std.sizes());
  // An empty out still refuses a std whose type it cannot hold, as the framework's product does.
  if (!check_normal_out(out)) return out.mul_(std);
  normal_out_contiguous_no_stdmean(std::move(generator), out);
  return out.mul_(std).add_(mean);
}

at::Tensor normal(const at::Tensor& mean, const at::Tensor& std,
                  std::optional<at::Generator> generator) {
  check_std(std);
  at::Tensor out =
      native::TensorFactories::empty_like(mean, at::infer_size(mean.sizes(), std.sizes()));
  // An empty result of mean's dtype still refuses a std it cannot hold, as the framework's
  // product does.
  if (!check_normal_out(out)) return out.mul_(std).add_(mean);
  normal_out_nocheck(std::move(generator), out, std::nullopt, std::nullopt);
  return out.mul_(std).add_(mean);
}

at::Tensor& normal_out(const at::Tensor& mean, const at::Tensor& std,
                       std::optional<at::Generator> generator, at::Tensor& out) {
  check_std(std);
  OpUtils::resize_out({mean, std}, out, at::infer_size(mean.sizes(), std.sizes()));
  if (!check_normal_out(out)) return out.mul_(std).add_(mean);
  normal_out_contiguous_no_stdmean(std::move(generator), out);
  return out.mul_(std).add_(mean);
}

at::Tensor normal(double mean, double std, at::IntArrayRef size,
                  std::optional<at::Generator> generator, std::optional<at::ScalarType> dtype,
                  std::optional<at::Layout> layout, std::optional<at::Device> device,
                  std::optional<bool> pin_memory) {
  const c10::TensorOptions options =
      c10::TensorOptions().dtype(dtype).layout(layout).device(device).pinned_memory(pin_memory);
  check_std(std);
  at::Tensor out = native::TensorFactories::empty(size, options);
  if (!check_normal_out(out)) return out;
  normal_out_nocheck(std::move(generator), out, mean, std);
  return out;
}

at::Tensor& normal_out(double mean, double std, at::IntArrayRef size,
                       std::optional<at::Generator> generator, at::Tensor& out) {
  check_std(std);
  // The framework resizes this output without the warning of the other forms.
  OpUtils::check_out_device(out);
  out.resize_(size);
  if (!check_normal_out(out)) return out;
  normal_out_contiguous_no_stdmean(std::move(generator), out);
  return out.mul_(std).add_(mean);
}

at::Tensor randperm(int64_t n, std::optional<at::Generator> generator,
                    std::optional<at::ScalarType> dtype, std::optional<at::Layout> layout,
                    std::optional<at::Device> device, std::optional<bool> pin_memory) {
  TORCH_CHECK(n >= 0, "n must be non-negative, got", n);
  const c10::TensorOptions options =
      c10::TensorOptions().dtype(dtype).layout(layout).device(device).pinned_memory(pin_memory);
  at::Tensor result = native::TensorFactories::empty({n}, options);
  check_randperm_result(n, generator, result);
  randperm_out_nocheck(std::move(generator), result);
  return result;
}

at::Tensor randperm(int64_t n, std::optional<at::ScalarType> dtype,
                    std::optional<at::Layout> layout, std::optional<at::Device> device,
                    std::optional<bool> pin_memory) {
  return randperm(n, std::nullopt, dtype, layout, device, pin_memory);
}

at::Tensor& randperm_out(int64_t n, std::optional<at::Generator> generator, at::Tensor& out) {
  check_randperm_result(n, generator, out);
  OpUtils::check_and_resize_out({}, out, out, {n});
  return op_scheme::WriteThroughContiguous(
      out, [&generator](at::Tensor& target) { randperm_out_nocheck(generator, target); });
}

at::Tensor& randperm_out(int64_t n, at::Tensor& out) { return randperm_out(n, std::nullopt, out); }

}  // namespace op
}  // namespace at_mira
