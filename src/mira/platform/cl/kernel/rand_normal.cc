/*
 * Sets up the device program that fills a tensor with normally distributed values. Compile takes
 * vector width and build options from the shared base, reserves a stretch of the random stream,
 * and binds mean and stddev only when they change the result.
 */
#include <memory>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/random_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"

namespace mira {
namespace cl {

// Normal values by Box-Muller, scaled by stddev and shifted by mean.
class RandNormalKernel : public RandomOutputKernel<RandNOption> {
 public:
  RandNormalKernel(const RandNOption& option, const TensorOption& output_option, Buffer& output)
      : RandomOutputKernel("RandNormal", option, output_option, output) {}
  ~RandNormalKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    BuildOption options;
    const FlatVector vec = StartOptions(*session, "DTYPE", options);
    // The standard distribution needs no affine step.
    const bool update_arg = option_.mean_ != 0.0 || option_.stddev_ != 1.0;
    if (update_arg) options.AddDefinitionAutoType<bool>("UPDATE_ARG", true);
    // Double draws reserve twice the stream: a vector of 4 advances the session by 8 instead of 4.
    // A given seed leaves the session's offset untouched.
    const PhiloxState state =
        TakePhiloxState(*session, option_.seed_, (DoubleDraws() ? 2 : 1) * vec.size);
    const FlatProgram program{"generic", RandomSources("random_normal.cl"), "random_normal_philox"};
    // UPDATE_ARG and the two trailing arguments go together; this branch has neither.
    if (!update_arg) {
      MakeRandomUnit(*this, session, program, options, {Operand()}, vec, state);
    } else if (DoubleDraws()) {
      MakeRandomUnit(*this, session, program, options, {Operand()}, vec, state, option_.mean_,
                     option_.stddev_);
    } else {
      // Without double draws the scalars are narrowed, since OpenCL expects an argument of the
      // parameter's exact size.
      MakeRandomUnit(*this, session, program, options, {Operand()}, vec, state,
                     static_cast<float>(option_.mean_), static_cast<float>(option_.stddev_));
    }
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "RandNormal",
                        WrapKernelCreator<KernelImpl, RandNormalKernel>(&RandN::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
