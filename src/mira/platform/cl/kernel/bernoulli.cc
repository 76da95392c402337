/*
 * Sets up a device unit that draws a 0 or 1 for each input element, taking the element as the
 * probability of a 1. Verify settles the types and operands that need no device, while Compile
 * checks the element types against the session, takes random state from it and hands both operands
 * to the shared random unit builder. One vector layout, computed from the input size, governs the
 * options, the state and the unit.
 */
#include <memory>
#include <stdexcept>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/random_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// 1 where an element's uniform draw is at most the element's probability, else 0.
class BernoulliKernel : public KernelImpl {
 public:
  BernoulliKernel(const BernoulliOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& output_option, Buffer& output)
      : KernelImpl("Bernoulli"),
        option_(option),
        input_option_(input_option),
        input_(input),
        output_option_(output_option),
        output_(output) {}
  ~BernoulliKernel() override = default;

  bool Verify() const override {
    // Only the input has to be floating point, as it holds probabilities; the output type is not
    // restricted by this test.
    if (!TypeTraitsHelper::IsFloattingPoint(input_option_.data_type_)) {
      throw std::runtime_error(
          "Bernoulli input type mismatch: input dtype must be float point type.");
    }
    CheckFlatOperands(name(), Operands(), FlatTypes::kAny);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // Whether the device handles an element type depends on the session, which Verify does not
    // receive.
    CheckDeviceElementType(*session, input_option_.data_type_, "Bernoulli input");
    CheckDeviceElementType(*session, output_option_.data_type_, "Bernoulli output");
    const FlatVector vec = GetFlatVector(input_option_.size());
    BuildOption options = VectorOptions(vec);
    options.AddDefinition("DTYPE_IN", GetDataTypeCode(input_option_.data_type_))
        .AddDefinition("DTYPE_OUT", GetDataTypeCode(output_option_.data_type_));
    // The advance is computed from the same vec that shapes the unit, so a change of layout must
    // reach both.
    const PhiloxState state = TakePhiloxState(*session, option_.seed_, BlockAdvance(vec));
    MakeRandomUnit(*this, session, {"test", RandomSources("bernoulli.cl"), "bernoulli"}, options,
                   Operands(), vec, state);
  }

 private:
  // Verify and Compile share this list, so what is checked is also what is bound, input first.
  std::vector<FlatOperand> Operands() const {
    return {{"input", input_option_, input_}, {"output", output_option_, output_}};
  }

  BernoulliOption option_;
  TensorOption input_option_;
  Buffer input_;
  TensorOption output_option_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Bernoulli",
                        WrapKernelCreator<KernelImpl, BernoulliKernel>(&Bernoulli::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
