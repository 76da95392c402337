/*
 * Runs one three-input operator over matching entries of tensor lists. Verify settles list
 * lengths, the number of alphas and the input types, and Compile relies on those checks when it
 * indexes the lists without testing again. Each entry becomes one unit through AppendTernaryUnit,
 * with its own alpha and its own slot in layouts_, while the operator is common to all of them.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/kernel/ternary.h"
#include "mira/platform/cl/module.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The ternary operation on entry i of four equally long lists, one unit per entry, with
// alphas_[i] (or the one alpha for every entry).
class ForEachTernaryKernel : public KernelImpl {
 public:
  ForEachTernaryKernel(const ForEachTernaryOption& option,
                       const std::vector<TensorOption>& x0_options, const std::vector<Buffer>& x0s,
                       const std::vector<TensorOption>& x1_options, const std::vector<Buffer>& x1s,
                       const std::vector<TensorOption>& x2_options, const std::vector<Buffer>& x2s,
                       const std::vector<TensorOption>& y_options, const std::vector<Buffer>& ys)
      : KernelImpl("ForEachTernary"),
        option_(option),
        x0_options_(x0_options),
        x1_options_(x1_options),
        x2_options_(x2_options),
        y_options_(y_options),
        x0s_(x0s),
        x1s_(x1s),
        x2s_(x2s),
        ys_(ys) {}

  bool Verify() const override {
    const size_t n = x0_options_.size();
    CheckListLengths(name(), {n, x0s_.size(), x1_options_.size(), x1s_.size(), x2_options_.size(),
                              x2s_.size(), y_options_.size(), ys_.size()});
    const size_t alphas = option_.alphas_.size();
    // For three entries, 1 alpha or 3 and more are accepted, while 0 or 2 are refused. Surplus
    // values are ignored, and empty lists need none.
    if (n > 0 && alphas != 1 && alphas < n) {
      throw std::runtime_error(MakeMessage("ForEachTernary alphas_ holds ", alphas,
                                           " values, need 1 or at least ", n, "!"));
    }
    for (size_t i = 0; i < n; ++i) {
      CheckBroadcastOperand(x0_options_[i], x0s_[i], MakeMessage("foreachternary/x0[", i, "]"));
      CheckBroadcastOperand(x1_options_[i], x1s_[i], MakeMessage("foreachternary/x1[", i, "]"));
      CheckBroadcastOperand(x2_options_[i], x2s_[i], MakeMessage("foreachternary/x2[", i, "]"));
      CheckBroadcastOperand(y_options_[i], ys_[i], MakeMessage("foreachternary/y[", i, "]"));
      // Compile passes no common computation type, unlike the binary list kernel, so the three
      // inputs have to agree within an entry. Different entries may still use different types.
      const DataType type = x0_options_[i].data_type_;
      if (x1_options_[i].data_type_ != type || x2_options_[i].data_type_ != type) {
        throw std::runtime_error(MakeMessage("ForEachTernary entry ", i,
                                             ": x0, x1 and x2 tensor data type must be the same!"));
      }
    }
    return true;
  }

  ~ForEachTernaryKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const size_t n = x0_options_.size();
    // Allocated in full before the loop so that the slots passed by reference stay in place; the
    // empty case also needs one.
    layouts_.resize(std::max<size_t>(n, 1));
    if (n == 0) {
      // Empty lists complete as a no-op: one unit without work items.
      TensorOption none(Shape({0}), DataType::kFloat);
      // The operator name is fixed here because no element is computed; option_.type_ is not
      // consulted for empty lists.
      AppendTernaryUnit(*this, session, "LERP", 0.0f,
                        {none, Buffer(), none, Buffer(), none, Buffer(), none, Buffer()},
                        layouts_[0]);
      return;
    }
    const std::string op = GetOpCode();
    for (size_t i = 0; i < n; ++i) {
      // A single alpha serves every entry: {0.5} gives 0.5 throughout, whereas {0.1, 0.2, 0.3}
      // gives entry 2 the value 0.3. Verify has ruled out a list too short for the index.
      const float alpha = option_.alphas_.size() == 1 ? option_.alphas_[0] : option_.alphas_[i];
      AppendTernaryUnit(*this, session, op, alpha,
                        {x0_options_[i], x0s_[i], x1_options_[i], x1s_[i], x2_options_[i], x2s_[i],
                         y_options_[i], ys_[i]},
                        layouts_[i]);
    }
  }

  std::string GetOpCode() const { return TernaryOpName(option_.type_); }

 private:
  ForEachTernaryOption option_;
  std::vector<TensorOption> x0_options_;
  std::vector<TensorOption> x1_options_;
  std::vector<TensorOption> x2_options_;
  std::vector<TensorOption> y_options_;
  std::vector<Buffer> x0s_;
  std::vector<Buffer> x1s_;
  std::vector<Buffer> x2s_;
  std::vector<Buffer> ys_;
  std::vector<BroadcastLayout> layouts_;
};

namespace {

// Ties the name "ForEachTernary" to this class and ForEachTernary::Create when the constant is
// initialised.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "ForEachTernary",
      WrapKernelCreator<KernelImpl, ForEachTernaryKernel>(&ForEachTernary::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
