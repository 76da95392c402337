/*
 * Computes cross entropy in one device pass, or in two when the losses are reduced. Verify checks
 * the operands on the host; Compile folds the score shape into samples, classes and positions,
 * picks a program entry and binds its arguments. Per-position losses go straight to the output,
 * while a sum or mean first lands in a float scratch buffer that a second unit reduces. A request
 * without targets runs no unit, so BeforeEnqueue supplies its reduced value. The kernel is
 * registered under two names, with and without class weights.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Cross entropy of scores [N, M, ...] (or [M]) at class targets [N, ...], per position or reduced
// to a sum or a weighted mean, optionally weighted per class and label-smoothed. Targets outside
// [0, M) count as ignored.
class CrossEntropyLossKernel : public KernelImpl {
 public:
  CrossEntropyLossKernel(const CrossEntropyLossOption& option, const TensorOption& input_option,
                         const Buffer& input, const TensorOption& target_option,
                         const Buffer& target, const TensorOption& weight_option,
                         const Buffer& weight, const TensorOption& output_option, Buffer& output)
      : KernelImpl("CrossEntropyLoss"),
        option_(option),
        input_option_(input_option),
        target_option_(target_option),
        weight_option_(weight_option),
        output_option_(output_option),
        input_(input),
        target_(target),
        weight_(weight),
        output_(output),
        with_weight_(1) {}

  // The weight slot holds the target's copies and only names a type.
  CrossEntropyLossKernel(const CrossEntropyLossOption& option, const TensorOption& input_option,
                         const Buffer& input, const TensorOption& target_option,
                         const Buffer& target, const TensorOption& output_option, Buffer& output)
      : CrossEntropyLossKernel(option, input_option, input, target_option, target, target_option,
                               target, output_option, output) {
    // A delegating constructor cannot initialize members itself, so the 1 set by the longer
    // constructor is cleared in the body. From here on the weight members are neither checked by
    // Verify nor bound as an argument.
    with_weight_ = 0;
  }

  bool Verify() const override {
    if (input_option_.shape_.ndim() < 1) {
      throw std::runtime_error(MakeMessage(name(), " input needs at least 1 dimension!"));
    }
    CheckFlatMemory(name(), {"input", input_option_, input_});
    // One target per sample and position: scores [2, 5, 3, 4] need 2 * 12 = 24 targets, scores [5]
    // need one.
    const int64_t count = Samples() * Positions();
    CheckCount(name(), {"target", target_option_, target_}, count);
    if (with_weight_) {
      // A table longer than the class count is accepted; with a shorter one, a valid class index
      // could run past its end.
      if (weight_option_.shape_.ndim() != 1 || weight_option_.size() < Classes()) {
        throw std::runtime_error(
            MakeMessage(name(), " weight must be 1-D with at least ", Classes(), " elements!"));
      }
      CheckFlatMemory(name(), {"weight", weight_option_, weight_});
    }
    if (Reduced()) {
      CheckReducedOutput(name(), {"output", output_option_, output_});
    } else {
      CheckCount(name(), {"output", output_option_, output_}, count);
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const float s = option_.label_smoothing_;
    const bool smoothing = s > 0;
    const int64_t n = Samples();
    const int64_t m = Classes();
    const int64_t k = Positions();
    // One sample's classes over a work-group where each sample has one position, else one work
    // item per position. Sums and means store the losses for a second, fixed-order pass.
    const bool rows = k == 1;
    // Only the row kernel reads vectors, along the classes.
    const FlatVector vec = GetFlatVector(m);
    BuildOption options;
    options.AddDefinition("IN_DTYPE", GetDataTypeCode(input_option_.data_type_));
    options.AddDefinition("TARGET_DTYPE", GetDataTypeCode(target_option_.data_type_));
    options.AddDefinition("WEIGHT_DTYPE", GetDataTypeCode(weight_option_.data_type_));
    options.AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_));
    // With a reduction the first pass writes into the float scratch buffer, not the output, so its
    // element type is fixed here; OUT_DTYPE still names the type of the final output.
    options.AddDefinition("LOSS_DTYPE",
                          Reduced() ? "float" : GetDataTypeCode(output_option_.data_type_));
    options.AddDefinitionAutoType("BLOCK_SIZE", kLossBlock);
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec.size));
    options.AddOptionIf(with_weight_ != 0, "-DWITH_WEIGHT");
    options.AddOptionIf(smoothing, "-DENABLE_LABEL_SMOOTHING");
    options.AddOptionIf(option_.reduction_ == LossReduction::kMean, "-DIS_MEAN");
    const std::string function = rows ? "cross_entropy_loss_none_x" : "cross_entropy_loss_none";
    const std::vector<std::string> sources = {"common.h", "cross_entropy_loss.cl"};
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), function), sources, options, function);
    // Without targets nothing runs; BeforeEnqueue writes a reduction's value.
    if (n * k == 0) {
      // The unit is created before this exit, so an empty request still has one, but with a zero
      // range, no arguments and no scratch buffer.
      unit->SetGlobal({0}, {});
      return;
    }
    if (Reduced()) {
      losses_ = Scratch(session, static_cast<size_t>(n * k) * sizeof(float));
    }
    // The views fold the trailing dimensions into one: scores [2, 5, 3, 4] become [2, 5, 12] and
    // their targets [2, 12], so the program does not depend on the original rank.
    const ClTensor input(Shape({n, m, k}), input_option_.data_type_, input_, {1}, 0, true);
    const ClTensor target(Shape({n, k}), target_option_.data_type_, target_, {1}, 0, true);
    // The type chosen here has to agree with LOSS_DTYPE above; both switch to float under the same
    // condition.
    const ClTensor output(Shape({n, k}), Reduced() ? DataType::kFloat : output_option_.data_type_,
                          Reduced() ? losses_ : output_, {1}, 0, true);
    // Smoothing spreads s evenly over the classes and leaves the rest on the target. With s = 0.1
    // and 4 classes, smoothing_0 is 0.025 and smoothing_1 is 0.925, and 3 * 0.025 + 0.925 = 1.
    // Without smoothing the pair is 0 and 1.
    const float smoothing_0 = smoothing ? s / static_cast<float>(m) : 0.0f;
    const float smoothing_1 = smoothing ? smoothing_0 + (1.0f - s) : 1.0f;
    const int batch = static_cast<int>(n);
    const int k_dim = static_cast<int>(k);
    const int axis_size = static_cast<int>(m);
    const int ignore = option_.ignore_index_;
    const ClTensor weight(Shape({weight_option_.size()}), weight_option_.data_type_, weight_, {1},
                          0, true);
    // Arguments are positional: the optional weight sits between target and output, and its
    // presence must match the WITH_WEIGHT definition.
    std::vector<ClTensor> views = {input, target};
    if (with_weight_) views.push_back(weight);
    views.push_back(output);
    if (rows) {
      // The last argument counts the whole vectors in a row of classes: at width 4, 10 classes
      // give 2 and leave 2 classes over.
      unit->SetArgs(views, axis_size, smoothing_0, smoothing_1, ignore,
                    static_cast<int>(m / vec.size));
      // The last range counts samples and has local size 1, so no group spans two samples; 3
      // samples give 3 groups of kLossBlock items.
      unit->global_ =
          KernelUnit::VectorToNDRange({1, static_cast<size_t>(kLossBlock), static_cast<size_t>(n)});
      unit->local_ = KernelUnit::VectorToNDRange({1, static_cast<size_t>(kLossBlock), 1});
    } else {
      unit->SetArgs(views, batch, k_dim, axis_size, smoothing_0, smoothing_1, ignore);
      SetPaddedGlobal(*unit, k, n);
    }
    if (!Reduced()) return;

    std::shared_ptr<KernelUnit> total =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "cross_entropy_loss_mean"), sources,
                      options, "cross_entropy_loss_mean");
    // The second pass gets the targets, the weights if present and the ignore index again, but not
    // the scores: their contribution is already in the losses.
    std::vector<ClTensor> reduce_views = {target};
    if (with_weight_) reduce_views.push_back(weight);
    reduce_views.push_back(ClTensor(Shape({1, output_option_.size()}), output_option_.data_type_,
                                    output_, {1}, 0, true));
    total->SetArgs(losses_).SetArgs(reduce_views, batch, k_dim, axis_size, ignore);
    // Global and local size are equal, so the whole reduction runs in a single work-group,
    // whatever the number of targets.
    total->global_ = KernelUnit::VectorToNDRange({kLossBlock});
    total->local_ = KernelUnit::VectorToNDRange({kLossBlock});
  }

  // A reduction over no targets: 0 for the sum, NaN (0/0) for the mean.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // Pairs with the early exit in Compile. A per-position output without targets has no element
    // to write, so `wait` passes through, as it does for a request that has targets.
    if (Samples() * Positions() != 0 || !Reduced()) return wait;
    return FillEmptyReduction(queue, wait, option_.reduction_, output_option_, output_);
  }

 private:
  // The class axis is 1, or 0 for a one-dimensional input (one sample).
  size_t ClassAxis() const { return input_option_.shape_.ndim() == 1 ? 0 : 1; }
  int64_t Samples() const { return ClassAxis() == 0 ? 1 : input_option_.shape_[0]; }
  int64_t Classes() const { return input_option_.shape_[ClassAxis()]; }
  // Product of the extents behind the class axis. For [M] and [N, M] the loop does not run and the
  // result 1 selects the row kernel; a zero extent gives 0 and makes the request empty.
  int64_t Positions() const {
    int64_t k = 1;
    for (size_t i = ClassAxis() + 1; i < input_option_.shape_.ndim(); ++i) {
      k *= input_option_.shape_[i];
    }
    return k;
  }
  // Reductions other than mean and sum keep one loss per position.
  bool Reduced() const {
    return option_.reduction_ == LossReduction::kMean || option_.reduction_ == LossReduction::kSum;
  }

  CrossEntropyLossOption option_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption weight_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer target_;
  Buffer weight_;
  Buffer output_;
  int32_t with_weight_;
  Buffer losses_;  // The first pass's float losses, for a sum or mean.
};

namespace {

// The constant exists for its initializer, which registers both creators during static
// initialization.
const bool kRegistered = [] {
  ClModule& module = ClModule::singleton();
  RegisterKernelCreator(
      module, "CrossEntropyLoss",
      MakeKernelCreator<KernelImpl, CrossEntropyLossKernel, const CrossEntropyLossOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&>());
  // This argument list has no weight pair and so matches the shorter constructor, which clears
  // with_weight_.
  RegisterKernelCreator(
      module, "CrossEntropyLossNoWeight",
      MakeKernelCreator<KernelImpl, CrossEntropyLossKernel, const CrossEntropyLossOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
