/*
 * Builds up to two device programs for the backward pass of layer normalisation: one works row by
 * row and yields the input gradient, the other column by column and yields the weight and bias
 * gradients. Which are built depends on the buffers that are present. Verify and both compile
 * steps take the row length and row count from GetFold, so they agree on the layout. Operand
 * descriptions and buffers lie in parallel arrays indexed by the Operand enum, and small accessors
 * read type, view and presence from them.
 */
#include <stdexcept>
#include <vector>

#include "mira/kernel/train/normalization_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/norm_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradients of layer normalisation: the input gradient (one work-group per row) when its output
// is given, and the weight and bias gradients (column sums over the rows) when both the output
// and the forward weight or bias are given.
class LayerNormBackwardKernel : public KernelImpl {
 public:
  LayerNormBackwardKernel(const LayerNormBackwardOption& option, const TensorOption& grad_option,
                          const Buffer& grad, const TensorOption& input_option, const Buffer& input,
                          const TensorOption& mean_option, const Buffer& mean,
                          const TensorOption& rstd_option, const Buffer& rstd,
                          const TensorOption& weight_option, const Buffer& weight,
                          const TensorOption& bias_option, const Buffer& bias,
                          const TensorOption& grad_input_option, Buffer& grad_input,
                          const TensorOption& grad_weight_option, Buffer& grad_weight,
                          const TensorOption& grad_bias_option, Buffer& grad_bias)
      : KernelImpl("LayerNormBackward"),
        option_(option),
        options_{grad_option, input_option,      mean_option,        rstd_option,     weight_option,
                 bias_option, grad_input_option, grad_weight_option, grad_bias_option},
        buffers_{grad, input, mean, rstd, weight, bias, grad_input, grad_weight, grad_bias} {}

  // The device reads and writes whole rows, one statistic per row and N weights: refuses
  // operands that do not hold them.
  bool Verify() const override {
    const Fold fold = GetFold();
    const int64_t numel = options_[kInput].size();
    // An operand not in use is passed over whole, buffer included; one in use must match the count
    // before its buffer is checked.
    auto expect = [&](int i, int64_t count, bool used) {
      if (!used) return;
      if (options_[i].size() != count) {
        throw std::runtime_error(MakeMessage(name(), " ", kRoles[i], " has ", options_[i].size(),
                                             " elements, expected ", count, "!"));
      }
      CheckNormOperand(name(), kRoles[i], options_[i], buffers_[i]);
    };
    expect(kGrad, numel, true);
    expect(kInput, numel, true);
    expect(kMean, fold.rows, true);
    expect(kRstd, fold.rows, true);
    // The weight counts when it feeds the input gradient or when its own gradient is wanted; a
    // request for the bias gradient alone leaves it unchecked. The forward bias has no check, for
    // only its presence is used.
    expect(kWeight, fold.n, Present(kWeight) && (Present(kGradInput) || WantsWeight()));
    expect(kGradInput, numel, Present(kGradInput));
    expect(kGradWeight, fold.n, WantsWeight());
    expect(kGradBias, fold.n, WantsBias());
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    if (Present(kGradInput)) CompileGradX(session);
    if (WantsWeight() || WantsBias()) CompileGradWeightBias(session);
  }

 private:
  // The constructor's lists and kRoles follow this order, and kOperands must stay last because it
  // sizes the arrays.
  enum Operand {
    kGrad,
    kInput,
    kMean,
    kRstd,
    kWeight,
    kBias,
    kGradInput,
    kGradWeight,
    kGradBias,
    kOperands
  };
  static constexpr const char* kRoles[kOperands] = {
      "grad", "input", "mean", "rstd", "weight", "bias", "grad input", "grad weight", "grad bias"};

  struct Fold {
    int64_t n = 0;
    int64_t rows = 0;
    RowVector row;
  };

  Fold GetFold() const {
    const Shape& shape = options_[kInput].shape_;
    Fold fold;
    fold.n = 1;
    if (option_.axes_.empty()) {
      fold.n = shape[-1];
    } else {
      for (int32_t axis : option_.axes_) fold.n *= shape[axis];
    }
    // Shape {2, 3, 4} with axes {2} gives n = 4 and rows = 24 / 4 = 6. A zero extent among the
    // axes gives n = 0 and, by this guard, rows = 0.
    fold.rows = fold.n == 0 ? 0 : shape.size() / fold.n;
    fold.row = GetRowVector(fold.n);
    return fold;
  }

  bool Present(int i) const { return !buffers_[i].IsEmpty(); }
  // A gradient needs both its output buffer and the forward operand; an output given without that
  // operand is not written by this kernel.
  bool WantsWeight() const { return Present(kGradWeight) && Present(kWeight); }
  bool WantsBias() const { return Present(kGradBias) && Present(kBias); }
  std::string Type(int i) const { return GetDataTypeCode(options_[i].data_type_); }
  ClTensor View(int i, const std::vector<int64_t>& dims, uint32_t vec) const {
    return MakeDenseView(dims, options_[i], buffers_[i], vec);
  }
  std::vector<std::string> Sources() const {
    return {"common.h", "norm_common.h", "layernorm_backward.cl"};
  }
  // Double when the data is double, float otherwise.
  DataType ComputeType() const {
    return NormComputeType({options_[kGrad].data_type_, options_[kInput].data_type_});
  }
  std::string Key() const { return ConcatenateStrings("::", name(), "test"); }

  void CompileGradX(const std::shared_ptr<SessionImpl>& session) {
    const Fold fold = GetFold();
    const uint32_t vec = fold.row.vec.size;
    BuildOption options;
    const uint64_t bytes = AddComputeType(options, ComputeType());
    // Row caches and the two reduction arrays, all of the compute type.
    const uint64_t cache = VectorBytes(vec, fold.row.count, bytes);
    const uint64_t arrays = VectorBytes(vec, 2 * kRowBlock, bytes);
    const int most = Present(kWeight) ? 3 : 2;
    int caches = 0;
    // Tries one cache, then two, then three if there is a weight, and keeps the largest number
    // that fits. Float with vec 4 and row.count 100 gives first figures of 3648, 5248 and 6848; if
    // just the last is too much, caches ends at 2.
    for (int k = 1; k <= most; ++k) {
      if (FitsLocalMemory(*session, bytes / 4 * (512ull * vec + 4ull * k * vec * fold.row.count),
                          k * cache + arrays)) {
        caches = k;
      }
    }
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec))
        .AddDefinition("IN_DTYPE", Type(kInput))
        .AddDefinition("GRAD_DTYPE", Type(kGrad))
        .AddDefinition("MEAN_DTYPE", Type(kMean))
        .AddDefinition("RSTD_DTYPE", Type(kRstd))
        .AddDefinition("DTYPE", Type(kGradInput))
        .AddDefinitionAutoType("BLOCK_SIZE", kRowBlock)
        .AddOption("-DX_BACKWARD");
    if (Present(kWeight)) {
      options.AddOption("-DUSE_WEIGHT").AddDefinition("WEIGHT_DTYPE", Type(kWeight));
    }
    // Caches are handed out in a fixed order, input, then gradient, then weight: caches = 2 sets
    // the first two defines.
    options.AddOptionIf(caches >= 1, "-DUSE_INPUT_SHARE_MEMORY")
        .AddOptionIf(caches >= 2, "-DUSE_GRAD_SHARE_MEMORY")
        .AddOptionIf(caches >= 3, "-DUSE_WEIGHT_SHARE_MEMORY");
    const char* function = "layernorm_backward_grad_x";
    // Zero rows, which n = 0 implies, leave no input gradient to write, and returning here keeps
    // 1.0f / n away from a zero n.
    if (fold.rows == 0) {
      MakeIdleUnit(*this, session, Key(), Sources(), options, function);
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, Key(), Sources(), options, function);
    // The optional weight view sits between rstd and the output and appears only along with
    // USE_WEIGHT.
    std::vector<ClTensor> views = {View(kGrad, {fold.rows, fold.n}, 1),
                                   View(kInput, {fold.rows, fold.n}, 1),
                                   View(kMean, {fold.rows}, 1), View(kRstd, {fold.rows}, 1)};
    if (Present(kWeight)) views.push_back(View(kWeight, {fold.n}, 1));
    views.push_back(View(kGradInput, {fold.rows, fold.n}, 1));
    // One local buffer for each cache define set above, all of one size; zero caches give an empty
    // list.
    const std::vector<LocalMemory> locals(static_cast<size_t>(caches), LocalMemory{cache});
    const float n = static_cast<float>(fold.n);
    BindRowArgs(*unit, locals, views, static_cast<int>(fold.row.count), n, 1.0f / n,
                static_cast<int>(fold.row.vec.leftover));
    SetRowWork(*unit, fold.rows);
  }

  void CompileGradWeightBias(const std::shared_ptr<SessionImpl>& session) {
    const Fold fold = GetFold();
    const uint32_t vec = fold.row.vec.size;
    BuildOption options;
    // The returned size is not needed, as this program is given no local memory.
    AddComputeType(options, ComputeType());
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec))
        .AddDefinition("IN_DTYPE", Type(kInput))
        .AddDefinition("GRAD_DTYPE", Type(kGrad))
        .AddDefinition("MEAN_DTYPE", Type(kMean))
        .AddDefinition("RSTD_DTYPE", Type(kRstd))
        .AddOption("-DWB_BACKWARD");
    // WEIGHT_DTYPE is the type of the weight gradient here, while CompileGradX sets it to that of
    // the forward weight, which this program does not receive.
    if (WantsWeight()) {
      options.AddOption("-DSAVE_WEIGHT").AddDefinition("WEIGHT_DTYPE", Type(kGradWeight));
    }
    if (WantsBias()) options.AddOption("-DSAVE_BIAS").AddDefinition("BIAS_DTYPE", Type(kGradBias));
    const char* function = "layernorm_backward_grad_wb";
    // Tests n and not rows: with n above zero the gradients have elements to store even when no
    // row exists.
    if (fold.n == 0) {
      MakeIdleUnit(*this, session, Key(), Sources(), options, function);
      return;
    }
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, Key(), Sources(), options, function);
    // Without rows the sums are zero: the items still run and store them.
    const int64_t rows = std::max<int64_t>(fold.rows, 1);
    std::vector<ClTensor> views = {View(kGrad, {rows, fold.n}, vec),
                                   View(kInput, {rows, fold.n}, vec), View(kMean, {rows}, 1),
                                   View(kRstd, {rows}, 1)};
    if (WantsWeight()) views.push_back(View(kGradWeight, {fold.n}, vec));
    if (WantsBias()) views.push_back(View(kGradBias, {fold.n}, vec));
    // Rounds up so that the last columns get an item too: n = 10 with vec 4 gives 13 / 4 = 3
    // items, the third for 2 columns.
    const int64_t items = (fold.n + vec - 1) / vec;
    // Passes the real row count, zero included, and not the one raised to 1 for the views.
    BindRowArgs(*unit, {}, views, static_cast<long>(fold.rows),
                static_cast<int>(fold.row.vec.leftover), static_cast<int>(items));
    SetPaddedGlobal(*unit, items);
  }

  LayerNormBackwardOption option_;
  TensorOption options_[kOperands];
  Buffer buffers_[kOperands];
};

namespace {

const bool mira_library_kernel_static_init_layernorm_backward_ = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "LayerNormBackward",
      WrapKernelCreator<KernelImpl, LayerNormBackwardKernel>(&LayerNormBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
