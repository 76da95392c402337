/*
 * Checks the operands of a batch normalisation gradient and sets up the device unit that computes
 * it. The constructor files options and buffers under one shared index, and Verify and Compile
 * pick operands by that index, so the training flag merely moves the position from which the mean
 * and its companion are read. Verify establishes the counts and the 32-bit limit that the casts
 * and views in Compile rely on, so it has to pass first. Compile turns absent outputs into missing
 * flags and arguments, and an empty input into an idle unit. A static initialiser registers the
 * kernel by name.
 */
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/train/normalization_backward.h"
#include "mira/platform/cl/kernel/norm_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradients of batch normalisation for the input, the weight and the bias (each where its
// output is given), from the running statistics (evaluation) or the saved batch statistics
// (training); one work-group per channel.
class BatchNormBackwardKernel : public KernelImpl {
 public:
  // Both lists must follow the order of Operand, since lookups pair options_[i] with buffers_[i]
  // and kRoles[i].
  BatchNormBackwardKernel(const BatchNormBackwardOption& option, const TensorOption& grad_option,
                          const Buffer& grad, const TensorOption& input_option, const Buffer& input,
                          const TensorOption& weight_option, const Buffer& weight,
                          const TensorOption& running_mean_option, const Buffer& running_mean,
                          const TensorOption& running_var_option, const Buffer& running_var,
                          const TensorOption& save_mean_option, const Buffer& save_mean,
                          const TensorOption& save_rstd_option, const Buffer& save_rstd,
                          const TensorOption& grad_input_option, Buffer& grad_input,
                          const TensorOption& grad_weight_option, Buffer& grad_weight,
                          const TensorOption& grad_bias_option, Buffer& grad_bias)
      : KernelImpl("BatchNormBackward"),
        option_(option),
        options_{grad_option,        input_option,     weight_option,    running_mean_option,
                 running_var_option, save_mean_option, save_rstd_option, grad_input_option,
                 grad_weight_option, grad_bias_option},
        buffers_{grad,      input,     weight,     running_mean, running_var,
                 save_mean, save_rstd, grad_input, grad_weight,  grad_bias} {}

  // The device reads C values of each per-channel operand it uses and whole channels of the
  // data operands: refuses operands that do not hold them.
  bool Verify() const override {
    // Folding comes before the empty check, so a rank below 2 is refused even for an input without
    // elements.
    const std::vector<int64_t> dims = Dims();
    const int64_t numel = options_[kInput].size();
    // The count is compared before CheckNormOperand runs, so a wrong size is reported under the
    // operand's role with both numbers.
    auto expect = [&](int i, int64_t count) {
      if (options_[i].size() != count) {
        throw std::runtime_error(MakeMessage(name(), " ", kRoles[i], " has ", options_[i].size(),
                                             " elements, expected ", count, "!"));
      }
      CheckNormOperand(name(), kRoles[i], options_[i], buffers_[i]);
    };
    if (numel == 0) return true;
    // N * S is formed in 64 bits and bounded here because Compile narrows S and N * S to int. N =
    // 65536 with S = 32768 gives 2147483648, one above the limit, and is refused.
    if (dims[0] * dims[2] > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error(MakeMessage(name(), " channels of ", dims[0] * dims[2],
                                           " elements are beyond the device's 32-bit counts"));
    }
    expect(kGrad, numel);
    expect(kInput, numel);
    expect(kWeight, dims[1]);
    // Just the pair of the current mode is checked; the sizes of the other pair do not matter.
    expect(Mean(), dims[1]);
    expect(Mean() + 1, dims[1]);
    // An output with an empty buffer is not wanted: it gets no check here, and no ENABLE flag and
    // no argument in Compile.
    if (Present(kGradInput)) expect(kGradInput, numel);
    if (Present(kGradWeight)) expect(kGradWeight, dims[1]);
    if (Present(kGradBias)) expect(kGradBias, dims[1]);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::vector<int64_t> dims = Dims();
    const int64_t reduction = dims[0] * dims[2];
    const DataType compute =
        NormComputeType({options_[kInput].data_type_, options_[kGrad].data_type_});
    BuildOption options;
    // Two channel caches and two reduction arrays, all of the compute type.
    const uint64_t bytes = AddComputeType(options, compute);
    // Two arrays of N * S elements and two of kRowBlock: with N * S = 32 and 4-byte elements this
    // is 4 * (64 + 2 * kRowBlock) bytes.
    const uint64_t needed = bytes * (2ull * reduction + 2 * kRowBlock);
    const bool shared = FitsLocalMemory(*session, needed, needed);
    // The eps argument bound below is a float, so a double computation also receives the value as
    // a literal of its own type.
    if (compute == DataType::kDouble) {
      options.AddDefinition("EXACT_EPS", ComputeLiteral(option_.eps_, compute));
    }
    // The type macro of an absent output falls back to the type of grad, so it is defined even
    // when the matching ENABLE flag is not.
    auto type_or_grad = [&](int i) { return Type(Present(i) ? i : kGrad); };
    options.AddDefinitionAutoType("BLOCK_SIZE", kRowBlock)
        .AddDefinition("GRAD_DTYPE", Type(kGrad))
        .AddDefinition("IN_DTYPE", Type(kInput))
        .AddDefinition("WEIGHT_DTYPE", Type(kWeight))
        .AddDefinition("MEAN_DTYPE", Type(Mean()))
        .AddDefinition("VAR_DTYPE", Type(Mean() + 1))
        .AddDefinition("OUT_DTYPE", type_or_grad(kGradInput))
        .AddDefinition("GRAD_WEIGHT_DTYPE", type_or_grad(kGradWeight))
        .AddDefinition("GRAD_BIAS_DTYPE", type_or_grad(kGradBias))
        .AddOptionIf(shared, "-DUSE_SHARE_MEMORY")
        .AddOptionIf(Present(kGradInput), "-DENABLE_GRAD_INPUT")
        .AddOptionIf(Present(kGradWeight), "-DENABLE_GRAD_WEIGHT")
        .AddOptionIf(Present(kGradBias), "-DENABLE_GRAD_BIAS");
    const std::string function =
        option_.train_ ? "batch_norm_backward_with_train" : "batch_norm_backward";
    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "batchnormbackward.cl"};
    // Returning here also keeps the reciprocal of N * S below from dividing by zero when N is 0.
    if (options_[kInput].size() == 0) {
      MakeIdleUnit(*this, session, key, sources, options, function);
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, function);
    std::vector<ClTensor> views = {View(kGrad, dims), View(kInput, dims), View(kWeight, {dims[1]}),
                                   View(Mean(), {dims[1]}), View(Mean() + 1, {dims[1]})};
    // The optional outputs are bound as grad_weight, grad_bias, grad_input, which is not the order
    // of Operand. Skipping an absent one keeps the arguments in step with the ENABLE flags.
    if (Present(kGradWeight)) views.push_back(View(kGradWeight, {dims[1]}));
    if (Present(kGradBias)) views.push_back(View(kGradBias, {dims[1]}));
    if (Present(kGradInput)) views.push_back(View(kGradInput, dims));
    std::vector<LocalMemory> locals;
    // The two channel caches are passed as local arguments; without USE_SHARE_MEMORY the list
    // stays empty.
    if (shared) locals.assign(2, LocalMemory{static_cast<size_t>(reduction * bytes)});
    // The scalars are S, N * S, its reciprocal and eps: N = 2 with S = 16 gives 16, 32 and
    // 0.03125.
    BindRowArgs(*unit, locals, views, static_cast<int>(dims[2]), static_cast<int>(reduction),
                1.0f / static_cast<float>(reduction), static_cast<float>(option_.eps_));
    // A group spans kRowBlock items in the first dimension and one in the second, whose global
    // size is C; that yields one group per channel.
    unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), 1});
    unit->global_ =
        KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), static_cast<size_t>(dims[1])});
  }

 private:
  // The order matters: it indexes options_, buffers_ and kRoles, and a variance or rstd must
  // directly follow its mean because callers use Mean() + 1.
  enum Operand {
    kGrad,
    kInput,
    kWeight,
    kRunningMean,
    kRunningVar,
    kSaveMean,
    kSaveRstd,
    kGradInput,
    kGradWeight,
    kGradBias,
    kOperands
  };
  static constexpr const char* kRoles[kOperands] = {
      "grad",      "input",     "weight",     "running_mean", "running_var",
      "save_mean", "save_rstd", "grad_input", "grad_weight",  "grad_bias"};

  // [N, C, S] of the input; std::out_of_range for a rank below 2.
  std::vector<int64_t> Dims() const {
    const ChannelFold fold = FoldChannels(options_[kInput]);
    return {fold.n, fold.c, fold.s};
  }
  // The mean of the mode; its variance or rstd follows it.
  int Mean() const { return option_.train_ ? kSaveMean : kRunningMean; }
  bool Present(int i) const { return !buffers_[i].IsEmpty(); }
  std::string Type(int i) const { return GetDataTypeCode(options_[i].data_type_); }
  ClTensor View(int i, const std::vector<int64_t>& dims) const {
    return MakeDenseView(dims, options_[i], buffers_[i], 1);
  }

  BatchNormBackwardOption option_;
  TensorOption options_[kOperands];
  Buffer buffers_[kOperands];
};

namespace {

// Initialising this constant runs the registration during static initialisation; the value itself
// carries no information.
const bool mira_library_kernel_static_init_batchnormbackward_ = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "BatchNormBackward",
      WrapKernelCreator<KernelImpl, BatchNormBackwardKernel>(&BatchNormBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
