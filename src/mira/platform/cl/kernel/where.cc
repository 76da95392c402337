/*
 * Selects between two tensors element by element under a condition, with broadcasting. Verify
 * checks the four operands and requires both value tensors to share a type. Compile then builds
 * the broadcast layout, which supplies the vector sizes, extra definitions and entry point for the
 * program and finally launches it. The creator is registered with the CL module by a static
 * initializer.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// y = x where the condition is non-zero, else the other value; all three broadcast.
class WhereKernel : public KernelImpl {
 public:
  WhereKernel(const TensorOption& condition_option, const Buffer& condition,
              const TensorOption& x_option, const Buffer& x, const TensorOption& y_option,
              const Buffer& y, const TensorOption& output_option, Buffer& output)
      : KernelImpl("Where"),
        condition_option_(condition_option),
        x_option_(x_option),
        y_option_(y_option),
        output_option_(output_option),
        condition_(condition),
        x_(x),
        y_(y),
        output_(output) {}

  bool Verify() const override {
    // The labels number the inputs, so an error about "where/x1" concerns x_, "where/x2" concerns
    // y_, and "where/y" means the output.
    ErrorOnInvalidTensor<false>(condition_option_, condition_, "where/x0");
    ErrorOnInvalidTensor<false>(x_option_, x_, "where/x1");
    ErrorOnInvalidTensor<false>(y_option_, y_, "where/x2");
    ErrorOnInvalidTensor<false>(output_option_, output_, "where/y");
    // Only the two value tensors must agree, because one IN_DTYPE definition covers both. The
    // condition and the output have type definitions of their own.
    if (x_option_.data_type_ != y_option_.data_type_) {
      throw std::runtime_error("where x1 and x2 tensor data type must be the same!");
    }
    return true;
  }

  ~WhereKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // The order of this list gives the operands their indices: 0 is the condition, 1 is x and 2 is
    // y. The vec_size_in calls and the buffers given to Launch must follow it, with the output
    // last.
    layout_ = BroadcastLayout(name(), {&condition_option_, &x_option_, &y_option_}, output_option_,
                              BroadcastLayout::Flatten::kToRow3D);
    // CON_DTYPE follows the values, not the condition tensor: a uint8 condition over float values
    // is read through IN0_DTYPE but selects with "int".
    BuildOption options({"-DIN0_DTYPE=" + GetDataTypeCode(condition_option_.data_type_),
                         "-DCON_DTYPE=" + GetConditionType(x_option_.data_type_),
                         "-DIN_DTYPE=" + GetDataTypeCode(x_option_.data_type_),
                         "-DDTYPE=" + GetDataTypeCode(output_option_.data_type_),
                         MakeMessage("-DVEC_SIZE_IN0=", layout_.vec_size_in(0)),
                         MakeMessage("-DVEC_SIZE_IN1=", layout_.vec_size_in(1)),
                         MakeMessage("-DVEC_SIZE_IN2=", layout_.vec_size_in(2)),
                         MakeMessage("-DVEC_SIZE_OUT=", layout_.vec_size_out())});
    layout_.AddLayoutOptions(options);
    layout_.MakeInternalMem(session);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "broadcast.h", "where.cl"}, options,
                      layout_.EntryPoint("where"));
    layout_.Launch(*unit, {condition_, x_, y_, output_});
  }

  // The signed integer type of the values' width, which select takes as its condition.
  std::string GetConditionType(DataType type) const {
    // Cases are grouped by width alone, so both 16-bit float formats map to "short". A type with
    // no case, such as kBool, makes Compile throw even though Verify does not look at this
    // mapping.
    switch (type) {
      case DataType::kHalf:
      case DataType::kBFloat:
      case DataType::kInt16:
      case DataType::kUInt16:
        return "short";
      case DataType::kFloat:
      case DataType::kInt32:
      case DataType::kUInt32:
        return "int";
      case DataType::kDouble:
      case DataType::kInt64:
      case DataType::kUInt64:
        return "long";
      case DataType::kInt8:
      case DataType::kUInt8:
        return "char";
      default:
        throw std::invalid_argument(MakeMessage("Unsupport data_type: ", static_cast<int>(type)));
    }
  }

 private:
  TensorOption condition_option_;
  TensorOption x_option_;
  TensorOption y_option_;
  TensorOption output_option_;
  Buffer condition_;
  Buffer x_;
  Buffer y_;
  Buffer output_;
  // Default-constructed until Compile assigns the real layout, so nothing may be read from it
  // earlier.
  BroadcastLayout layout_;
};

namespace {

// The variable exists for the side effect of its initializer, which registers the creator when the
// program's static objects are set up.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Where",
                        WrapKernelCreator<KernelImpl, WhereKernel>(&Where::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
