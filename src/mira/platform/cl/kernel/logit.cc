/*
 * Computes the logit of each element, with the clamp bounds and the results at those bounds worked
 * out on the host. Verify checks both operands, and Compile turns eps into four constants and one
 * optional macro before it builds the unit.
 */
#include <cmath>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// y = ln(x / (1 - x)), x clamped to [eps, 1 - eps] unless eps is 0.
class LogitKernel : public FlatInOutKernel {
 public:
  LogitKernel(const LogitOption& option, const TensorOption& input_option,
              const Buffer& input_buffer, const TensorOption& output_option, Buffer& output_buffer)
      : FlatInOutKernel("Logit", input_option, input_buffer, output_option, output_buffer),
        option_(option) {}
  ~LogitKernel() override = default;

  bool Verify() const override {
    // Input and output may differ in type here because Compile defines a separate type code for
    // each.
    CheckFlatOperands(name(), Operands(), FlatTypes::kAny);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const float eps = option_.eps_;
    const float one_minus_eps = 1.0f - eps;
    // The results below and above the clamp, computed once here.
    const float log_eps_div_one_minus_eps = logf(eps / one_minus_eps);
    // This is the negative of the value above: eps 0.1 gives about -2.197 there and 2.197 here.
    // With eps 0 both are infinite, and EPS_NONE is defined.
    const float log_one_minus_eps_div_eps = logf(one_minus_eps / eps);
    const FlatVector vec = GetFlatVector(input_option_.size());
    BuildOption options;
    AddFlatVector(options, vec);
    options.AddDefinition("DTYPE", GetDataTypeCode(input_option_.data_type_))
        .AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddOptionIf(eps == 0.0f, "-DEPS_NONE");
    // The values go in the order lower bound, upper bound, result below, result above, which the
    // program's parameters have to match.
    MakeFlatUnit(*this, session, {"generic", FlatSources("logit.cl"), "Logit", true}, options,
                 Operands(), vec,
                 {eps, one_minus_eps, log_eps_div_one_minus_eps, log_one_minus_eps_div_eps});
  }

 private:
  LogitOption option_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Logit",
                        WrapKernelCreator<KernelImpl, LogitKernel>(&Logit::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
