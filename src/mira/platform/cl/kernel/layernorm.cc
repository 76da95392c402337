/*
 * Builds the device program for layer normalisation, with the mean and rstd of the groups as
 * optional further outputs. The training kernel does the work: Verify checks that the operands
 * hold what the program reads and writes, and Compile reshapes the input to {groups, n}, gathers
 * build options and binds the views. Both get n from NormalizedSize. Optional operands are
 * recognised by an empty buffer, and the plain kernel is the training one with both statistics
 * left out.
 */
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/normalization.h"
#include "mira/platform/cl/kernel/norm_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Normalises groups of N consecutive elements (the product of the extents at the option's axes,
// the last extent when there are none) by their mean and biased variance, then applies the
// optional weight and bias; stores each group's mean and rstd where those outputs are given.
class LayerNormWithTrainingKernel : public KernelImpl {
 public:
  LayerNormWithTrainingKernel(const LayerNormOption& option, const TensorOption& input_option,
                              const Buffer& input, const TensorOption& weight_option,
                              const Buffer& weight, const TensorOption& bias_option,
                              const Buffer& bias, const TensorOption& output_option, Buffer& output,
                              const TensorOption& mean_option, Buffer& mean,
                              const TensorOption& rstd_option, Buffer& rstd)
      : KernelImpl("LayerNormWithTraining"),
        option_(option),
        input_option_(input_option),
        weight_option_(weight_option),
        bias_option_(bias_option),
        output_option_(output_option),
        mean_option_(mean_option),
        rstd_option_(rstd_option),
        input_(input),
        weight_(weight),
        bias_(bias),
        output_(output),
        mean_(mean),
        rstd_(rstd) {}

  bool Verify() const override {
    const int64_t n = NormalizedSize();
    if (!weight_.IsEmpty() && n != weight_option_.size()) {
      throw std::runtime_error("Size of scale and bias size must equal to normalized size!");
    }
    if (!bias_.IsEmpty() && n != bias_option_.size()) {
      throw std::runtime_error("Size of scale and bias size must equal to normalized size!");
    }
    // The device stores the input's element type into the output.
    if (output_option_.data_type_ != input_option_.data_type_) {
      throw std::runtime_error(MakeMessage(name(), " output type ", output_option_.data_type_,
                                           " differs from input type ", input_option_.data_type_,
                                           "!"));
    }
    // The device writes every element of the input's shape and one statistic per group.
    if (output_option_.size() != input_option_.size()) {
      throw std::runtime_error(MakeMessage(name(), " output has ", output_option_.size(),
                                           " elements, input has ", input_option_.size(), "!"));
    }
    // Shape {2, 3, 4} with axes {1, 2} gives n = 12 and 24 / 12 = 2 groups; with no axes n is 4
    // and there are 6. The test on n avoids dividing by zero.
    const int64_t groups = n == 0 ? 0 : input_option_.size() / n;
    // An empty buffer means the statistic was not asked for, and it passes whatever its option
    // says.
    auto check_statistic = [&](const char* role, const TensorOption& option, const Buffer& buffer) {
      if (!buffer.IsEmpty() && option.size() != groups) {
        throw std::runtime_error(MakeMessage(name(), " ", role, " has ", option.size(),
                                             " elements, expected one per group: ", groups));
      }
    };
    check_statistic("mean", mean_option_, mean_);
    check_statistic("rstd", rstd_option_, rstd_);
    CheckNormOperand(name(), "input", input_option_, input_);
    // The closing true goes with the operands that may be absent; input and output are passed
    // without it.
    CheckNormOperand(name(), "weight", weight_option_, weight_, true);
    CheckNormOperand(name(), "bias", bias_option_, bias_, true);
    CheckNormOperand(name(), "output", output_option_, output_);
    CheckNormOperand(name(), "mean", mean_option_, mean_, true);
    CheckNormOperand(name(), "rstd", rstd_option_, rstd_, true);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const int64_t n = NormalizedSize();
    const int64_t groups = n == 0 ? 0 : input_option_.size() / n;
    const RowVector row = GetRowVector(n);
    const uint32_t vec = row.vec.size;
    // The input type alone decides, since Verify holds the output to the same type.
    const DataType compute = NormComputeType({input_option_.data_type_});

    BuildOption options;
    // EPS is a literal in the program text, so a new epsilon means new build options rather than a
    // new argument.
    options.AddDefinition("DTYPE", GetDataTypeCode(input_option_.data_type_))
        .AddDefinition("NORM_STATISTICS_DTYPE", GetDataTypeCode(input_option_.data_type_))
        .AddDefinitionAutoType("BLOCK_SIZE", kRowBlock)
        .AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec))
        .AddDefinition("EPS", ComputeLiteral(option_.eps_, compute));
    const uint64_t bytes = AddComputeType(options, compute);
    // The row cache and two reduction arrays of 64 vectors, all of the compute type.
    const uint64_t cache = VectorBytes(vec, row.count, bytes);
    // For double, bytes / 4 is 2: vec 4 and row.count 10 give 2 * (40 + 512) * 4 = 4416 as the
    // first figure. When the memory does not suffice, shared is false and the program is built
    // without the cache.
    const bool shared = FitsLocalMemory(*session, bytes / 4 * (4ull * row.count + 512) * vec,
                                        cache + VectorBytes(vec, 2 * kRowBlock, bytes));

    // Each statistic is stored in the type of its own output, which may differ from the input's.
    // The define here and the view pushed later depend on the same emptiness test and must stay
    // paired.
    if (!mean_.IsEmpty()) {
      options.AddOption("-DSAVE_MEAN")
          .AddDefinition("MEAN_DTYPE", GetDataTypeCode(mean_option_.data_type_));
    }
    if (!rstd_.IsEmpty()) {
      options.AddOption("-DSAVE_RSTD")
          .AddDefinition("RSTD_DTYPE", GetDataTypeCode(rstd_option_.data_type_));
    }
    options.AddOptionIf(shared, "-DUSE_SHARE_MEMORY");
    if (!weight_.IsEmpty()) {
      options.AddOption("-DUSE_SCALE")
          .AddDefinition("DTYPE_SCALE", GetDataTypeCode(weight_option_.data_type_));
    }
    if (!bias_.IsEmpty()) {
      options.AddOption("-DUSE_BIAS")
          .AddDefinition("DTYPE_BIAS", GetDataTypeCode(bias_option_.data_type_));
    }

    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "layernorm.cl"};
    // Covers n = 0 as well as an input without rows, so 1.0f / n below does not divide by zero.
    // The build options are complete by now, and the idle unit takes the same ones.
    if (groups == 0) {
      MakeIdleUnit(*this, session, key, sources, options, "layernorm");
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "layernorm");
    // Order counts: input, weight, bias, mean, rstd, output, with absent ones left out. Weight and
    // bias are viewed as a single row of n, since the groups share them.
    std::vector<ClTensor> views = {MakeDenseView({groups, n}, input_option_, input_, 1)};
    if (!weight_.IsEmpty()) views.push_back(MakeDenseView({1, n}, weight_option_, weight_, 1));
    if (!bias_.IsEmpty()) views.push_back(MakeDenseView({1, n}, bias_option_, bias_, 1));
    if (!mean_.IsEmpty()) views.push_back(MakeDenseView({groups}, mean_option_, mean_, 1));
    if (!rstd_.IsEmpty()) views.push_back(MakeDenseView({groups}, rstd_option_, rstd_, 1));
    views.push_back(MakeDenseView({groups, n}, output_option_, output_, 1));
    std::vector<LocalMemory> locals;
    // Added exactly when USE_SHARE_MEMORY was defined.
    if (shared) locals.push_back({cache});
    // The program gets the reciprocal of the group length: n = 4 passes 0.25.
    BindRowArgs(*unit, locals, views, static_cast<int>(row.count), 1.0f / static_cast<float>(n),
                static_cast<int>(row.vec.leftover));
    SetRowWork(*unit, groups);
  }

 private:
  // Multiplies extents without regard to where the axes lie. Compile views n neighbouring elements
  // as one group, so the axes have to be the trailing ones for the groups to match them.
  int64_t NormalizedSize() const {
    const Shape& shape = input_option_.shape_;
    if (option_.axes_.empty()) return shape[-1];
    int64_t n = 1;
    for (int32_t axis : option_.axes_) n *= shape[axis];
    return n;
  }

  LayerNormOption option_;
  TensorOption input_option_;
  TensorOption weight_option_;
  TensorOption bias_option_;
  TensorOption output_option_;
  TensorOption mean_option_;
  TensorOption rstd_option_;
  Buffer input_;
  Buffer weight_;
  Buffer bias_;
  Buffer output_;
  Buffer mean_;
  Buffer rstd_;
};

// The same normalisation without the statistics outputs.
class LayerNormKernel : public LayerNormWithTrainingKernel {
 public:
  // AbsentBuffer fills the place of both statistics, so Verify skips their counts and Compile sets
  // neither SAVE_MEAN nor SAVE_RSTD. The base constructor names the kernel, so messages and the
  // sub-kernel key read LayerNormWithTraining here too.
  LayerNormKernel(const LayerNormOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& weight_option, const Buffer& weight,
                  const TensorOption& bias_option, const Buffer& bias,
                  const TensorOption& output_option, Buffer& output)
      : LayerNormWithTrainingKernel(option, input_option, input, weight_option, weight, bias_option,
                                    bias, output_option, output, TensorOption(), AbsentBuffer(),
                                    TensorOption(), AbsentBuffer()) {}
};

namespace {

const bool mira_library_kernel_static_init_layernorm_ = [] {
  // The template arguments spell out the constructor parameters in order, nine for the plain
  // kernel and thirteen for the training one; a changed constructor needs the same change in its
  // list.
  ClModule& module = ClModule::singleton();
  RegisterKernelCreator(
      module, "LayerNorm",
      MakeKernelCreator<KernelImpl, LayerNormKernel, const LayerNormOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(
      module, "LayerNormWithTraining",
      MakeKernelCreator<KernelImpl, LayerNormWithTrainingKernel, const LayerNormOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&,
                        const TensorOption&, Buffer&, const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
