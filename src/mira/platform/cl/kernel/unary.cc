/*
 * Computes element-wise functions and the lower-triangle mask with programs built from "unary.cl".
 * Compile maps the option's code to an operator name, chooses the type to compute in, and then
 * takes one of two paths: flat operators go through AppendUnaryUnit, which treats the tensor as
 * one run of elements, while TRIL goes through CompileTril, which keeps rows and columns apart.
 * AppendUnaryUnit has external linkage and takes any KernelImpl, so its definitions and arguments
 * are not private to UnaryKernel. A static initializer registers the creator under "Unary".
 */
#include "mira/platform/cl/kernel/unary.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// The definitions of "unary.cl" before IS_TRIL, which the for-each kernel leaves out.
std::vector<std::string> UnaryDefinitions(const std::string& op, DataType in, DataType accum,
                                          DataType out) {
  // IS_FLOAT describes the input type, not the accumulation type: an int input computed in float
  // still gets 0.
  return {"-DOP=" + op,
          "-DDTYPE_IN=" + GetDataTypeCode(in),
          "-DDTYPE_ACCUM=" + GetDataTypeCode(accum),
          MakeMessage("-DIS_FLOAT=", TypeTraitsHelper::IsFloattingPoint(in) ? 1 : 0),
          "-DDTYPE_OUT=" + GetDataTypeCode(out)};
}

}  // namespace

void AppendUnaryUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                     const std::string& op, DataType accum, float alpha, const FlatOperand& input,
                     const FlatOperand& output, bool with_tril_flag) {
  // The vector width follows the input's element count alone; the output is taken to match it, as
  // no check is made here.
  const FlatVector vec = GetFlatVector(input.option.size());
  std::vector<std::string> definitions =
      UnaryDefinitions(op, input.option.data_type_, accum, output.option.data_type_);
  if (with_tril_flag) definitions.push_back("-DIS_TRIL=0");
  BuildOption options(definitions);
  AddFlatVector(options, vec);
  MakeFlatUnit(kernel, session, {"test", FlatSources("unary.cl"), "Unary", true}, options,
               {input, output}, vec, {alpha});
}

// y = f(x) element by element for the 34 functions of UnaryOption, and the lower-triangle mask.
class UnaryKernel : public FlatInOutKernel {
 public:
  UnaryKernel(const UnaryOption& option, const TensorOption& input_option,
              const Buffer& input_buffer, const TensorOption& output_option, Buffer& output_buffer)
      : FlatInOutKernel("Unary", input_option, input_buffer, output_option, output_buffer),
        option_(option) {}
  ~UnaryKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  std::string GetOpCode() const;

 private:
  bool IsTril() const { return option_.type_ == UnaryOption::kTril; }
  void CompileTril(const std::shared_ptr<SessionImpl>& session, DataType accum);

  UnaryOption option_;
};

namespace {

// Indexed by UnaryOption::Type; the second member marks the functions that an integer or bool
// input computes in float.
struct UnaryOp {
  const char* name;
  bool in_float;
};
// clang-format off
const UnaryOp kUnaryOps[] = {
    {"SQRT", true}, {"RSQRT", true}, {"SQUARE", false}, {"EXP", true}, {"LOG", true},
    {"LOG10", true}, {"LOG2", true}, {"SIN", true}, {"COS", true}, {"ACOS", true},
    {"TAN", true}, {"ATAN", true}, {"LOGICAL_NOT", true}, {"ABS", false}, {"ERF", true},
    {"NEGATIVE", false}, {"POSITIVE", false}, {"ROUND", false}, {"CEIL", false},
    {"FLOOR", false}, {"BITWISE_NOT", false}, {"SINH", true}, {"ASIN", true}, {"ASINH", true},
    {"COSH", true}, {"ACOSH", true}, {"TANH", true}, {"ATANH", true}, {"RECIPROCAL", true},
    {"ISNAN", true}, {"ISINF", true}, {"SIGN", false}, {"TRIL", true}, {"TRUNC", false}};
// clang-format on

// trunc(value) as an int, saturated (NaN gives 0).
int TruncToInt(float value) {
  // NaN has to be caught first, because it fails both range comparisons and converting it to int
  // is undefined.
  if (std::isnan(value)) return 0;
  // A double holds both int limits exactly, while a float would round 2147483647 up to 2147483648.
  // So 2.9 gives 2, -2.9 gives -2 and 3e9 gives 2147483647.
  const double t = std::trunc(static_cast<double>(value));
  if (t <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (t >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(t);
}

}  // namespace

std::string UnaryKernel::GetOpCode() const {
  const int code = static_cast<int>(option_.type_);
  // This bound also protects Compile, which calls GetOpCode before it indexes kUnaryOps with the
  // same code. A new function needs its table entry at the position of its enumerator.
  if (code < 0 || code >= static_cast<int>(std::size(kUnaryOps))) {
    throw std::invalid_argument(MakeMessage("Unsupport unary operator type: ", code));
  }
  return kUnaryOps[code].name;
}

bool UnaryKernel::Verify() const {
  CheckFlatOperands(name(), Operands(), FlatTypes::kAny);
  if (IsTril()) {
    // The mask addresses the output by the input's rows and columns.
    const Shape& in = input_option_.shape_;
    const Shape& out = output_option_.shape_;
    if (in[-2] != out[-2] || in[-1] != out[-1]) {
      throw std::runtime_error(MakeMessage(name(), " TRIL output matrices ", out.dims(),
                                           " differ from the input's ", in.dims(), "!"));
    }
  }
  return true;
}

void UnaryKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const DataType in = input_option_.data_type_;
  DataType accum = in;
  // SQRT of an int32 tensor accumulates in float, ABS of the same tensor stays in int32, and a
  // floating-point input keeps its own type for every function.
  if (kUnaryOps[option_.type_].in_float && !TypeTraitsHelper::IsFloattingPoint(in)) {
    accum = DataType::kFloat;
  }
  if (IsTril()) {
    CompileTril(session, accum);
    return;
  }
  float alpha = option_.alpha_;
  // ROUND takes alpha as a count of decimals, and the device receives the matching power of ten:
  // 2.7 truncates to 2 and gives 100, while -1 gives about 0.1.
  if (option_.type_ == UnaryOption::kRound) {
    alpha = static_cast<float>(std::pow(10.0, std::trunc(static_cast<double>(option_.alpha_))));
  }
  const std::vector<FlatOperand> operands = Operands();
  AppendUnaryUnit(*this, session, op, accum, alpha, operands[0], operands[1], true);
}

void UnaryKernel::CompileTril(const std::shared_ptr<SessionImpl>& session, DataType accum) {
  const long rows = input_option_.shape_[-2];
  const long cols = input_option_.shape_[-1];
  // The width is chosen from the columns, not the whole size, since the mask depends on the row
  // and a vector must not run over into the next one.
  const FlatVector vec = GetFlatVector(cols);
  std::vector<std::string> definitions =
      UnaryDefinitions("TRIL", input_option_.data_type_, accum, output_option_.data_type_);
  definitions.push_back("-DIS_TRIL=1");
  BuildOption options(definitions);
  AddFlatVector(options, vec);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), FlatSources("unary.cl"),
                    options, FlatEntryPoint(name() + "_tril", vec));
  // Returning here leaves a unit that launches nothing and avoids dividing by rows * cols, which
  // can be zero.
  const int64_t n = output_option_.size();
  if (n == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  // Leading dimensions fold into one batch: output {2, 3, 4, 5} has 120 elements and matrices of 4
  // * 5, so the batch is 6.
  const long batch = n / (rows * cols);
  const Shape fold({batch, rows, cols});
  // Rounding up gives a partly filled vector its own work item: 10 columns at width 4 make (10 +
  // 3) / 4 = 3 items.
  const int64_t items = (cols + vec.size - 1) / vec.size;
  unit->SetArgs(ClTensor(fold, input_option_.data_type_, input_buffer_, {vec.size}, 0, true),
                ClTensor(fold, output_option_.data_type_, output_buffer_, {vec.size}, 0, true),
                TruncToInt(option_.alpha_), static_cast<int>(items),
                static_cast<int>(vec.leftover));
  SetPaddedGlobal(*unit, items, rows, batch);
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Unary",
                        WrapKernelCreator<KernelImpl, UnaryKernel>(&Unary::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
