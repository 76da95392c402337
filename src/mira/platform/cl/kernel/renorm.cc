/*
 * Limits the p-norm of each slice along one dimension on the device. Verify rejects options and
 * operands the kernel can't take, and Compile relies on those limits when it narrows counts to int
 * and divides by p. Compile folds the input around the dimension and chooses between a column
 * kernel, for a dimension with nothing after it, and a block kernel for all others. Either may use
 * local memory if the device has enough.
 */
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/normalization.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/norm_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Scales every sub-tensor along the option's dimension whose p-norm exceeds max_norm_ down to
// that norm; the others are copied.
class RenormKernel : public KernelImpl {
 public:
  RenormKernel(const RenormOption& option, const TensorOption& input_option, const Buffer& input,
               const TensorOption& output_option, Buffer& output)
      : KernelImpl("Renorm"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  bool Verify() const override {
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("renorm: input and output tensor data type must be the same!");
    }
    // Also keeps the 1 / p that Compile passes to the kernel finite in sign and meaning: zero
    // would divide by zero.
    if (option_.p_ <= 0) throw std::runtime_error("renorm: non-positive-norm not supported!");
    // Zero is allowed and scales every sub-tensor with a positive norm down to zeros.
    if (option_.max_norm_ < 0) throw std::runtime_error("renorm: expected maxnorm to be >= 0!");
    if (input_option_.ndim() < 2) {
      throw std::runtime_error("renorm: input needs at least 2 dimensions!");
    }
    // The device forms a sub-tensor's element count in 32 bits.
    const AxisFold fold = FoldAroundAxis(input_option_.shape_, option_.dim_);
    // The product is formed in 64 bits and compared before Compile casts it to int.
    if (fold.outer * fold.inner > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error(MakeMessage("renorm: sub-tensors of ", fold.outer * fold.inner,
                                           " elements are beyond the device's 32-bit counts"));
    }
    CheckNormOperand(name(), "input", input_option_, input_);
    CheckNormOperand(name(), "output", output_option_, output_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const AxisFold fold = FoldAroundAxis(input_option_.shape_, option_.dim_);
    // With nothing after the dimension, each sub-tensor is a column: {4, 6} over dimension 1 gives
    // six columns of 4 elements.
    const bool column = fold.inner == 1;
    const int64_t block = column ? 0 : kRowBlock;
    // Elements in one sub-tensor: {2, 3, 5} over dimension 1 gives 2 * 5 = 10, for each of 3
    // sub-tensors.
    const int64_t reduction = fold.outer * fold.inner;
    const std::vector<int64_t> dims =
        column ? std::vector<int64_t>{fold.outer, fold.extent}
               : std::vector<int64_t>{fold.outer, fold.extent, fold.inner};
    Shape output_shape = output_option_.shape_;
    output_shape.Reshape_(std::vector<long>(dims.begin(), dims.end()));
    // Widened before multiplying, since a sub-tensor near the 32-bit limit times 4 bytes would
    // overflow 32 bits.
    const uint64_t bytes = static_cast<uint64_t>(block + reduction) * 4;
    const bool shared = FitsLocalMemory(*session, bytes, bytes);

    BuildOption options;
    options.AddDefinitionAutoType("BLOCK_SIZE", static_cast<int>(block))
        .AddDefinition("DTYPE", GetDataTypeCode(input_option_.data_type_))
        .AddOptionIf(column, "-DENABLE_AXIS_X")
        .AddOptionIf(option_.p_ == 1.0f, "-DNORM_ONE")
        .AddOptionIf(option_.p_ == 2.0f, "-DNORM_TWO")
        .AddOptionIf(fold.outer == 1, "-DOUTER_SIZE_ONE")
        .AddOptionIf(shared, "-DUSE_SHARE_MEMORY");
    const char* function = column ? "renorm_x" : "renorm";
    const std::string key = ConcatenateStrings("::", name(), "test");
    const std::vector<std::string> sources = {"common.h", "norm_common.h", "renorm.cl"};
    // An empty input gets an idle unit and returns before any view or argument is made.
    if (input_option_.size() == 0) {
      MakeIdleUnit(*this, session, key, sources, options, function);
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, function);
    const std::vector<ClTensor> views = {MakeDenseView(dims, input_option_, input_, 1),
                                         MakeDenseView(dims, output_option_, output_, 1)};
    std::vector<LocalMemory> locals;
    if (shared) locals.push_back({static_cast<size_t>(reduction) * 4});
    const float p = option_.p_;
    // Both kernels take p, its reciprocal for the root, the norm limit and the two counts; the
    // column kernel takes the extent as well.
    if (column) {
      BindRowArgs(*unit, locals, views, p, 1.0f / p, option_.max_norm_,
                  static_cast<int>(fold.inner), static_cast<int>(reduction),
                  static_cast<int>(fold.extent));
      SetPaddedGlobal(*unit, fold.extent);
    } else {
      BindRowArgs(*unit, locals, views, p, 1.0f / p, option_.max_norm_,
                  static_cast<int>(fold.inner), static_cast<int>(reduction));
      // One work-group of kRowBlock items per sub-tensor, with the second range counting the
      // sub-tensors: 3 groups for {2, 3, 5} over dimension 1.
      unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), 1});
      unit->global_ = KernelUnit::VectorToNDRange(
          {static_cast<size_t>(kRowBlock), static_cast<size_t>(fold.extent)});
    }
  }

 private:
  RenormOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

namespace {

// Registers the creator while the constant is initialised; the constant's value itself carries
// nothing.
const bool mira_library_kernel_static_init_renorm_ = [] {
  RegisterKernelCreator(ClModule::singleton(), "Renorm",
                        WrapKernelCreator<KernelImpl, RenormKernel>(&Renorm::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
