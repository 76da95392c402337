/*
 * Builds the device program that normalises each channel of each sample by itself over the spatial
 * elements. Verify checks shapes, types and buffers; Compile folds the input to (n, c, s), chooses
 * a vector width and a compute type, turns the operands that are present into build options and
 * binds matching arguments. Operands sit in two parallel arrays indexed by the Operand enum, and
 * an empty buffer marks a weight or bias as absent throughout.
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

// Normalises every (sample, channel) slice of an (N, K, spatial...) tensor over its spatial
// elements, then applies the optional per-channel weight and bias.
class InstanceNormKernel : public KernelImpl {
 public:
  InstanceNormKernel(const InstanceNormOption& option, const TensorOption& input_option,
                     const Buffer& input, const TensorOption& weight_option, const Buffer& weight,
                     const TensorOption& bias_option, const Buffer& bias,
                     const TensorOption& output_option, Buffer& output)
      : KernelImpl("InstanceNorm"),
        option_(option),
        options_{input_option, weight_option, bias_option, output_option},
        buffers_{input, weight, bias, output} {}

  bool Verify() const override {
    const TensorOption& input = options_[kInput];
    if (input.ndim() < 3) {
      throw std::runtime_error("Size of scale and bias size must equal to normalized size!");
    }
    const ChannelFold fold = FoldChannels(input);
    // A single element equals its own mean and has zero variance, so a slice needs two or more.
    // With no samples or no channels there is nothing to normalise, and the spatial extent is not
    // questioned.
    if (fold.n * fold.c != 0 && fold.s < 2) {
      throw std::runtime_error("Expected more than 1 spatial element!");
    }
    for (int i : {kWeight, kBias}) {
      if (Present(i) && options_[i].size() != fold.c) {
        throw std::runtime_error("Size of scale and bias size must equal to channel size!");
      }
    }
    // The input is read in the output's type, and every element of it is written.
    if (options_[kOutput].data_type_ != input.data_type_ ||
        options_[kOutput].size() != input.size()) {
      throw std::runtime_error(
          MakeMessage(name(), " output must have the input's type and element count!"));
    }
    const char* roles[] = {"input", "weight", "bias", "output"};
    for (int i = 0; i < 4; ++i) {
      CheckNormOperand(name(), roles[i], options_[i], buffers_[i], i == kWeight || i == kBias);
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const ChannelFold fold = FoldChannels(options_[kInput]);
    const RowVector row = GetRowVector(fold.s);
    const uint32_t vec = row.vec.size;
    BuildOption options;
    const uint64_t bytes = AddComputeType(
        options, NormComputeType({options_[kInput].data_type_, options_[kOutput].data_type_}));
    // The slice cache and two reduction arrays, of the compute type.
    const uint64_t cache = VectorBytes(vec, row.count, bytes);
    // bytes / 4 is 1 for float and 2 for double: with vec 4 and row.count 100 the first figure is
    // (400 + 512) * 4 = 3648 for float and 7296 for double.
    const bool shared = FitsLocalMemory(*session, bytes / 4 * (4ull * row.count + 512) * vec,
                                        cache + VectorBytes(vec, 2 * kRowBlock, bytes));
    // The flag behind USE_SHARE_MEMORY also adds the local buffer further down; the define and
    // that argument must come and go together.
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec))
        .AddDefinitionAutoType("BLOCK_SIZE", kRowBlock)
        .AddDefinition("DTYPE", GetDataTypeCode(options_[kOutput].data_type_))
        .AddDefinition("NORM_STATISTICS_DTYPE", GetDataTypeCode(options_[kOutput].data_type_))
        .AddOptionIf(shared, "-DUSE_SHARE_MEMORY")
        .AddOptionIf(fold.n == 1, "-DBATCH_COUNT_ONE");
    if (Present(kWeight)) {
      options.AddOption("-DUSE_SCALE")
          .AddDefinition("DTYPE_SCALE", GetDataTypeCode(options_[kWeight].data_type_));
    }
    if (Present(kBias)) {
      options.AddOption("-DUSE_BIAS")
          .AddDefinition("DTYPE_BIAS", GetDataTypeCode(options_[kBias].data_type_));
    }
    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "instancenorm.cl"};
    // Returning here also avoids the division by fold.s further down, which may be zero for an
    // empty input.
    if (options_[kInput].size() == 0) {
      MakeIdleUnit(*this, session, key, sources, options, "instance_norm");
      return;
    }
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, key, sources, options, "instance_norm");
    const std::vector<int64_t> data = {fold.n, fold.c, fold.s};
    // Entries follow the order input, weight, bias, output, and an optional view is added exactly
    // when its USE_ define was. Changing one without the other would shift the arguments after it.
    std::vector<ClTensor> views = {MakeDenseView(data, options_[kInput], buffers_[kInput], 1)};
    for (int i : {kWeight, kBias}) {
      if (Present(i)) views.push_back(MakeDenseView({fold.c}, options_[i], buffers_[i], 1));
    }
    views.push_back(MakeDenseView(data, options_[kOutput], buffers_[kOutput], 1));
    std::vector<LocalMemory> locals;
    if (shared) locals.push_back({cache});
    BindRowArgs(*unit, locals, views, 1.0f / static_cast<float>(fold.s), row.count, option_.eps_,
                static_cast<int>(row.vec.leftover));
    // One group of kRowBlock items serves one slice: n = 2 and c = 3 give 2 * 3 = 6 groups.
    unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), 1, 1});
    unit->global_ = KernelUnit::VectorToNDRange(
        {static_cast<size_t>(kRowBlock), static_cast<size_t>(fold.c), static_cast<size_t>(fold.n)});
  }

 private:
  // The constructor's lists and the role names in Verify rely on this order.
  enum Operand { kInput, kWeight, kBias, kOutput };

  bool Present(int i) const { return !buffers_[i].IsEmpty(); }

  InstanceNormOption option_;
  TensorOption options_[4];
  Buffer buffers_[4];
};

namespace {

const bool mira_library_kernel_static_init_instancenorm_ = [] {
  RegisterKernelCreator(ClModule::singleton(), "InstanceNorm",
                        WrapKernelCreator<KernelImpl, InstanceNormKernel>(&InstanceNorm::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
