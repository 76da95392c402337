/*
 * Computes the gradients of group normalisation on OpenCL with up to two device kernels built from
 * the same sources. Compile picks them by which output buffers are given: the input gradient works
 * group by group and takes the optional weight, while the weight and bias gradients share a unit
 * that works channel by channel. Both read the incoming gradient, the input and the mean and rstd
 * statistics, and both start from the same type options. Verify settles the sizes and the group
 * count, which the two paths use without testing them again.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/train/normalization_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/norm_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradients of group normalisation: the input gradient (one work-group per (group, sample)) when
// its output is given, the weight and bias gradients (one item per channel) when either is.
class GroupNormBackwardKernel : public KernelImpl {
 public:
  GroupNormBackwardKernel(const GroupNormBackwardOption& option, const TensorOption& grad_option,
                          const Buffer& grad, const TensorOption& input_option, const Buffer& input,
                          const TensorOption& mean_option, const Buffer& mean,
                          const TensorOption& rstd_option, const Buffer& rstd,
                          const TensorOption& weight_option, const Buffer& weight,
                          const TensorOption& grad_input_option, Buffer& grad_input,
                          const TensorOption& grad_weight_option, Buffer& grad_weight,
                          const TensorOption& grad_bias_option, Buffer& grad_bias)
      : KernelImpl("GroupNormBackward"),
        option_(option),
        options_{grad_option,   input_option,      mean_option,        rstd_option,
                 weight_option, grad_input_option, grad_weight_option, grad_bias_option},
        buffers_{grad, input, mean, rstd, weight, grad_input, grad_weight, grad_bias} {}

  // Refuses a group count that does not split the channels and operands that do not hold what
  // the device reads or writes.
  bool Verify() const override {
    if (options_[kInput].ndim() < 2) throw std::runtime_error("dim is at least 2!");
    const ChannelFold fold = FoldChannels(options_[kInput]);
    // The test for values below 1 comes first, so the remainder is never taken with a zero
    // divisor.
    if (option_.num_groups_ < 1 || static_cast<int32_t>(fold.c) % option_.num_groups_ != 0) {
      throw std::runtime_error("num_channels must be divisible by num_groups!");
    }
    const int64_t numel = options_[kInput].size();
    const int64_t stats = fold.n * option_.num_groups_;
    // In the order of Operand. With n = 2, c = 6, s = 16 and 2 groups: 192, 192, 4, 4, 6, 192, 6,
    // 6.
    const int64_t expected[] = {numel, numel, stats, stats, fold.c, numel, fold.c, fold.c};
    for (int i = 0; i < kOperands; ++i) {
      // Relies on the enum order: the four operands up to kRstd are required, while the weight and
      // the three gradients are checked only when present.
      const bool used = i <= kRstd || Present(i);
      if (!used) continue;
      if (options_[i].size() != expected[i]) {
        throw std::runtime_error(MakeMessage(name(), " ", kRoles[i], " has ", options_[i].size(),
                                             " elements, expected ", expected[i], "!"));
      }
      CheckNormOperand(name(), kRoles[i], options_[i], buffers_[i]);
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // The two units are independent, so asking for one output does not build the other; with no
    // output given, neither is made.
    const bool grad_x = Present(kGradInput);
    const bool grad_wb = Present(kGradWeight) || Present(kGradBias);
    if (grad_x) CompileGradX(session);
    if (grad_wb) CompileGradWeightBias(session);
  }

 private:
  // options_, buffers_, kRoles and the expected sizes in Verify follow this order, and the closing
  // kOperands is their length, 8.
  enum Operand {
    kGrad,
    kInput,
    kMean,
    kRstd,
    kWeight,
    kGradInput,
    kGradWeight,
    kGradBias,
    kOperands
  };
  static constexpr const char* kRoles[kOperands] = {
      "grad_output", "input", "mean", "rstd", "weight", "grad_input", "grad_weight", "grad_bias"};

  bool Present(int i) const { return !buffers_[i].IsEmpty(); }
  std::string Type(int i) const { return GetDataTypeCode(options_[i].data_type_); }
  ClTensor View(int i, const std::vector<int64_t>& dims, uint32_t vec) const {
    return MakeDenseView(dims, options_[i], buffers_[i], vec);
  }
  std::string Key() const { return ConcatenateStrings("::", name(), "test"); }
  static std::vector<std::string> Sources() {
    return {"common.h", "norm_common.h", "groupnorm_backward.cl"};
  }
  BuildOption TypeOptions() const {
    BuildOption options;
    options.AddDefinition("IN_DTYPE", Type(kInput))
        .AddDefinition("GRAD_DTYPE", Type(kGrad))
        .AddDefinition("MEAN_DTYPE", Type(kMean))
        .AddDefinition("RSTD_DTYPE", Type(kRstd));
    // The returned byte size is not used; CompileGradX derives it from the same ComputeType, which
    // keeps its cache sizes in step with the type defined here.
    AddComputeType(options, ComputeType());
    return options;
  }
  // Double when the data is double, float otherwise.
  DataType ComputeType() const {
    return NormComputeType({options_[kInput].data_type_, options_[kGrad].data_type_});
  }

  void CompileGradX(const std::shared_ptr<SessionImpl>& session) {
    const ChannelFold fold = FoldChannels(options_[kInput]);
    const int64_t groups = option_.num_groups_;
    const int64_t per_group = fold.c / groups;
    const RowVector row = GetRowVector(fold.s);
    const uint32_t vec = row.vec.size;
    // Row caches and two reduction arrays, of the compute type.
    const uint64_t bytes = static_cast<uint64_t>(TypeTraitsHelper::GetSize(ComputeType()));
    const uint64_t cache = VectorBytes(vec, static_cast<uint64_t>(per_group) * row.count, bytes);
    const uint64_t arrays = VectorBytes(vec, 2 * kRowBlock, bytes);
    int caches = 0;
    // Ends with the largest number of row caches that fits beside the arrays. If a cache takes 12
    // KB, the arrays 4 KB and up to 24 KB fit, one cache needs 16 KB and passes, two need 28 KB
    // and fail, so caches is 1: the input is cached and the gradient is not.
    for (int k = 1; k <= 2; ++k) {
      if (FitsLocalMemory(*session, k * cache + arrays, k * cache + arrays)) caches = k;
    }
    BuildOption options = TypeOptions();
    options.AddDefinition("DTYPE", Type(kGradInput))
        .AddDefinitionAutoType("BLOCK_SIZE", kRowBlock)
        .AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec))
        .AddOptionIf(caches >= 1, "-DUSE_INPUT_SHARE_MEMORY")
        .AddOptionIf(caches >= 2, "-DUSE_GRAD_SHARE_MEMORY")
        .AddOption("-DX_BACKWARD");
    // The forward pass multiplies by the weight after normalising, so the chain rule brings it
    // into the input gradient; the bias is merely added and has no part here.
    if (Present(kWeight)) {
      options.AddOption("-DUSE_WEIGHT").AddDefinition("WEIGHT_DTYPE", Type(kWeight));
    }
    const char* function = "groupnorm_backward_grad_x";
    // Leaves before the reciprocal below, whose divisor would be zero for an empty plane.
    if (options_[kInput].size() == 0) {
      MakeIdleUnit(*this, session, Key(), Sources(), options, function);
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, Key(), Sources(), options, function);
    const std::vector<int64_t> data = {fold.n, fold.c, fold.s};
    std::vector<ClTensor> views = {View(kGrad, data, vec), View(kInput, data, vec),
                                   View(kMean, {fold.n, groups}, 1),
                                   View(kRstd, {fold.n, groups}, 1)};
    if (Present(kWeight)) views.push_back(View(kWeight, {fold.c}, 1));
    views.push_back(View(kGradInput, data, vec));
    // One equally sized entry per cache, so the count matches the SHARE_MEMORY options set above;
    // zero caches give an empty list.
    const std::vector<LocalMemory> locals(static_cast<size_t>(caches), LocalMemory{cache});
    BindRowArgs(*unit, locals, views, static_cast<int>(per_group), static_cast<int>(row.count),
                1.0f / static_cast<float>(per_group * fold.s), static_cast<int>(row.vec.leftover));
    unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), 1, 1});
    unit->global_ = KernelUnit::VectorToNDRange(
        {static_cast<size_t>(kRowBlock), static_cast<size_t>(groups), static_cast<size_t>(fold.n)});
  }

  // The weight is not bound here: its gradient depends on the normalised input and the incoming
  // gradient, not on the weight itself.
  void CompileGradWeightBias(const std::shared_ptr<SessionImpl>& session) {
    const ChannelFold fold = FoldChannels(options_[kInput]);
    const int64_t groups = option_.num_groups_;
    BuildOption options = TypeOptions();
    options.AddOption("-DWB_BACKWARD");
    if (Present(kGradWeight)) {
      options.AddOption("-DSAVE_WEIGHT").AddDefinition("GRAD_WEIGHT_DTYPE", Type(kGradWeight));
    }
    if (Present(kGradBias)) {
      options.AddOption("-DSAVE_BIAS").AddDefinition("GRAD_BIAS_DTYPE", Type(kGradBias));
    }
    const char* function = "groupnorm_backward_grad_wb";
    // Tests the channel count, not the input size: gradients that have channels must still be
    // written when there are no samples.
    if (fold.c == 0) {
      MakeIdleUnit(*this, session, Key(), Sources(), options, function);
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, Key(), Sources(), options, function);
    // Without samples or plane the sums are zero: the items still run and store them.
    const int64_t n = std::max<int64_t>(fold.n, 1);
    // The clamps shape the views only and keep their dimensions above zero. With fold.n = 0 the
    // views say 1 sample, while BindRowArgs below still passes the true 0.
    const int64_t s = std::max<int64_t>(fold.s, 1);
    std::vector<ClTensor> views = {View(kGrad, {n, fold.c, s}, 1), View(kInput, {n, fold.c, s}, 1),
                                   View(kMean, {n, groups}, 1), View(kRstd, {n, groups}, 1)};
    if (Present(kGradWeight)) views.push_back(View(kGradWeight, {fold.c}, 1));
    if (Present(kGradBias)) views.push_back(View(kGradBias, {fold.c}, 1));
    // The channels per group tie a channel to its statistics: with 3 per group, channel 4 lies in
    // group 1. The channel count is passed too, as a padded global size can exceed it.
    BindRowArgs(*unit, {}, views, static_cast<int>(fold.n), static_cast<int>(fold.c / groups),
                static_cast<int>(fold.s), static_cast<int>(fold.c));
    SetPaddedGlobal(*unit, fold.c);
  }

  GroupNormBackwardOption option_;
  TensorOption options_[kOperands];
  Buffer buffers_[kOperands];
};

namespace {

// Registration happens as a side effect of initialising this constant.
const bool mira_library_kernel_static_init_groupnorm_backward_ = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "GroupNormBackward",
      WrapKernelCreator<KernelImpl, GroupNormBackwardKernel>(&GroupNormBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
