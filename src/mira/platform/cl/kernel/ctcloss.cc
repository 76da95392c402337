/*
 * Runs the CTC loss as a single device unit and prepares the alpha table it fills. Verify and
 * Compile both derive their extents from the same layout, so what is checked is also what is
 * bound. Compile then chooses the work-group shape by reduction and decides whether the working
 * tables fit into local memory. BeforeEnqueue has to run ahead of the unit, since it resets the
 * alpha table and writes the result of an empty batch.
 */
#include <algorithm>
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
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Connectionist temporal classification loss: the alpha recursion in log space, one loss per
// batch element or their mean or sum, with the alpha table left in the first output for the
// gradient.
class CTCLossKernel : public KernelImpl {
 public:
  CTCLossKernel(const CTCLossOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& target_option, const Buffer& target,
                const TensorOption& input_lengths_option, const Buffer& input_lengths,
                const TensorOption& target_lengths_option, const Buffer& target_lengths,
                const TensorOption& alpha_option, Buffer& alpha, const TensorOption& loss_option,
                Buffer& loss)
      : KernelImpl("CTCLoss"),
        option_(option),
        input_option_(input_option),
        target_option_(target_option),
        input_lengths_option_(input_lengths_option),
        target_lengths_option_(target_lengths_option),
        alpha_option_(alpha_option),
        loss_option_(loss_option),
        input_(input),
        target_(target),
        input_lengths_(input_lengths),
        target_lengths_(target_lengths),
        alpha_(alpha),
        loss_(loss) {}
  ~CTCLossKernel() override = default;

  // The reduction, then every extent the device addresses by (lengths and labels in device
  // memory are checked by the programs themselves).
  bool Verify() const override {
    GetOpCode();
    const CtcLayout layout = Layout();
    // Without a reduction there is one loss per batch element; otherwise the output is held to the
    // shared check for reduced results.
    if (option_.reduction_ == LossReduction::kNone) {
      CheckCount(name(), {"loss", loss_option_, loss_}, layout.n);
    } else {
      CheckReducedOutput(name(), {"loss", loss_option_, loss_});
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::string op = GetOpCode();
    const CtcLayout layout = Layout();
    CheckDeviceDataType(*session, input_option_.data_type_, "CTCLoss/log_probs");
    CheckDeviceDataType(*session, loss_option_.data_type_, "CTCLoss/loss");
    const bool none = op == "none";
    // These block sizes are compiled into the program and must equal the local sizes set at the
    // end of this method: 64 by 1 for none, 8 by 8 for a reduction. The y block is also the limit
    // on tables held at once.
    const int block_x = none ? 64 : 8;
    const int block_y = 8;
    // One table per element (none), or one per row of the group (mean and sum), plus the sums.
    const int64_t slabs = none ? 1 : std::min<int64_t>(layout.n, block_y);
    // For 50 steps, 10 labels (width 21) and 8 tables this is 4 * 50 * 21 * 8 = 33600 bytes; a
    // single table takes 4200.
    const uint64_t bytes = sizeof(float) * static_cast<uint64_t>(layout.t * layout.width * slabs);
    // A reduction adds 8 floats, 32 bytes, to the budget, so the example above needs 33632 bytes
    // of local memory. An exact fit counts as fitting.
    const bool use_local = bytes + (none ? 0 : 8 * sizeof(float)) <= session->local_mem_size_;
    BuildOption options({MakeMessage("-DBLOCK_X_SIZE=", block_x),
                         MakeMessage("-DBLOCK_Y_SIZE=", block_y),
                         "-DDTYPE_IN=" + GetDataTypeCode(input_option_.data_type_),
                         "-DDTYPE_TARGET=" + GetDataTypeCode(target_option_.data_type_),
                         "-DDTYPE_IN_LENGTH=" + GetDataTypeCode(input_lengths_option_.data_type_),
                         "-DDTYPE_TARGET_LENGTH=" +
                             GetDataTypeCode(target_lengths_option_.data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(loss_option_.data_type_)});
    // The mean alone sets USE_REDUCTION_MEAN, so a sum and a mean are built with different
    // options.
    options.AddOptionIf(option_.reduction_ == LossReduction::kMean, "-DUSE_REDUCTION_MEAN")
        .AddOptionIf(layout.target_1d, "-DUSE_1D_TARGET")
        .AddOptionIf(use_local, "-DUSE_LOCAL_MEMORY");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "ctc_common.h", "ctcloss.cl"}, options, "ctcloss_" + op);
    // An empty batch: nothing for none; BeforeEnqueue writes the empty sum or mean.
    if (layout.n == 0) {
      // Leaves before any argument is bound; the zero range means none is needed.
      unit->SetGlobal({0}, {});
      return;
    }
    // The local block is the first argument and exists only with USE_LOCAL_MEMORY, so the
    // definition and this call must follow the same flag; otherwise the later arguments would
    // shift by one. Its size covers the tables, not the 32 bytes added in the test above.
    if (use_local) unit->SetArgs(LocalMemory{static_cast<size_t>(bytes)});
    unit->SetArgs(ClTensor(layout.input, input_option_.data_type_, input_, {1}, 0, true),
                  ClTensor(layout.target, target_option_.data_type_, target_, {1}, 0, true),
                  CtcVector(input_lengths_option_, input_lengths_),
                  CtcVector(target_lengths_option_, target_lengths_),
                  ClTensor(alpha_option_.shape_, DataType::kFloat, alpha_, {1}, 0, true),
                  CtcVector(loss_option_, loss_), option_.blank_, static_cast<int>(layout.n),
                  static_cast<int>(layout.t), static_cast<int>(layout.width),
                  static_cast<int>(layout.k), static_cast<int>(layout.alpha_width));
    // Without a reduction each batch element gets its own group of 64 items, so 5 elements make 5
    // groups. A reduction runs as one group of 64 items for any batch size, which lets its items
    // share the local tables.
    if (none) {
      unit->global_ = KernelUnit::VectorToNDRange({64, static_cast<size_t>(layout.n)});
      unit->local_ = KernelUnit::VectorToNDRange({64, 1});
    } else {
      unit->global_ = KernelUnit::VectorToNDRange({8, 8});
      unit->local_ = KernelUnit::VectorToNDRange({8, 8});
    }
  }

  // The alpha table starts at -inf; an empty batch's sum or mean is written here, as no unit
  // runs.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // The fill is queued on every enqueue, so values from an earlier run do not survive in the
    // table. Its event goes into the returned list, which the unit must wait on to find the table
    // reset.
    const ClEventVector events = FillLogZero(queue, alpha_option_, alpha_, wait);
    // Only a 3-D input can have an empty batch; a 2-D one is a single sequence, and its second
    // extent is the class count. The rank is tested first so that the classes are not mistaken for
    // the batch.
    if (input_option_.shape_.dims().size() == 3 && input_option_.shape_[1] == 0 &&
        option_.reduction_ != LossReduction::kNone) {
      // Chained on the events of the fill. Verify ties the table's first extent to the batch, so
      // here the table has no elements and those events are just `wait`.
      return FillEmptyReduction(queue, events, option_.reduction_, loss_option_, loss_);
    }
    return events;
  }

  std::string GetOpCode() const {
    return LossReductionCode("CTCLoss", option_.reduction_, /*sum_is_mean=*/true);
  }

 private:
  // Recomputed on each call and not cached; it repeats all the layout checks, so Compile throws on
  // a bad request even if Verify was not called before it.
  CtcLayout Layout() const {
    return MakeCtcLayout(name(), option_.blank_, input_option_, input_, target_option_, target_,
                         input_lengths_option_, input_lengths_, target_lengths_option_,
                         target_lengths_, alpha_option_, alpha_);
  }

  CTCLossOption option_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption input_lengths_option_;
  TensorOption target_lengths_option_;
  TensorOption alpha_option_;
  TensorOption loss_option_;
  Buffer input_;
  Buffer target_;
  Buffer input_lengths_;
  Buffer target_lengths_;
  Buffer alpha_;
  Buffer loss_;
};

namespace {

// Registration is a side effect of initializing this constant; the returned true carries no
// information.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "CTCLoss",
                        WrapKernelCreator<KernelImpl, CTCLossKernel>(&CTCLoss::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
