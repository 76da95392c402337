#include "mira/platform/cl/kernel/binary.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// alpha for a computation in float or narrower: rounded to nearest, a double past float's range
// becoming its infinity (a plain conversion of one is undefined).
float RoundedToFloat(double alpha) {
  constexpr float kMax = std::numeric_limits<float>::max();
  if (!(std::fabs(alpha) > kMax)) return static_cast<float>(alpha);  // NaN as well
  // Within half an ulp of float's largest value the nearest float is that value; beyond, the
  // infinity.
  const double limit = static_cast<double>(kMax) + std::ldexp(1.0, 103);
  const float sign = alpha > 0 ? 1.0f : -1.0f;
  return sign * (std::fabs(alpha) < limit ? kMax : std::numeric_limits<float>::infinity());
}

}  // namespace

void AppendBinaryUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                      const std::string& op, DataType accum, double alpha,
                      const BinaryOperands& operands, BroadcastLayout& layout) {
  layout =
      BroadcastLayout(kernel.name(), {&operands.x0_option, &operands.x1_option}, operands.y_option);
  BuildOption options(
      {"-DOP=" + op, "-DACCUM_DTYPE=" + GetDataTypeCode(accum),
       "-DIN0_DTYPE=" + GetDataTypeCode(operands.x0_option.data_type_),
       "-DIN1_DTYPE=" + GetDataTypeCode(operands.x1_option.data_type_),
       MakeMessage("-DIS_FLOAT=", TypeTraitsHelper::IsFloattingPoint(accum) ? 1 : 0),
       MakeMessage("-DOUT_IS_BOOL=", operands.y_option.data_type_ == DataType::kBool ? 1 : 0),
       "-DDTYPE=" + GetDataTypeCode(operands.y_option.data_type_),
       MakeMessage("-DVEC_SIZE_IN0=", layout.vec_size_in(0)),
       MakeMessage("-DVEC_SIZE_IN1=", layout.vec_size_in(1)),
       MakeMessage("-DVEC_SIZE_OUT=", layout.vec_size_out())});
  layout.AddLayoutOptions(options);
  layout.MakeInternalMem(session);
  std::shared_ptr<KernelUnit> unit =
      kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), "test"),
                           {"common.h", "broadcast.h", "binary.cl"}, options,
                           layout.EntryPoint("binary_generic"));
  if (accum == DataType::kDouble) {
    layout.Launch(*unit, {operands.x0, operands.x1, operands.y}, alpha);
  } else {
    layout.Launch(*unit, {operands.x0, operands.x1, operands.y}, RoundedToFloat(alpha));
  }
}

BinaryKernel::BinaryKernel(const BinaryOption& option, const TensorOption& x0_option,
                           const Buffer& x0, const TensorOption& x1_option, const Buffer& x1,
                           const TensorOption& y_option, Buffer& y)
    : KernelImpl("Binary"), option_(option), operands_{x0_option, x0, x1_option, x1, y_option, y} {}

BinaryKernel::~BinaryKernel() = default;

bool BinaryKernel::Verify() const {
  ErrorOnInvalidTensor<false>(operands_.x0_option, operands_.x0, "binary/x0");
  ErrorOnInvalidTensor<false>(operands_.x1_option, operands_.x1, "binary/x1");
  ErrorOnInvalidTensor<false>(operands_.y_option, operands_.y, "binary/y");
  return true;
}

std::string BinaryKernel::GetOpCode() const {
  // Indexed by BinaryOption::Type.
  // clang-format off
  static const char* const kNames[] = {
      "ADD", "SUB", "MUL", "DIV", "FLOOR_DIV", "GREATER", "GREATER_EQUAL", "LESS", "LESS_EQUAL",
      "EQUAL", "NOT_EQUAL", "LOGICAL_AND", "LOGICAL_OR", "LOGICAL_XOR", "MOD", "MINIMUM",
      "MAXIMUM", "POW", "PRELU", "BITWISE_AND", "BITWISE_LEFT_SHIFT", "BITWISE_OR",
      "BITWISE_RIGHT_SHIFT", "BITWISE_XOR", "REMAINDER"};
  // clang-format on
  int code = static_cast<int>(option_.type_);
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) {
    throw std::invalid_argument(MakeMessage("Unsupport binary operator type: ", code));
  }
  return kNames[code];
}

void BinaryKernel::Compile(std::shared_ptr<SessionImpl> session) {
  DataType t0 = operands_.x0_option.data_type_;
  DataType t1 = operands_.x1_option.data_type_;
  DataType accum = t0 == t1 ? t0 : TypeTraitsHelper::TypePromote(t0, t1);
  // DIV and MOD divide in float when the inputs are integers, unless the output is an integer
  // too: then DIV is the exact truncating integer division. Floating inputs keep their own
  // precision (a double divides in double).
  const bool true_division =
      option_.type_ == BinaryOption::kDiv || option_.type_ == BinaryOption::kMod;
  if (true_division && !TypeTraitsHelper::IsFloattingPoint(accum) &&
      (option_.type_ == BinaryOption::kMod ||
       TypeTraitsHelper::IsFloattingPoint(operands_.y_option.data_type_))) {
    accum = DataType::kFloat;
  }
  AppendBinaryUnit(*this, session, GetOpCode(), accum, option_.alpha_, operands_, layout_);
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Binary",
                        WrapKernelCreator<KernelImpl, BinaryKernel>(&Binary::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
