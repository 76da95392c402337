/*
 * Fills a tensor with log-normal samples drawn by a Philox program. Compile lets StartOptions
 * begin the build options and pick the vector split, takes generator state sized by that split,
 * and passes both on with the mean and deviation. The state must come second because its size
 * depends on the vector width.
 */
#include <memory>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/random_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"

namespace mira {
namespace cl {

// exp(mean + stddev * z) for standard normal z.
class LogNormalKernel : public RandomOutputKernel<LogNormalOption> {
 public:
  LogNormalKernel(const LogNormalOption& option, const TensorOption& output_option, Buffer& output)
      : RandomOutputKernel("LogNormal", option, output_option, output) {}
  ~LogNormalKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    BuildOption options;
    const FlatVector vec = StartOptions(*session, "DTYPE", options);
    // A width of 4 asks for 4, or for 8 when DoubleDraws() holds.
    const PhiloxState state =
        TakePhiloxState(*session, option_.seed_, (DoubleDraws() ? 2 : 1) * vec.size);
    MakeRandomUnit(*this, session, {"generic", RandomSources("log_normal.cl"), "log_normal_philox"},
                   options, {Operand()}, vec, state, option_.mean_, option_.stddev_);
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "LogNormal",
                        WrapKernelCreator<KernelImpl, LogNormalKernel>(&LogNormal::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
