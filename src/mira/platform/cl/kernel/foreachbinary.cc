/*
 * Applies one binary operator to matching entries of two tensor lists. Verify confirms that the
 * option and buffer lists agree in length and checks each operand; Compile then hands each index
 * to AppendBinaryUnit with its own computation type and its own slot in layouts_. The operator and
 * alpha are shared by all indices, while data types may change from one index to the next.
 */
#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/kernel/binary.h"
#include "mira/platform/cl/module.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// y[i] = x0[i] op x1[i] for every index of three equally long lists, one unit per index.
class ForEachBinaryKernel : public KernelImpl {
 public:
  ForEachBinaryKernel(const ForEachBinaryOption& option,
                      const std::vector<TensorOption>& x0_options, const std::vector<Buffer>& x0s,
                      const std::vector<TensorOption>& x1_options, const std::vector<Buffer>& x1s,
                      const std::vector<TensorOption>& y_options, const std::vector<Buffer>& ys)
      : KernelImpl("ForEachBinary"),
        option_(option),
        x0_options_(x0_options),
        x1_options_(x1_options),
        y_options_(y_options),
        x0s_(x0s),
        x1s_(x1s),
        ys_(ys) {}

  bool Verify() const override {
    const size_t n = x0_options_.size();
    // Must come before the loop, which indexes all six lists by the length of the first.
    CheckListLengths(
        name(), {n, x0s_.size(), x1_options_.size(), x1s_.size(), y_options_.size(), ys_.size()});
    for (size_t i = 0; i < n; ++i) {
      CheckBroadcastOperand(x0_options_[i], x0s_[i], MakeMessage("foreachbinary/x0[", i, "]"));
      CheckBroadcastOperand(x1_options_[i], x1s_[i], MakeMessage("foreachbinary/x1[", i, "]"));
      CheckBroadcastOperand(y_options_[i], ys_[i], MakeMessage("foreachbinary/y[", i, "]"));
    }
    return true;
  }

  ~ForEachBinaryKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const size_t n = x0_options_.size();
    // Sized once before any slot is passed on, so no later growth moves a slot. The minimum of 1
    // gives the empty case its layouts_[0].
    layouts_.resize(std::max<size_t>(n, 1));
    if (n == 0) {
      // Empty lists complete as a no-op: one unit without work items.
      TensorOption none(Shape({0}), DataType::kFloat);
      AppendBinaryUnit(*this, session, "ADD", DataType::kFloat, 0.0f,
                       {none, Buffer(), none, Buffer(), none, Buffer()}, layouts_[0]);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      DataType t0 = x0_options_[i].data_type_;
      DataType t1 = x1_options_[i].data_type_;
      // Equal types are used as they are; only a mixed pair is promoted to a common type. The
      // output type plays no part in this choice.
      DataType accum = t0 == t1 ? t0 : TypeTraitsHelper::TypePromote(t0, t1);
      AppendBinaryUnit(*this, session, GetOpCode(), accum, option_.alpha_,
                       {x0_options_[i], x0s_[i], x1_options_[i], x1s_[i], y_options_[i], ys_[i]},
                       layouts_[i]);
    }
  }

  // The operator's name in "binary.cl"; throws std::invalid_argument for other codes.
  std::string GetOpCode() const {
    // The position is the operator code: 0 is ADD and 6 is POW, so reordering the names would
    // change what existing codes compute.
    static const char* const kNames[] = {"ADD", "SUB", "MUL", "DIV", "MINIMUM", "MAXIMUM", "POW"};
    // The test for negative codes matters as much as the upper bound, since type_ indexes the
    // array directly.
    if (option_.type_ < 0 || option_.type_ >= static_cast<int>(std::size(kNames))) {
      throw std::invalid_argument(
          MakeMessage("Unsupport foreachbinary operator type: ", option_.type_));
    }
    return kNames[option_.type_];
  }

 private:
  ForEachBinaryOption option_;
  std::vector<TensorOption> x0_options_;
  std::vector<TensorOption> x1_options_;
  std::vector<TensorOption> y_options_;
  std::vector<Buffer> x0s_;
  std::vector<Buffer> x1s_;
  std::vector<Buffer> ys_;
  std::vector<BroadcastLayout> layouts_;
};

namespace {

// Initialising this constant performs the registration under the name "ForEachBinary".
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ForEachBinary",
                        WrapKernelCreator<KernelImpl, ForEachBinaryKernel>(&ForEachBinary::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
