#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// max(0, ceil((end - start) / step)) in single precision; a non-finite or negative quotient, or
// one beyond the 64-bit range, generates nothing.
int64_t ARangeCount(const ARangeOption& option) {
  const float quotient = std::ceil((option.end_ - option.start_) / option.step_);
  // 2^63 is an exact float; the conversion below is defined only under it.
  if (!std::isfinite(quotient) || quotient <= 0.0f || quotient >= 9223372036854775808.0f) {
    return 0;
  }
  return static_cast<int64_t>(quotient);
}

}  // namespace

// start, start + step, start + 2 step, ... up to end (excluded), one work item per element.
class ARangeKernel : public KernelImpl {
 public:
  ARangeKernel(const ARangeOption& option, const TensorOption& output_option, Buffer& output)
      : KernelImpl("ARange"),
        option_(option),
        output_option_(output_option),
        output_(output),
        n_(ARangeCount(option)) {}
  ~ARangeKernel() override = default;

  bool Verify() const override {
    const int64_t count = output_option_.size();
    if (n_ < count) {
      MIRA_LOGW << "ARange generate size less than given buffer size, " << n_ << " vs " << count;
    } else if (n_ > count) {
      throw std::runtime_error(
          MakeMessage("ARange generate size greater than given buffer size, ", n_, " vs ", count));
    }
    CheckFlatMemory(name(), {"output", output_option_, output_});
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = output_option_.data_type_;
    const bool integral = TypeTraitsHelper::IsIntegral(type, true);
    BuildOption options;
    options.AddDefinition("OUT_DTYPE", GetDataTypeCode(type))
        .AddDefinition("PARAM_DTYPE", integral ? "int" : "float");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "generic"),
                      {"common.h", "arange.cl"}, options, "arange_generic");
    SetPaddedGlobal(*unit, n_);
    if (n_ == 0) return;
    // An integral output counts in int from the truncated start and step.
    if (integral) {
      unit->SetArgs(output_, static_cast<int>(option_.start_), static_cast<int>(option_.step_),
                    static_cast<int>(n_));
    } else {
      unit->SetArgs(output_, option_.start_, option_.step_, static_cast<int>(n_));
    }
  }

 private:
  ARangeOption option_;
  TensorOption output_option_;
  Buffer output_;
  // The element count the options generate.
  int64_t n_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ARange",
                        WrapKernelCreator<KernelImpl, ARangeKernel>(&ARange::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
