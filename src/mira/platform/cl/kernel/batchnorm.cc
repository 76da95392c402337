#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/normalization.h"
#include "mira/platform/cl/kernel/norm_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// An operand of the batch-normalisation kernels with its role in messages.
struct BatchNormOperand {
  const char* role;
  const TensorOption& option;
  const Buffer& buffer;
};

// The input as [N, C, S]; throws std::out_of_range for a rank below 2.
std::vector<int64_t> BatchNormDims(const TensorOption& input) {
  const ChannelFold fold = FoldChannels(input);
  return {fold.n, fold.c, fold.s};
}

// The statistics and affine parameters must be float, or double with a double input (the
// program then computes in double); an absent one passes here.
void CheckFloatParameters(const TensorOption& input,
                          const std::vector<BatchNormOperand>& parameters) {
  for (const BatchNormOperand& p : parameters) {
    if (p.option.data_type_ == DataType::kUnknown || p.option.bytes() == 0) continue;
    const bool exact =
        input.data_type_ == DataType::kDouble && p.option.data_type_ == DataType::kDouble;
    if (p.option.data_type_ != DataType::kFloat && !exact) {
      throw std::runtime_error(MakeMessage("BatchNorm ", p.role, " tensor must be float type."));
    }
  }
}

// The device reads or writes C values of each per-channel operand and the whole input's shape
// in the output: refuses operands that do not hold them.
void CheckBatchNormOperands(const std::string& kernel, const TensorOption& input,
                            const Buffer& input_buffer, const TensorOption& output,
                            const Buffer& output_buffer,
                            const std::vector<BatchNormOperand>& per_channel) {
  const std::vector<int64_t> dims = BatchNormDims(input);
  if (output.size() != input.size()) {
    throw std::runtime_error(MakeMessage(kernel, " output has ", output.size(),
                                         " elements, input has ", input.size(), "!"));
  }
  CheckNormOperand(kernel, "input", input, input_buffer);
  CheckNormOperand(kernel, "output", output, output_buffer);
  if (input.size() == 0) return;
  for (const BatchNormOperand& p : per_channel) {
    if (p.option.size() != dims[1]) {
      throw std::runtime_error(MakeMessage(kernel, " ", p.role, " has ", p.option.size(),
                                           " elements, expected one per channel: ", dims[1]));
    }
    CheckNormOperand(kernel, p.role, p.option, p.buffer);
  }
}

// Adds the compute type of the double-or-float programs for `input`, with eps (and momentum for
// training) unrounded where it is double; returns the bytes of one compute-type value.
uint64_t AddBatchNormCompute(BuildOption& options, const TensorOption& input, double eps,
                             const double* momentum = nullptr) {
  const DataType compute = NormComputeType({input.data_type_});
  if (compute == DataType::kDouble) {
    options.AddDefinition("EXACT_EPS", ComputeLiteral(eps, compute));
    if (momentum != nullptr) {
      options.AddDefinition("EXACT_MOMENTUM", ComputeLiteral(*momentum, compute));
    }
  }
  return AddComputeType(options, compute);
}

}  // namespace

// y = ((x - mean[c]) * rsqrt(var[c] + eps)) * weight[c] + bias[c] with given statistics.
class BatchNormKernel : public KernelImpl {
 public:
  BatchNormKernel(const BatchNormOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& mean_option, const Buffer& mean,
                  const TensorOption& var_option, const Buffer& var,
                  const TensorOption& weight_option, const Buffer& weight,
                  const TensorOption& bias_option, const Buffer& bias,
                  const TensorOption& output_option, Buffer& output)
      : KernelImpl("BatchNorm"),
        option_(option),
        options_{input_option, mean_option, var_option, weight_option, bias_option, output_option},
        buffers_{input, mean, var, weight, bias, output} {}

  bool Verify() const override {
    const std::vector<BatchNormOperand> parameters = Parameters();
    CheckFloatParameters(options_[0], parameters);
    CheckBatchNormOperands(name(), options_[0], buffers_[0], options_[5], buffers_[5], parameters);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::vector<int64_t> dims = BatchNormDims(options_[0]);
    const FlatVector vec = GetFlatVector(dims[2]);
    BuildOption options;
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec.size));
    const char* type_names[] = {"DTYPE_IN",     "DTYPE_MEAN", "DTYPE_VAR",
                                "DTYPE_WEIGHT", "DTYPE_BIAS", "DTYPE_OUT"};
    for (int i = 0; i < 6; ++i) {
      options.AddDefinition(type_names[i], GetDataTypeCode(options_[i].data_type_));
    }
    AddBatchNormCompute(options, options_[0], option_.eps_);
    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "batchnorm.cl"};
    if (options_[0].size() == 0) {
      MakeIdleUnit(*this, session, key, sources, options, "BatchNorm");
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "BatchNorm");
    std::vector<ClTensor> views = {MakeDenseView(dims, options_[0], buffers_[0], vec.size)};
    for (int i = 1; i < 5; ++i) {
      views.push_back(MakeDenseView({options_[i].size()}, options_[i], buffers_[i], 1));
    }
    views.push_back(MakeDenseView(dims, options_[5], buffers_[5], vec.size));
    const int64_t items = (dims[2] + vec.size - 1) / vec.size;
    BindRowArgs(*unit, {}, views, static_cast<float>(option_.eps_), static_cast<int>(vec.leftover),
                static_cast<int>(items));
    SetPaddedGlobal(*unit, items, dims[1], dims[0]);
  }

 private:
  std::vector<BatchNormOperand> Parameters() const {
    return {{"mean", options_[1], buffers_[1]},
            {"var", options_[2], buffers_[2]},
            {"weight", options_[3], buffers_[3]},
            {"bias", options_[4], buffers_[4]}};
  }

  BatchNormOption option_;
  TensorOption options_[6];
  Buffer buffers_[6];
};

// Batch statistics per channel, the normalised output and the updated running statistics.
class BatchNormTrainKernel : public KernelImpl {
 public:
  BatchNormTrainKernel(const BatchNormTrainOption& option, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& mean_option, const Buffer& mean,
                       const TensorOption& var_option, const Buffer& var,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& save_mean_option, Buffer& save_mean,
                       const TensorOption& save_rstd_option, Buffer& save_rstd,
                       const TensorOption& new_mean_option, Buffer& new_mean,
                       const TensorOption& new_var_option, Buffer& new_var)
      : KernelImpl("BatchNormTrain"),
        option_(option),
        options_{input_option,    mean_option,   var_option,       weight_option,
                 bias_option,     output_option, save_mean_option, save_rstd_option,
                 new_mean_option, new_var_option},
        buffers_{input, mean, var, weight, bias, output, save_mean, save_rstd, new_mean, new_var} {}

  bool Verify() const override {
    std::vector<BatchNormOperand> per_channel = {{"mean", options_[1], buffers_[1]},
                                                 {"var", options_[2], buffers_[2]},
                                                 {"weight", options_[3], buffers_[3]},
                                                 {"bias", options_[4], buffers_[4]}};
    CheckFloatParameters(options_[0], per_channel);
    const char* outputs[] = {"save_mean", "save_rstd", "new_mean", "new_var"};
    for (int i = 0; i < 4; ++i)
      per_channel.push_back({outputs[i], options_[6 + i], buffers_[6 + i]});
    CheckBatchNormOperands(name(), options_[0], buffers_[0], options_[5], buffers_[5], per_channel);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::vector<int64_t> dims = BatchNormDims(options_[0]);
    const FlatVector vec = GetFlatVector(dims[2]);
    const int64_t count = vec.size == 0 ? 0 : dims[2] / vec.size;
    BuildOption options;
    // The channel cache and two reduction arrays, all of the compute type.
    const uint64_t bytes =
        AddBatchNormCompute(options, options_[0], option_.eps_, &option_.momentum_);
    const uint64_t cache = VectorBytes(vec.size, static_cast<uint64_t>(count * dims[0]), bytes);
    const uint64_t arrays = VectorBytes(vec.size, 2 * kRowBlock, bytes);
    const bool shared = FitsLocalMemory(*session, cache + arrays, cache + arrays);
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec.size))
        .AddDefinitionAutoType("BLOCK_SIZE", kRowBlock);
    const char* type_names[] = {
        "DTYPE_IN",        "DTYPE_MEAN",      "DTYPE_VAR",      "DTYPE_WEIGHT",  "DTYPE_BIAS",
        "DTYPE_SAVE_MEAN", "DTYPE_SAVE_RSTD", "DTYPE_NEW_MEAN", "DTYPE_NEW_VAR", "DTYPE_OUT"};
    const int type_of[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 5};
    for (int i = 0; i < 10; ++i) {
      options.AddDefinition(type_names[i], GetDataTypeCode(options_[type_of[i]].data_type_));
    }
    options.AddDefinition("NORM_STATISTICS_DTYPE", GetDataTypeCode(options_[0].data_type_))
        .AddOptionIf(shared, "-DUSE_SHARE_MEMORY");
    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "batchnormtrain.cl"};
    if (options_[0].size() == 0) {
      MakeIdleUnit(*this, session, key, sources, options, "BatchNormTrain");
      return;
    }
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, key, sources, options, "BatchNormTrain");
    std::vector<ClTensor> views;
    for (int i = 0; i < 10; ++i) {
      const bool data = i == 0 || i == 5;
      views.push_back(data ? MakeDenseView(dims, options_[i], buffers_[i], vec.size)
                           : MakeDenseView({options_[i].size()}, options_[i], buffers_[i], 1));
    }
    const float n = static_cast<float>(dims[0] * dims[2]);
    std::vector<LocalMemory> locals;
    if (shared) locals.push_back({cache});
    BindRowArgs(*unit, locals, views, static_cast<int>(count), static_cast<int>(dims[0]), 1.0f / n,
                n / (n - 1.0f), static_cast<float>(option_.momentum_),
                static_cast<float>(option_.eps_), static_cast<int>(vec.leftover));
    unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), 1, 1});
    unit->global_ = KernelUnit::VectorToNDRange(
        {static_cast<size_t>(kRowBlock), static_cast<size_t>(dims[1]), 1});
  }

 private:
  BatchNormTrainOption option_;
  TensorOption options_[10];
  Buffer buffers_[10];
};

namespace {

const bool mira_library_kernel_static_init_batchnorm_ = [] {
  ClModule& module = ClModule::singleton();
  RegisterKernelCreator(
      module, "BatchNorm",
      MakeKernelCreator<KernelImpl, BatchNormKernel, const BatchNormOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
                        const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(
      module, "BatchNormTrain",
      MakeKernelCreator<KernelImpl, BatchNormTrainKernel, const BatchNormTrainOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&,
                        const TensorOption&, Buffer&, const TensorOption&, Buffer&,
                        const TensorOption&, Buffer&, const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
