/*
 * Builds and binds the OpenCL kernel for group normalisation and registers it under two names,
 * with and without the statistics outputs. Operands sit in parallel arrays indexed by one enum, so
 * Verify can check them in a loop and Compile can pick them by index. Compile repeats none of
 * those checks: it divides by the group count and views the buffers with sizes that Verify has
 * compared. The shape is folded to samples, channels and the remaining plane. Optional operands
 * change both the build options and the argument list.
 */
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

// Normalises each group of C / G consecutive channels of each sample by its mean and biased
// variance, then applies the optional per-channel weight and bias; stores the statistics of
// every (sample, group) where the mean and rstd outputs are given.
class GroupNormWithTrainingKernel : public KernelImpl {
 public:
  GroupNormWithTrainingKernel(const GroupNormOption& option, const TensorOption& input_option,
                              const Buffer& input, const TensorOption& weight_option,
                              const Buffer& weight, const TensorOption& bias_option,
                              const Buffer& bias, const TensorOption& output_option, Buffer& output,
                              const TensorOption& mean_option, Buffer& mean,
                              const TensorOption& rstd_option, Buffer& rstd)
      : KernelImpl("GroupNormWithTraining"),
        option_(option),
        options_{input_option, weight_option, bias_option, output_option, mean_option, rstd_option},
        buffers_{input, weight, bias, output, mean, rstd} {}

  bool Verify() const override {
    if (options_[kInput].ndim() < 2) throw std::runtime_error("dim is at least 2!");
    const ChannelFold fold = FoldChannels(options_[kInput]);
    for (int i : {kWeight, kBias}) {
      if (Present(i) && options_[i].size() != fold.c) {
        throw std::runtime_error("Size of scale and bias size must equal to normalized size!");
      }
    }
    // The host divides by the group count, and the device writes the output in the input's
    // type and one statistic per (sample, group).
    if (option_.num_groups_ < 1) {
      throw std::runtime_error(
          MakeMessage("num_groups must be positive, got ", option_.num_groups_, "!"));
    }
    // Comes after the test for a positive group count, since a zero divisor is undefined here.
    // Compile takes C / G as an integer, so a remainder would leave channels out: 6 channels in 4
    // groups give 1 per group, and the last 2 would belong to none.
    if (static_cast<int32_t>(fold.c) % option_.num_groups_ != 0) {
      throw std::runtime_error("num_channels must be divisible by num_groups!");
    }
    if (options_[kOutput].data_type_ != options_[kInput].data_type_) {
      throw std::runtime_error(MakeMessage(name(), " output type ", options_[kOutput].data_type_,
                                           " differs from input type ", options_[kInput].data_type_,
                                           "!"));
    }
    // In the order of Operand. An input of shape {2, 6, 4, 4} with 2 groups folds to n = 2, c = 6,
    // s = 16, which gives 192, 6, 6, 192, 4, 4.
    const int64_t expected[] = {options_[kInput].size(),
                                fold.c,
                                fold.c,
                                options_[kInput].size(),
                                fold.n * option_.num_groups_,
                                fold.n * option_.num_groups_};
    const char* roles[] = {"input", "weight", "bias", "output", "mean", "rstd"};
    for (int i = 0; i < 6; ++i) {
      // Input and output are checked even when their buffers are empty; the other four are
      // optional.
      if (i != kInput && i != kOutput && !Present(i)) continue;
      if (options_[i].size() != expected[i]) {
        throw std::runtime_error(MakeMessage(name(), " ", roles[i], " has ", options_[i].size(),
                                             " elements, expected ", expected[i], "!"));
      }
      CheckNormOperand(name(), roles[i], options_[i], buffers_[i]);
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const ChannelFold fold = FoldChannels(options_[kInput]);
    const int64_t groups = option_.num_groups_;
    const int64_t per_group = fold.c / groups;
    const RowVector row = GetRowVector(fold.s);
    const uint32_t vec = row.vec.size;
    BuildOption options;
    const uint64_t bytes = AddComputeType(options, NormComputeType({options_[kInput].data_type_}));
    // The group's rows and two reduction arrays, of the compute type.
    const uint64_t cache = VectorBytes(vec, static_cast<uint64_t>(per_group) * row.count, bytes);
    // Both parts count towards the fit, but only the cache is bound as a local argument below.
    // With 3 channels per group and 4 vectors per row the cache holds 12 vectors.
    const uint64_t need = cache + VectorBytes(vec, 2 * kRowBlock, bytes);
    const bool shared = FitsLocalMemory(*session, need, need);

    options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec))
        .AddDefinition("DTYPE", Type(kInput))
        .AddDefinition("NORM_STATISTICS_DTYPE", Type(kInput))
        .AddDefinitionAutoType("BLOCK_SIZE", kRowBlock);
    if (Present(kMean)) options.AddOption("-DSAVE_MEAN").AddDefinition("MEAN_DTYPE", Type(kMean));
    if (Present(kRstd)) options.AddOption("-DSAVE_RSTD").AddDefinition("RSTD_DTYPE", Type(kRstd));
    options.AddOptionIf(shared, "-DUSE_SHARE_MEMORY");
    if (Present(kWeight)) {
      options.AddOption("-DUSE_SCALE").AddDefinition("DTYPE_SCALE", Type(kWeight));
    }
    if (Present(kBias)) options.AddOption("-DUSE_BIAS").AddDefinition("DTYPE_BIAS", Type(kBias));

    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "groupnorm.cl"};
    // Returns before the factor 1 / (per_group * s) is formed, whose divisor is zero when there
    // are no channels or the plane is empty.
    if (options_[kInput].size() == 0) {
      MakeIdleUnit(*this, session, key, sources, options, "groupnorm");
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "groupnorm");
    const std::vector<int64_t> data = {fold.n, fold.c, fold.s};
    // Optional views are pushed under the same Present tests that set USE_SCALE, USE_BIAS,
    // SAVE_MEAN and SAVE_RSTD, so arguments and build options stay in step. The output comes last,
    // unlike in Operand.
    std::vector<ClTensor> views = {View(kInput, data, vec)};
    if (Present(kWeight)) views.push_back(View(kWeight, {fold.c}, 1));
    if (Present(kBias)) views.push_back(View(kBias, {fold.c}, 1));
    if (Present(kMean)) views.push_back(View(kMean, {fold.n, groups}, 1));
    if (Present(kRstd)) views.push_back(View(kRstd, {fold.n, groups}, 1));
    views.push_back(View(kOutput, data, vec));
    std::vector<LocalMemory> locals;
    if (shared) locals.push_back({cache});
    // The first float is the reciprocal of the element count of one group: 3 channels of 16
    // elements give 1 / 48.
    BindRowArgs(*unit, locals, views, static_cast<int>(groups), static_cast<int>(per_group),
                static_cast<int>(row.count), 1.0f / static_cast<float>(per_group * fold.s),
                option_.eps_, static_cast<int>(row.vec.leftover));
    unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), 1, 1});
    // The local size equals the first global dimension, so each (group, sample) pair gets one
    // work-group of kRowBlock items; 2 groups and 2 samples make 4 work-groups, as many as there
    // are stored means.
    unit->global_ = KernelUnit::VectorToNDRange(
        {static_cast<size_t>(kRowBlock), static_cast<size_t>(groups), static_cast<size_t>(fold.n)});
  }

 private:
  // Indexes options_ and buffers_ as well as expected and roles in Verify; the constructor fills
  // its lists in this order, so a new operand has to take the same place in all of them.
  enum Operand { kInput, kWeight, kBias, kOutput, kMean, kRstd };

  bool Present(int i) const { return !buffers_[i].IsEmpty(); }
  std::string Type(int i) const { return GetDataTypeCode(options_[i].data_type_); }
  ClTensor View(int i, const std::vector<int64_t>& dims, uint32_t vec) const {
    return MakeDenseView(dims, options_[i], buffers_[i], vec);
  }

  GroupNormOption option_;
  TensorOption options_[6];
  Buffer buffers_[6];
};

// The same normalisation without the statistics outputs.
class GroupNormKernel : public GroupNormWithTrainingKernel {
 public:
  // Passes absent buffers for mean and rstd, which leaves SAVE_MEAN and SAVE_RSTD unset and makes
  // Verify skip both. The base constructor hands the name GroupNormWithTraining to KernelImpl here
  // too.
  GroupNormKernel(const GroupNormOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& weight_option, const Buffer& weight,
                  const TensorOption& bias_option, const Buffer& bias,
                  const TensorOption& output_option, Buffer& output)
      : GroupNormWithTrainingKernel(option, input_option, input, weight_option, weight, bias_option,
                                    bias, output_option, output, TensorOption(), AbsentBuffer(),
                                    TensorOption(), AbsentBuffer()) {}
};

namespace {

// Initialising this constant runs the lambda and so registers both creators; the returned value
// just gives the constant something to hold.
const bool mira_library_kernel_static_init_groupnorm_ = [] {
  ClModule& module = ClModule::singleton();
  RegisterKernelCreator(
      module, "GroupNorm",
      MakeKernelCreator<KernelImpl, GroupNormKernel, const GroupNormOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(
      module, "GroupNormWithTraining",
      MakeKernelCreator<KernelImpl, GroupNormWithTrainingKernel, const GroupNormOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&,
                        const TensorOption&, Buffer&, const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
