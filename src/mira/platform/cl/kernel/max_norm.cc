/*
 * Builds the OpenCL unit that caps the norm of the rows of a 2-D table. Verify establishes what
 * Compile then takes for granted: both operands have two dimensions and equal extents, so the
 * input's row count and length describe the output as well. Compile passes the norm's order and
 * limit to the device as arguments, while the block size, vector size and element types are fixed
 * in the program's build options.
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

// Writes the rows of a 2-D table whose p-norm exceeds max_norm_ scaled down to it into the
// output (the input itself for an in-place renormalisation); other rows are not written.
class MaxNormKernel : public KernelImpl {
 public:
  MaxNormKernel(const MaxNormOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& output_option, const Buffer& output)
      : KernelImpl("MaxNorm"),
        option_(option),
        input_option_(input_option),
        input_(input),
        output_option_(output_option),
        output_(output) {}

  bool Verify() const override {
    // The rank is settled first because the comparison below reads shape_[0] and shape_[1] of both
    // operands.
    for (const TensorOption* option : {&input_option_, &output_option_}) {
      if (option->ndim() != 2) {
        throw std::runtime_error("Invalid shape " + option->shape_.Str());
      }
    }
    // The device writes the output's rows with the input's row count and length.
    if (output_option_.shape_[0] != input_option_.shape_[0] ||
        output_option_.shape_[1] != input_option_.shape_[1]) {
      throw std::runtime_error(MakeMessage("MaxNorm output shape ", output_option_.shape_.Str(),
                                           " differs from input shape ",
                                           input_option_.shape_.Str()));
    }
    CheckNormOperand(name(), "input", input_option_, input_);
    CheckNormOperand(name(), "output", output_option_, output_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const int64_t rows = input_option_.shape_[0];
    const int64_t columns = input_option_.shape_[1];
    // The vector size follows from the row length and becomes a build option, so tables with
    // different column counts can need different programs.
    const FlatVector vec = GetFlatVector(columns);
    BuildOption options({MakeMessage("-DBLOCK_SIZE=", kRowBlock),
                         "-DDTYPE=" + GetDataTypeCode(input_option_.data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(output_option_.data_type_),
                         MakeMessage("-DVEC_SIZE=", vec.size)});
    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "max_norm.cl"};
    // Testing the input alone is enough, since Verify has matched the output's shape to it.
    // Returning here keeps zero extents out of the views and the global range below.
    if (input_option_.size() == 0) {
      MakeIdleUnit(*this, session, key, sources, options, "MaxNorm");
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "MaxNorm");
    const ClTensor input(input_option_.shape_, input_option_.data_type_, input_, {1}, 0, false);
    const ClTensor output(output_option_.shape_, output_option_.data_type_, output_, {1}, 0, false);
    unit->SetArgs(input, output, static_cast<int>(columns), option_.max_norm_, option_.p_);
    // One work-group per row: a table of 10 rows runs as 10 groups of kRowBlock items. The program
    // is built with the same constant as BLOCK_SIZE, so the two must change together.
    unit->local_ = KernelUnit::VectorToNDRange({1, static_cast<size_t>(kRowBlock), 1});
    unit->global_ =
        KernelUnit::VectorToNDRange({static_cast<size_t>(rows), static_cast<size_t>(kRowBlock), 1});
  }

 private:
  MaxNormOption option_;
  TensorOption input_option_;
  Buffer input_;
  TensorOption output_option_;
  Buffer output_;
};

namespace {

// The constant exists for its initialiser, which performs the registration during static
// initialisation.
const bool mira_library_kernel_static_init_max_norm_ = [] {
  RegisterKernelCreator(ClModule::singleton(), "MaxNorm",
                        WrapKernelCreator<KernelImpl, MaxNormKernel>(&MaxNorm::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
