/*
 * Builds the device kernel for root-mean-square normalization of rows, with an optional weight per
 * column. Verify compares element counts and types; Compile views input and output as rows by n,
 * decides whether the row cache goes to local memory, and then makes, binds and sizes the unit.
 * Two decisions, the cache placement and the presence of a weight, change both the build options
 * and the argument list, and the two sides have to agree.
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

// y = x * weight / sqrt(mean(x^2) + eps) over the rows of the last dimension; the weight is
// optional.
class RMSNormKernel : public KernelImpl {
 public:
  RMSNormKernel(const RMSNormOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& weight_option, const Buffer& weight,
                const TensorOption& output_option, Buffer& output)
      : KernelImpl("RMSNorm"),
        option_(option),
        input_option_(input_option),
        weight_option_(weight_option),
        output_option_(output_option),
        input_(input),
        weight_(weight),
        output_(output) {}

  bool Verify() const override {
    // The device reads N weights and writes every element of the input's shape.
    const int64_t n = input_option_.ndim() == 0 ? 1 : input_option_.shape_[-1];
    // A missing weight skips this test. A given one holds a single row, shared by the rows of the
    // input.
    if (!weight_.IsEmpty() && weight_option_.size() != n) {
      throw std::runtime_error(MakeMessage(name(), " weight has ", weight_option_.size(),
                                           " elements, the normalized size is ", n, "!"));
    }
    // The device stores the input's element type into the output.
    if (output_option_.data_type_ != input_option_.data_type_) {
      throw std::runtime_error(MakeMessage(name(), " output type ", output_option_.data_type_,
                                           " differs from input type ", input_option_.data_type_,
                                           "!"));
    }
    // Element counts are compared, not shapes: an input of {2, 3, 8} may go with an output of {6,
    // 8}, since both are viewed as 6 rows of 8.
    if (output_option_.size() != input_option_.size()) {
      throw std::runtime_error(MakeMessage(name(), " output has ", output_option_.size(),
                                           " elements, input has ", input_option_.size(), "!"));
    }
    CheckNormOperand(name(), "input", input_option_, input_);
    CheckNormOperand(name(), "weight", weight_option_, weight_, true);
    CheckNormOperand(name(), "output", output_option_, output_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const int64_t n = input_option_.shape_[-1];
    // An empty last dimension gives zero rows instead of a division by zero, and leads to the idle
    // unit below.
    const int64_t rows = n == 0 ? 0 : input_option_.size() / n;
    const RowVector row = GetRowVector(n);
    const uint32_t vec = row.vec.size;
    BuildOption options({MakeMessage("-DBLOCK_SIZE=", kRowBlock),
                         "-DDTYPE=" + GetDataTypeCode(input_option_.data_type_),
                         MakeMessage("-DVEC_SIZE=", vec)});
    // The row cache and the reduction array, of the compute type.
    const uint64_t bytes = AddComputeType(options, NormComputeType({input_option_.data_type_}));
    // Size of the row cache in the compute type, whose width AddComputeType returned. The same
    // number is the size of the local argument bound later.
    const uint64_t cache = VectorBytes(vec, row.count, bytes);
    const bool shared = FitsLocalMemory(*session, bytes / 4 * (16ull * row.count + 1024),
                                        cache + VectorBytes(vec, kRowBlock, bytes));
    // This option and the local argument pushed below depend on the same flag; setting one without
    // the other would leave kernel and argument list out of step.
    options.AddOptionIf(shared, "-DUSE_SHARE_MEMORY");
    if (!weight_.IsEmpty()) {
      // The weight has its own type define, so it may differ in type from the input. The define
      // goes together with the extra view between input and output.
      options.AddOption("-DUSE_SCALE")
          .AddDefinition("DTYPE_SCALE", GetDataTypeCode(weight_option_.data_type_));
    }
    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "rmsnorm.cl"};
    if (rows == 0) {
      // The options are already complete here, so the idle unit gets the same sources and build
      // options as a working one.
      MakeIdleUnit(*this, session, key, sources, options, "rmsnorm");
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "rmsnorm");
    std::vector<ClTensor> views = {MakeDenseView({rows, n}, input_option_, input_, 1)};
    // A leading extent of 1 marks the weight as one row, in contrast to the rows by n of the
    // operands around it.
    if (!weight_.IsEmpty()) views.push_back(MakeDenseView({1, n}, weight_option_, weight_, 1));
    views.push_back(MakeDenseView({rows, n}, output_option_, output_, 1));
    std::vector<LocalMemory> locals;
    if (shared) locals.push_back({cache});
    // The mean's divisor is passed as a reciprocal, 0.25 for n = 4. It is finite because n = 0 has
    // returned above with no rows.
    BindRowArgs(*unit, locals, views, option_.eps_, 1.0f / static_cast<float>(n),
                static_cast<int>(row.count), static_cast<int>(row.vec.leftover));
    SetRowWork(*unit, rows);
  }

 private:
  RMSNormOption option_;
  TensorOption input_option_;
  TensorOption weight_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer weight_;
  Buffer output_;
};

namespace {

// Initializing this constant registers the creator under the name "RMSNorm".
const bool mira_library_kernel_static_init_rmsnorm_ = [] {
  RegisterKernelCreator(ClModule::singleton(), "RMSNorm",
                        WrapKernelCreator<KernelImpl, RMSNormKernel>(&RMSNorm::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
