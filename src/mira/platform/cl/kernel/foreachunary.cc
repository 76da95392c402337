/*
 * Computes one unary function for each tensor of a list. The function name comes from a table
 * indexed by the option's code, and Compile looks it up once, then picks a computation type per
 * entry before passing the pair to AppendUnaryUnit. Verify has to accept the lists first, because
 * Compile takes the number of entries from the input options and indexes the other three lists by
 * it.
 */
#include <iterator>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/kernel/unary.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// One unary function over a list of tensors: output i = f(input i), one unit per entry.
class ForEachUnaryKernel : public KernelImpl {
 public:
  ForEachUnaryKernel(const ForEachUnaryOption& option,
                     const std::vector<TensorOption>& input_options,
                     const std::vector<Buffer>& input_buffers,
                     const std::vector<TensorOption>& output_options,
                     const std::vector<Buffer>& output_buffers)
      : KernelImpl("ForEachUnary"),
        option_(option),
        input_options_(input_options),
        output_options_(output_options),
        input_buffers_(input_buffers),
        output_buffers_(output_buffers) {}
  ~ForEachUnaryKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  std::string GetOpCode() const;

 private:
  ForEachUnaryOption option_;
  std::vector<TensorOption> input_options_;
  std::vector<TensorOption> output_options_;
  std::vector<Buffer> input_buffers_;
  std::vector<Buffer> output_buffers_;
};

namespace {

// Indexed by ForEachUnaryOption::type_.
// clang-format off
const char* const kForEachUnaryOps[] = {
    "SQRT", "EXP", "LOG", "LOG10", "LOG2", "SIN", "COS", "ACOS", "TAN", "ATAN", "ABS", "ERF",
    "NEGATIVE", "ROUND", "CEIL", "FLOOR", "SINH", "ASIN", "COSH", "TANH", "RECIPROCAL", "SIGN"};
// clang-format on

// The functions that an integer or bool input computes in float.
bool ComputesInFloat(const std::string& op) {
  // The names left out, ABS, NEGATIVE, ROUND, CEIL, FLOOR and SIGN, have whole results for whole
  // inputs, so integers can stay in their own type. A new function with fractional results has to
  // be added here as well as to the table above.
  static const char* const kFloatOps[] = {"ERF", "EXP",  "LOG",  "LOG10", "LOG2", "RECIPROCAL",
                                          "SIN", "ASIN", "SINH", "COS",   "ACOS", "COSH",
                                          "TAN", "ATAN", "TANH", "SQRT"};
  for (const char* name : kFloatOps) {
    if (op == name) return true;
  }
  return false;
}

}  // namespace

std::string ForEachUnaryKernel::GetOpCode() const {
  // type_ is used as a raw array index, so both ends are checked; valid codes run from 0 for SQRT
  // to 21 for SIGN.
  if (option_.type_ < 0 || option_.type_ >= static_cast<int>(std::size(kForEachUnaryOps))) {
    throw std::invalid_argument(
        MakeMessage("Unsupport foreachunary operator type: ", option_.type_));
  }
  return kForEachUnaryOps[option_.type_];
}

bool ForEachUnaryKernel::Verify() const {
  const size_t count = input_options_.size();
  // The loop below reads all four lists at the same index, so a shorter one has to be refused
  // first.
  if (input_buffers_.size() != count || output_options_.size() != count ||
      output_buffers_.size() != count) {
    throw std::runtime_error(MakeMessage(name(), " lists must have the same size!"));
  }
  for (size_t i = 0; i < count; ++i) {
    CheckFlatOperands(name(),
                      {{"input", input_options_[i], input_buffers_[i]},
                       {"output", output_options_[i], output_buffers_[i]}},
                      FlatTypes::kAny);
  }
  return true;
}

void ForEachUnaryKernel::Compile(std::shared_ptr<SessionImpl> session) {
  // Resolved before the test for empty lists, so an unsupported code throws even when there is
  // nothing to compute.
  const std::string op = GetOpCode();
  if (input_options_.empty()) {
    // The queue runs only kernels with a unit: an empty list gets one without work.
    const TensorOption none(Shape({0}), DataType::kFloat);
    AppendUnaryUnit(*this, session, op, DataType::kFloat, 1.0f, {"input", none, Buffer()},
                    {"output", none, Buffer()}, false);
    return;
  }
  for (size_t i = 0; i < input_options_.size(); ++i) {
    const DataType in = input_options_[i].data_type_;
    // An integer input to SQRT is computed in float, the same input to ABS stays an integer, and a
    // floating-point input keeps its own type for either.
    const DataType accum =
        ComputesInFloat(op) && !TypeTraitsHelper::IsFloattingPoint(in) ? DataType::kFloat : in;
    AppendUnaryUnit(*this, session, op, accum, 1.0f,
                    {"input", input_options_[i], input_buffers_[i]},
                    {"output", output_options_[i], output_buffers_[i]}, false);
  }
}

namespace {

// The registration under "ForEachUnary" is a side effect of this initialiser.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ForEachUnary",
                        WrapKernelCreator<KernelImpl, ForEachUnaryKernel>(&ForEachUnary::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
