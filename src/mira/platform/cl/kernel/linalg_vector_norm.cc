/*
 * Computes a vector p-norm by folding the input shape into reduction groups and launching one
 * OpenCL function whose macros depend on the order. Verify rejects axis sets that the layouts
 * cannot take. Compile checks types and operands, folds the shape, builds the options, then sets
 * ranges and arguments. It also overwrites axes_, so a Verify call after it would examine the
 * folded groups and not the caller's axes.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The vector p-norm over a set of axes, in the layouts of the reduction kernel.
class LinalgVectorNormKernel : public KernelImpl {
 public:
  LinalgVectorNormKernel(const LinalgVectorNormOption& option, const TensorOption& input_option,
                         const Buffer& input, const TensorOption& output_option, Buffer& output)
      : KernelImpl("LinalgVectorNorm"),
        ord_(option.ord_),
        axes_(option.axes_),
        input_option_(input_option),
        output_option_(output_option),
        input_buffer_(input),
        output_buffer_(output) {}

  bool Verify() const override {
    if (!IsSupportedReduceAxes(axes_, input_option_.shape_.ndim())) {
      throw std::runtime_error(
          "LinalgVectorNorm only support consecutive axes or axes is [0,2] or [0,2,3]");
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType in_type = input_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckReduceDeviceType(*session, in_type, name(), "input");
    CheckReduceDeviceType(*session, out_type, name(), "output");
    CheckReduceOperand(input_option_, input_buffer_, "input");
    CheckReduceOperand(output_option_, output_buffer_, "output");

    const ReduceFold fold = FoldReduce(input_option_.shape_, axes_);
    // A second Compile would hand these groups, not the option's axes, to FoldReduce.
    axes_ = fold.reduced_groups;
    // Output dims of {4, 5} give 20 as the count expected of the output. With no dims left the
    // product stays 1, the single value of a full reduction.
    int64_t output_count = 1;
    for (long extent : fold.output_dims) output_count *= extent;
    CheckOperandElements(output_option_.shape_, output_count, name(), "output");

    // No float lies beyond the infinities, so these tests hold for them alone. An order of 3 sets
    // neither flag nor a NORM_ macro and is folded with SUM.
    const bool abs_max = ord_ >= INFINITY;
    const bool abs_min = ord_ <= -INFINITY;
    const ReduceLaunch launch = PlanReduceLaunch(fold);
    BuildOption options;
    // INIT has to be neutral for OP. A minimum starts from the largest float, while sums and
    // maxima of absolute values can start from 0 because none is negative.
    options.AddDefinitionAutoType("BLOCK_SIZE", 64)
        .AddOption(fold.LayoutOption())
        .AddDefinitionAutoType("VEC_SIZE", static_cast<int>(launch.vec_size))
        .AddDefinition("OP", abs_max   ? "MAX"
                             : abs_min ? "MIN"
                                       : "SUM")
        .AddDefinitionAutoType("VEC_SIZE_LEFTOVER", static_cast<int>(launch.vec_leftover))
        .AddDefinition("DTYPE", GetDataTypeCode(in_type))
        .AddDefinition("DTYPE_OUT", GetDataTypeCode(out_type))
        .AddOptionIf(ord_ == 0.0f, "-DNORM_ZERO")
        .AddOptionIf(ord_ == 1.0f, "-DNORM_ONE")
        .AddOptionIf(ord_ == 2.0f, "-DNORM_TWO")
        .AddOptionIf(abs_max, "-DABS_MAX")
        .AddOptionIf(abs_min, "-DABS_MIN")
        .AddDefinition("INIT", abs_min ? TypeTraitsHelper::GetMaxValueStr(DataType::kFloat) : "0");

    const std::string function = std::string("linalg_vector_norm_") + fold.FunctionSuffix();
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                      {"common.h", "linalg_vector_norm.cl"}, options, function);
    // The unit already exists here, so an empty output still leaves a kernel to enqueue, with a
    // zero range and no arguments set.
    if (output_count == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // An empty reduced extent reads nothing: the output stands in for the input that it lacks.
    const bool empty_input = input_option_.shape_.size() == 0;
    // The type is switched together with the buffer, so the view describes the memory that it
    // really wraps.
    ClTensor input_view(Shape(fold.input_dims), empty_input ? out_type : in_type,
                        empty_input ? output_buffer_ : input_buffer_, {launch.vec_size}, 0, true);
    ClTensor output_view(Shape(fold.output_dims), out_type, output_buffer_, {launch.output_vec}, 0,
                         true);
    SetReduceRanges(*unit, launch);
    // The reciprocal is 0.5 for order 2 and 0 for either infinity. For order 0 it is infinite, and
    // NORM_ZERO is defined in that case.
    unit->SetArgs(input_view, output_view, ord_, 1.0f / ord_, launch.height, fold.channel,
                  launch.mult_of_vector_size_x);
  }

 private:
  float ord_;
  std::vector<int32_t> axes_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer output_buffer_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "LinalgVectorNorm",
      WrapKernelCreator<KernelImpl, LinalgVectorNormKernel>(&LinalgVectorNorm::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
