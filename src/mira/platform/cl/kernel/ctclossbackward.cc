/*
 * Runs the backward half of CTC as one device program and writes the beta table and the gradient.
 * Verify and Compile both derive their extents from Layout(), so the sizes that are checked are
 * the sizes the program is built and launched with. Compile picks build options from the
 * reduction, the target form and the device's local memory, binds the arguments in a fixed order
 * and gives each batch element its own work-group. BeforeEnqueue then fills beta ahead of a
 * launch, because the recursion reads that table as well as writing it.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/ctc_layout.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The gradient of the CTC loss with respect to the log-probabilities, from the per-element
// losses and the alpha table of the forward kernel (reduction none): the beta recursion, then
// per time step and class the alpha * beta mass, scaled by the upstream gradient g_b (divided
// by max(L_b, 1) * N for the mean).
class CTCLossBackwardKernel : public KernelImpl {
 public:
  // Operands come as pairs of option and buffer. The inputs are const references, while beta and
  // grad are not, since the device writes both. Everything is copied into members, because Compile
  // and BeforeEnqueue run after the constructor has returned.
  CTCLossBackwardKernel(const CTCLossBackwardOption& option, const TensorOption& grad_out_option,
                        const Buffer& grad_out, const TensorOption& input_option,
                        const Buffer& input, const TensorOption& target_option,
                        const Buffer& target, const TensorOption& input_lengths_option,
                        const Buffer& input_lengths, const TensorOption& target_lengths_option,
                        const Buffer& target_lengths, const TensorOption& nll_option,
                        const Buffer& nll, const TensorOption& alpha_option, const Buffer& alpha,
                        const TensorOption& beta_option, Buffer& beta,
                        const TensorOption& grad_option, Buffer& grad)
      : KernelImpl("CTCLossBackward"),
        option_(option),
        grad_out_option_(grad_out_option),
        input_option_(input_option),
        target_option_(target_option),
        input_lengths_option_(input_lengths_option),
        target_lengths_option_(target_lengths_option),
        nll_option_(nll_option),
        alpha_option_(alpha_option),
        beta_option_(beta_option),
        grad_option_(grad_option),
        grad_out_(grad_out),
        input_(input),
        target_(target),
        input_lengths_(input_lengths),
        target_lengths_(target_lengths),
        nll_(nll),
        alpha_(alpha),
        beta_(beta),
        grad_(grad) {}
  ~CTCLossBackwardKernel() override = default;

  // The reduction, then every extent the device addresses by (lengths and labels in device
  // memory are checked by the program itself).
  bool Verify() const override {
    GetOpCode();
    const CtcLayout layout = Layout();
    // Both operands hold one value per batch element, so their counts are compared with N and not
    // with the shape of the log-probabilities.
    CheckCount(name(), {"grad_out", grad_out_option_, grad_out_}, layout.n);
    CheckCount(name(), {"neg_log_likelihood", nll_option_, nll_}, layout.n);
    if (!TypeTraitsHelper::IsFloattingPoint(nll_option_.data_type_)) {
      throw std::runtime_error(MakeMessage(
          name(), " neg_log_likelihood must have a floating type, got ", nll_option_.data_type_));
    }
    // Beta has to mirror alpha in extents, and grad has to mirror the input. Both must be kFloat,
    // because Compile binds them as kFloat without looking at their own type; another element size
    // would shift every address.
    CheckCtcOperand(name(), "log_beta", beta_option_, beta_, alpha_option_.shape_.dims(),
                    DataType::kFloat);
    CheckCtcOperand(name(), "grad", grad_option_, grad_, input_option_.shape_.dims(),
                    DataType::kFloat);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::string op = GetOpCode();
    const CtcLayout layout = Layout();
    // These checks come before the build, so an unsupported type ends in a readable error. Beta
    // and grad are left out because Verify accepts only kFloat for them.
    CheckDeviceDataType(*session, input_option_.data_type_, "CTCLossBackward/log_probs");
    CheckDeviceDataType(*session, grad_out_option_.data_type_, "CTCLossBackward/grad_out");
    CheckDeviceDataType(*session, nll_option_.data_type_, "CTCLossBackward/neg_log_likelihood");
    // One float per time step and per column of layout.width: 50 steps with a width of 21 need 4 *
    // 50 * 21 = 4200 bytes. The table goes to local memory only if the whole of it fits.
    const uint64_t bytes = sizeof(float) * static_cast<uint64_t>(layout.t * layout.width);
    const bool use_local = bytes <= session->local_mem_size_;
    BuildOption options(
        {"-DBLOCK_X_SIZE=64", "-DDTYPE_GRAD_OUT=" + GetDataTypeCode(grad_out_option_.data_type_),
         "-DDTYPE_IN=" + GetDataTypeCode(input_option_.data_type_),
         "-DDTYPE_TARGET=" + GetDataTypeCode(target_option_.data_type_),
         "-DDTYPE_IN_LENGTH=" + GetDataTypeCode(input_lengths_option_.data_type_),
         "-DDTYPE_TARGET_LENGTH=" + GetDataTypeCode(target_lengths_option_.data_type_),
         "-DDTYPE_NEG_LOG_LIKELIHOOD=" + GetDataTypeCode(nll_option_.data_type_),
         "-DDTYPE_OUT=" + GetDataTypeCode(grad_option_.data_type_)});
    // Only the mean has a define of its own, so the other reductions build the same program and
    // differ just in the grad_out values they are given.
    options.AddOptionIf(option_.zero_infinity_, "-DZERO_INFINITY")
        .AddOptionIf(op == "mean", "-DUSE_REDUCTION_MEAN")
        .AddOptionIf(layout.target_1d, "-DUSE_1D_TARGET")
        .AddOptionIf(use_local, "-DUSE_LOCAL_MEMORY");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "ctc_common.h", "ctclossbackward.cl"}, options,
                      "ctclossbackward");
    // An empty batch still builds the unit but gives it no work items. The return also skips the
    // arguments, which nothing would read.
    if (layout.n == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // The flag that sets USE_LOCAL_MEMORY also decides this argument. The two must stay together,
    // or the argument list would no longer match the program's parameters. It is bound ahead of
    // all the others.
    if (use_local) unit->SetArgs(LocalMemory{static_cast<size_t>(bytes)});
    // Arguments are matched by position, so this order has to follow the program's signature. Grad
    // is bound with the input's layout, which works because Verify has compared their extents.
    unit->SetArgs(CtcVector(grad_out_option_, grad_out_),
                  ClTensor(layout.input, input_option_.data_type_, input_, {1}, 0, true),
                  ClTensor(layout.target, target_option_.data_type_, target_, {1}, 0, true),
                  CtcVector(input_lengths_option_, input_lengths_),
                  CtcVector(target_lengths_option_, target_lengths_), CtcVector(nll_option_, nll_),
                  ClTensor(alpha_option_.shape_, DataType::kFloat, alpha_, {1}, 0, true),
                  ClTensor(beta_option_.shape_, DataType::kFloat, beta_, {1}, 0, true),
                  ClTensor(layout.input, DataType::kFloat, grad_, {1}, 0, true), option_.blank_,
                  static_cast<int>(layout.t), static_cast<int>(layout.k),
                  static_cast<int>(layout.width), static_cast<int>(layout.n),
                  static_cast<int>(layout.alpha_width));
    // The first dimension is exactly one work-group of 64 items, the same number as BLOCK_X_SIZE,
    // and the second is the batch. With N = 8 that makes 512 items in 8 groups, one per sequence.
    // Changing 64 means changing it here twice and in the build option.
    unit->global_ = KernelUnit::VectorToNDRange({64, static_cast<size_t>(layout.n)});
    unit->local_ = KernelUnit::VectorToNDRange({64, 1});
  }

  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // The fill takes over the caller's wait list and hands back its own events. It belongs to the
    // launch and not to Compile, so a compiled kernel that is run again does not start from the
    // beta values of the run before.
    return FillLogZero(queue, beta_option_, beta_, wait);
  }

  std::string GetOpCode() const {
    // With sum_is_mean false the sum keeps a code apart from the mean, which matters because
    // Compile divides only when the code is "mean".
    return LossReductionCode("CTCLossBackward", option_.reduction_, /*sum_is_mean=*/false);
  }

 private:
  // Computed afresh on each call and not stored, so Verify and Compile cannot drift apart as long
  // as both go through here.
  CtcLayout Layout() const {
    return MakeCtcLayout(name(), option_.blank_, input_option_, input_, target_option_, target_,
                         input_lengths_option_, input_lengths_, target_lengths_option_,
                         target_lengths_, alpha_option_, alpha_);
  }

  CTCLossBackwardOption option_;
  TensorOption grad_out_option_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption input_lengths_option_;
  TensorOption target_lengths_option_;
  TensorOption nll_option_;
  TensorOption alpha_option_;
  TensorOption beta_option_;
  TensorOption grad_option_;
  Buffer grad_out_;
  Buffer input_;
  Buffer target_;
  Buffer input_lengths_;
  Buffer target_lengths_;
  Buffer nll_;
  Buffer alpha_;
  Buffer beta_;
  Buffer grad_;
};

namespace {

// The lambda runs during static initialization, and registering the creator is its purpose; the
// bool merely gives the call a variable to initialize.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "CTCLossBackward",
      WrapKernelCreator<KernelImpl, CTCLossBackwardKernel>(&CTCLossBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
