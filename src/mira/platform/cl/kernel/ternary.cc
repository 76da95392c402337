/*
 * Builds the elementwise operators of three broadcast inputs: ADDCDIV, ADDCMUL and LERP. Verify
 * checks the operands, then Compile hands them to AppendTernaryUnit, which works out the broadcast
 * layout, builds one program for the operator and launches it with alpha. The layout is kept in
 * the kernel.
 */
#include "mira/platform/cl/kernel/ternary.h"

#include <stdexcept>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The name is compiled into the program as OP, so it must be one that ternary.cl knows. Codes
// outside 0 to 2 throw.
std::string TernaryOpName(int32_t type) {
  switch (type) {
    case 0:
      return "ADDCDIV";
    case 1:
      return "ADDCMUL";
    case 2:
      return "LERP";
    default:
      throw std::invalid_argument(MakeMessage("Unsupport ternary operator type: ", type));
  }
}

void AppendTernaryUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                       const std::string& op, float alpha, const TernaryOperands& operands,
                       BroadcastLayout& layout) {
  // Replaces whatever the caller's layout held; everything after this line, from vector widths to
  // the entry point, is read from the new one.
  layout = BroadcastLayout(kernel.name(),
                           {&operands.x0_option, &operands.x1_option, &operands.x2_option},
                           operands.y_option);
  // Only x0's type is read, so the caller must make sure that x1 and x2 share it, as
  // TernaryKernel::Verify does.
  const DataType type = operands.x0_option.data_type_;
  // IN_DTYPE is the inputs' type and DTYPE the output's. Each operand has its own vector width,
  // because a broadcast input may be read differently from the others.
  BuildOption options({"-DOP=" + op, "-DIN_DTYPE=" + GetDataTypeCode(type),
                       MakeMessage("-DIS_FLOAT=", TypeTraitsHelper::IsFloattingPoint(type) ? 1 : 0),
                       "-DDTYPE=" + GetDataTypeCode(operands.y_option.data_type_),
                       MakeMessage("-DVEC_SIZE_IN0=", layout.vec_size_in(0)),
                       MakeMessage("-DVEC_SIZE_IN1=", layout.vec_size_in(1)),
                       MakeMessage("-DVEC_SIZE_IN2=", layout.vec_size_in(2)),
                       MakeMessage("-DVEC_SIZE_OUT=", layout.vec_size_out())});
  layout.AddLayoutOptions(options);
  layout.MakeInternalMem(session);
  std::shared_ptr<KernelUnit> unit =
      kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), "ternary"),
                           {"common.h", "broadcast.h", "ternary.cl"}, options,
                           layout.EntryPoint("ternary"));
  // The buffers follow the order in which the layout received their options, with the output last.
  layout.Launch(*unit, {operands.x0, operands.x1, operands.x2, operands.y}, alpha);
}

// operands_ is filled by position, each option followed by its buffer; keep the pairs in the
// struct's order.
TernaryKernel::TernaryKernel(const TernaryOption& option, const TensorOption& x0_option,
                             const Buffer& x0, const TensorOption& x1_option, const Buffer& x1,
                             const TensorOption& x2_option, const Buffer& x2,
                             const TensorOption& y_option, Buffer& y)
    : KernelImpl("Ternary"),
      option_(option),
      operands_{x0_option, x0, x1_option, x1, x2_option, x2, y_option, y} {}

TernaryKernel::~TernaryKernel() = default;

bool TernaryKernel::Verify() const {
  ErrorOnInvalidTensor<false>(operands_.x0_option, operands_.x0, "ternary/x0");
  ErrorOnInvalidTensor<false>(operands_.x1_option, operands_.x1, "ternary/x1");
  ErrorOnInvalidTensor<false>(operands_.x2_option, operands_.x2, "ternary/x2");
  ErrorOnInvalidTensor<false>(operands_.y_option, operands_.y, "ternary/y");
  const DataType type = operands_.x0_option.data_type_;
  // The output's type is not compared, since the program receives it separately.
  if (operands_.x1_option.data_type_ != type || operands_.x2_option.data_type_ != type) {
    throw std::runtime_error("x0, x1 and x2 tensor data type must be the same!");
  }
  return true;
}

// layout_ is passed by reference, so the member holds the layout of the latest compile.
void TernaryKernel::Compile(std::shared_ptr<SessionImpl> session) {
  AppendTernaryUnit(*this, session, GetOpCode(), option_.alpha_, operands_, layout_);
}

namespace {

// Registration happens during static initialisation, under the same name that the constructor
// gives the kernel.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Ternary",
                        WrapKernelCreator<KernelImpl, TernaryKernel>(&Ternary::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
