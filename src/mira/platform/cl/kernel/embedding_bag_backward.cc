/*
 * Spreads the gradient of each bag's output row back over the table rows, adding contributions
 * into an output shaped like the table. Compile makes the main unit and, when the gradient is
 * scaled by frequency outside max mode, a counting unit whose scratch buffer the main unit reads.
 * Both buffers accumulate, so BeforeEnqueue clears them ahead of each run. The mode and the rank
 * of the indices decide which companions are needed: max mode works from max_indices, flat indices
 * need offset2bag and bag_size, and matrix indices need neither.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/indexing.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/index_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The gradient of an embedding table from the gradient of its embedding-bag reduction.
class EmbeddingBagBackwardKernel : public KernelImpl {
 public:
  // Companion operands are passed whatever the mode; Verify examines just those that the mode and
  // the rank of the indices call for.
  EmbeddingBagBackwardKernel(const EmbeddingBagBackwardOption& option,
                             const TensorOption& indices_option, const Buffer& indices_buffer,
                             const TensorOption& max_indices_option,
                             const Buffer& max_indices_buffer,
                             const TensorOption& offset2bag_option, const Buffer& offset2bag_buffer,
                             const TensorOption& bag_size_option, const Buffer& bag_size_buffer,
                             const TensorOption& weights_option, const Buffer& weights_buffer,
                             const TensorOption& grad_option, const Buffer& grad_buffer,
                             const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("EmbeddingBagBackward"),
        option_(option),
        indices_(indices_option),
        max_indices_(max_indices_option),
        offset2bag_(offset2bag_option),
        bag_size_(bag_size_option),
        weights_(weights_option),
        grad_(grad_option),
        output_(output_option),
        indices_buffer_(indices_buffer),
        max_indices_buffer_(max_indices_buffer),
        offset2bag_buffer_(offset2bag_buffer),
        bag_size_buffer_(bag_size_buffer),
        weights_buffer_(weights_buffer),
        grad_buffer_(grad_buffer),
        output_buffer_(output_buffer) {}
  ~EmbeddingBagBackwardKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  // The output is a sum of contributions: it starts at zero on every enqueue.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    const int64_t bytes = output_.bytes();
    // An output of no bytes has nothing to clear, so the caller's events are handed back
    // unchanged.
    if (bytes == 0) return wait;
    // A single zero byte serves as the pattern for each output type, since all-zero bits read as 0
    // for integers and IEEE floats alike.
    const uint8_t zero = 0;
    ClEventVector filled = {queue->FillBuffer(output_buffer_, &zero, 1, 0, bytes, wait)};
    // The frequency pass counts afresh on every enqueue.
    if (counts_.empty()) return filled;
    // This fill waits on the one for the output, so its event alone stands for both and is enough
    // to return.
    return {queue->FillBuffer(counts_[0], &zero, 1, 0, counts_[0].size(), filled)};
  }
  std::string GetOpCode() const;

 private:
  // An unknown type or a size of zero bytes means no weights. Compile uses the answer for the
  // defines and again for the argument list, which must agree.
  bool HasWeights() const {
    return weights_.data_type_ != DataType::kUnknown && weights_.bytes() != 0;
  }
  void CheckCompanion(const TensorOption& option, const Buffer& buffer,
                      const std::vector<long>& dims, const std::string& label) const;

  EmbeddingBagBackwardOption option_;
  TensorOption indices_;
  // Used in max mode only, with the gradient's shape: one index per bag and feature.
  TensorOption max_indices_;
  // For flat indices outside max mode: one entry per index position.
  TensorOption offset2bag_;
  // For flat indices outside max mode: one entry per bag.
  TensorOption bag_size_;
  TensorOption weights_;
  TensorOption grad_;
  TensorOption output_;
  Buffer indices_buffer_;
  Buffer max_indices_buffer_;
  Buffer offset2bag_buffer_;
  Buffer bag_size_buffer_;
  Buffer weights_buffer_;
  Buffer grad_buffer_;
  Buffer output_buffer_;
  // With the gradient scaled by frequency: how often each table row occurs among the indices.
  std::vector<Buffer> counts_;
};

std::string EmbeddingBagBackwardKernel::GetOpCode() const {
  // Indexed by mode_, so the order matters: 0 is MEAN, 1 is SUM, 2 is MAX. Compile compares the
  // returned text with "MAX" to choose its path.
  static const char* const kNames[] = {"MEAN", "SUM", "MAX"};
  if (option_.mode_ < 0 || option_.mode_ > 2) {
    throw std::invalid_argument(MakeMessage("Unsupport binary operator type: ", option_.mode_));
  }
  return kNames[option_.mode_];
}

// An index companion (max indices, offset2bag, bag_size): the indices' type and the given shape.
void EmbeddingBagBackwardKernel::CheckCompanion(const TensorOption& option, const Buffer& buffer,
                                                const std::vector<long>& dims,
                                                const std::string& label) const {
  // The program is given one index type, INDICES_TYPE, taken from the indices, so a companion of
  // another type would be misread.
  if (option.data_type_ != indices_.data_type_) {
    throw std::runtime_error(MakeMessage("Invalid ", label, " ",
                                         static_cast<int>(option.data_type_), " vs ",
                                         static_cast<int>(indices_.data_type_)));
  }
  // The shapes must match exactly, rank included: for 3 bags, bag_size has to be [3], and [3, 1]
  // is refused.
  if (option.shape_.dims() != dims) {
    throw std::runtime_error(MakeMessage("Invalid ", label, " shape ", option.shape_.Str()));
  }
  CheckIndexOperand(option, buffer, label);
}

bool EmbeddingBagBackwardKernel::Verify() const {
  const size_t rank = indices_.shape_.ndim();
  if (rank != 1 && rank != 2) {
    throw std::runtime_error("Invalid input shape " + indices_.shape_.Str());
  }
  if (grad_.shape_.ndim() != 2) {
    throw std::runtime_error("Invalid grad shape " + grad_.shape_.Str());
  }
  if (output_.shape_.ndim() != 2 || grad_.shape_[1] != output_.shape_[1]) {
    throw std::runtime_error("Invalid output shape " + output_.shape_.Str());
  }
  // The gradient has one row per bag, which makes it the source of the bag count for the checks
  // below.
  const long bags = grad_.shape_[0];
  // Max mode comes first because it needs neither offset2bag nor bag_size, whatever the rank of
  // the indices.
  if (option_.mode_ == 2) {
    if (max_indices_buffer_.IsEmpty()) throw std::runtime_error("Pls provide max_indices");
    CheckCompanion(max_indices_, max_indices_buffer_, grad_.shape_.dims(), "max_indices");
  } else if (rank == 1) {
    if (offset2bag_buffer_.IsEmpty()) throw std::runtime_error("Pls provide offset2bag");
    if (bag_size_buffer_.IsEmpty()) throw std::runtime_error("Pls provide bag_size");
    CheckCompanion(offset2bag_, offset2bag_buffer_, indices_.shape_.dims(), "offset2bag");
    CheckCompanion(bag_size_, bag_size_buffer_, {bags}, "bag_size");
  } else if (indices_.shape_[0] != bags) {
    throw std::runtime_error("Invalid grad shape " + grad_.shape_.Str());
  }
  if (HasWeights()) {
    if (option_.mode_ != 1) {
      throw std::runtime_error("Only support sum when specify per sample weights");
    }
    // One weight per index: indices of [3, 5] need weights of [3, 5]. Their type may differ from
    // the gradient's, because Compile passes it as a define of its own.
    if (weights_.shape_.dims() != indices_.shape_.dims()) {
      throw std::runtime_error("Invalid per sample weights shape " + weights_.shape_.Str());
    }
    CheckMovementOperand(weights_, weights_buffer_, "per sample weights");
  }
  CheckAccumulatedType(name(), output_.data_type_);
  CheckIndexOperand(indices_, indices_buffer_, "input");
  CheckMovementOperand(grad_, grad_buffer_, "grad");
  CheckMovementOperand(output_, output_buffer_, "output");
  return true;
}

void EmbeddingBagBackwardKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  // Device support is checked here because Verify has no session to ask.
  CheckDeviceDataType(*session, grad_.data_type_, "grad");
  const bool fixed = indices_.shape_.ndim() == 2;
  BuildOption options;
  options.AddDefinition("INDICES_TYPE", GetDataTypeCode(indices_.data_type_));
  options.AddDefinition("GRAD_TYPE", GetDataTypeCode(grad_.data_type_));
  options.AddDefinition("OUT_TYPE", GetDataTypeCode(output_.data_type_));
  options.AddOption("-DMODE_" + op);
  // Defined for matrix indices only; flat indices leave it out and bind offset2bag and bag_size
  // instead.
  if (fixed) options.AddDefinitionAutoType("FIXED_LENGTH", static_cast<long>(indices_.shape_[1]));
  // Must hold under the same condition as by_freq below: the define and the bound counts buffer
  // belong together. Max mode ignores the frequency option.
  options.AddOptionIf(option_.scale_grad_by_freq_ && op != "MAX", "-DSCALE_BY_FREQ");
  if (HasWeights()) {
    CheckDeviceDataType(*session, weights_.data_type_, "per sample weights");
    options.AddDefinition("PER_SAMPLE_WEIGHT_TYPE", GetDataTypeCode(weights_.data_type_));
    options.AddOption("-DPER_SAMPLE_WEIGHT");
  }
  const bool by_freq = option_.scale_grad_by_freq_ && op != "MAX";
  std::shared_ptr<KernelUnit> count_unit;
  // The counting pass is built with the same options as the main one, so both read the indices
  // with the same type.
  if (by_freq) {
    const std::string function = "embedding_bag_backward_pre";
    count_unit = MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                               {"common.h", function + ".cl"}, options, function);
  }
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "embedding_bag_backward"),
                    {"common.h", "atomic_update.h", "embedding_bag_backward.cl"}, options,
                    "embedding_bag_backward");
  const int64_t features = output_.shape_[1];
  const int64_t rows = output_.shape_[0];
  const int64_t bags = grad_.shape_[0];
  const int64_t positions = ElementCount(indices_);
  // Max mode visits each bag, the other modes each index position: indices of [3, 5] give 15
  // items, or 3 in max mode.
  const int64_t items = op == "MAX" ? bags : positions;
  // When there are no features, items or table rows, both units get an empty range and no counts
  // buffer is allocated. The counting unit exists already at this point, so it must be emptied
  // too.
  if (features * items * rows == 0) {
    unit->SetGlobal({0}, {});
    if (count_unit) count_unit->SetGlobal({0}, {});
    return;
  }
  if (by_freq) {
    // Zeroed by BeforeEnqueue.
    counts_ = {Scratch(session, static_cast<size_t>(rows) * sizeof(int32_t))};
    count_unit->SetArgs(indices_buffer_, counts_[0], static_cast<int>(rows),
                        static_cast<int>(positions));
    // One work item per index position, before any padding.
    SetPaddedGlobal(*count_unit, positions);
  }
  // The indices themselves are not bound in max mode; max_indices takes their place, and neither
  // weights nor counts are passed.
  if (op == "MAX") {
    unit->SetArgs(max_indices_buffer_, grad_buffer_, output_buffer_, static_cast<int>(features),
                  static_cast<int>(rows), static_cast<int>(bags), option_.padding_idx_);
  } else {
    // Optional buffers are skipped, not bound empty, so positions shift with the form, the weights
    // and the scaling. Each condition here mirrors a build define set above.
    unit->SetArg(indices_buffer_);
    if (!fixed) unit->SetArgs(offset2bag_buffer_, bag_size_buffer_);
    if (HasWeights()) unit->SetArg(weights_buffer_);
    if (by_freq) unit->SetArg(counts_[0]);
    unit->SetArgs(grad_buffer_, output_buffer_, static_cast<int>(features), static_cast<int>(rows),
                  static_cast<int>(bags), option_.padding_idx_);
  }
  // Features form the first dimension, and bags or index positions the second, as chosen for
  // items.
  SetPaddedGlobal(*unit, features, items, 1);
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "EmbeddingBagBackward",
      WrapKernelCreator<KernelImpl, EmbeddingBagBackwardKernel>(&EmbeddingBagBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
