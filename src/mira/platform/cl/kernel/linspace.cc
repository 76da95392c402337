/*
 * Fills a tensor with evenly spaced values from a start and an increment worked out on the host.
 * Verify rejects a negative step count and checks the output's memory. Compile splits the output
 * into vectors and passes both numbers to the program.
 */
#include <memory>
#include <stdexcept>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// start, start + increment, ... with increment = (end - start) / (steps - 1), over the output's
// elements.
class LinspaceKernel : public KernelImpl {
 public:
  LinspaceKernel(const LinspaceOption& option, const TensorOption& output_option, Buffer& output)
      : KernelImpl("Linspace"), option_(option), output_option_(output_option), output_(output) {}
  ~LinspaceKernel() override = default;

  bool Verify() const override {
    if (option_.steps_ < 0) throw std::runtime_error("step value must be non-negative!");
    CheckFlatMemory(name(), Operand());
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // The range follows the output's element count, not steps_. The two must agree for the last
    // element to land on the end value.
    const FlatVector vec = GetFlatVector(output_option_.size());
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddDefinitionAutoType<unsigned long>("VEC_SIZE", vec.size)
        .AddDefinitionAutoType<unsigned long>("VEC_SIZE_LEFTOVER", vec.leftover);
    // From 0 to 1 in 5 steps the increment is 1 / 4 = 0.25, so index 4 reaches 1. Fewer than two
    // steps give 0, which avoids dividing by zero when steps_ is 1.
    const float increment = option_.steps_ >= 2 ? (option_.end_ - option_.start_) /
                                                      static_cast<float>(option_.steps_ - 1)
                                                : 0.0f;
    MakeFlatUnit(*this, session, {"test", FlatSources("linspace.cl"), "linspace"}, options,
                 {Operand()}, vec, {option_.start_, increment});
  }

 private:
  FlatOperand Operand() const { return {"output", output_option_, output_}; }

  LinspaceOption option_;
  TensorOption output_option_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Linspace",
                        WrapKernelCreator<KernelImpl, LinspaceKernel>(&Linspace::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
