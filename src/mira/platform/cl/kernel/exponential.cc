/*
 * Builds the device program that fills the output with exponential random samples, passing the
 * rate as an argument after the generator state. Layout and operand handling come from the base
 * class.
 */
#include <memory>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/random_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"

namespace mira {
namespace cl {

// Exponential samples of rate lambda_.
class ExponentialKernel : public RandomOutputKernel<ExponentialOption> {
 public:
  ExponentialKernel(const ExponentialOption& option, const TensorOption& output_option,
                    Buffer& output)
      : RandomOutputKernel("Exponential", option, output_option, output) {}
  ~ExponentialKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    BuildOption options;
    const FlatVector vec = StartOptions(*session, "DTYPE_OUT", options);
    // The generator state is taken for the advance that belongs to this vector width, so
    // StartOptions has to run first to supply `vec`.
    const PhiloxState state = TakePhiloxState(*session, option_.seed_, Advance(vec));
    MakeRandomUnit(*this, session, {"test", RandomSources("exponential.cl"), "exponential"},
                   options, {Operand()}, vec, state, option_.lambda_);
  }
};

namespace {

// Registered during static initialization, with creation arguments taken from the signature of
// Exponential::Create.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Exponential",
                        WrapKernelCreator<KernelImpl, ExponentialKernel>(&Exponential::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
