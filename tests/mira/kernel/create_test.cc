/*
 * Pins what a kernel's Create call asks of its queue: the kernel name, the text of the argument
 * list and the type of the packed arguments. Cases holds a row per overload, with Sig composing
 * the expected text and a few shared dummy operands filling the calls. One test runs the rows
 * against a RecordingQueue and compares what it stored; another runs them on an OpenCL queue,
 * where a name absent from the registry must fail with that name in the message. The remaining
 * tests cover what the text cannot show, such as operand order, a record built from a bare
 * operation code, and a null queue.
 */
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "gtest/gtest.h"
#include "mira/kernel/base/creation.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/kernel/base/indexing.h"
#include "mira/kernel/base/matmul.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/base/reduction.h"
#include "mira/kernel/nn/nn.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/option_builders.h"
#include "mira/kernel/recording_queue.h"
#include "mira/kernel/tensorcore/encoded.h"
#include "mira/kernel/train/activation_backward.h"
#include "mira/kernel/train/loss.h"
#include "mira/kernel/train/normalization_backward.h"
#include "mira/kernel/train/pooling_backward.h"
#include "mira/kernel/train/selection_backward.h"
#include "mira/kernel/transformers/transformer.h"
#include "mira/platform/cl/module.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/tensor.h"
#include "mira/tensor_option.h"

namespace mira {
namespace {

using Q = std::shared_ptr<IQueueImpl>;
using testing::Alphas;
using testing::Groups;
using testing::Select;
using testing::SliceBack;

// Operands of every request. The recording backend reads none of them; the front-end's own
// checks see a 4 x 4 float tensor everywhere, which every option below fits.
const TensorOption t(Shape({4, 4}), DataType::kFloat);
// Not const, because output parameters bind to Buffer&. The same object serves as input and output
// in the rows, so addresses cannot tell operands apart there; the ScatterMean test declares its
// own variables for that reason.
Buffer b;
// Lists pair up by position with bs, so both must keep the same length. Lists that receive results
// are passed as const vectors too, which is why their rows count them as inputs in Sig.
const std::vector<TensorOption> ts{t};
const std::vector<Buffer> bs{Buffer()};
// Fills the Activation overload that takes whole tensors in place of pairs of option and buffer.
const Tensor v{};

// The signature text of an option record (its mangled name, or none), `inputs` input pairs and
// `outputs` output pairs. A list pair reads like a single pair.
std::string Sig(const std::string& record, int inputs, int outputs) {
  // Collected in the order record, inputs, outputs. Sig("N4mira11UnaryOptionE", 1, 1) becomes
  // "const N4mira11UnaryOptionE&, const TensorOption&, const Buffer&, const TensorOption&,
  // Buffer&".
  std::vector<std::string> parts;
  // Overloads without an option pass an empty record; without this check their text would start
  // with "const &". Record names follow the Itanium C++ mangling, where a number gives the length
  // of the identifier after it: 4 for mira, 11 for UnaryOption. Renaming a record therefore
  // changes both the name and its number in the table.
  if (!record.empty()) parts.push_back("const " + record + "&");
  // An input adds two parts, so two inputs give four. The count follows the parameter types, not
  // what the kernel does with the operand: MaxNorm and ForEachUnary have rows with two inputs and
  // no output because their last buffer is passed as const.
  for (int i = 0; i < inputs; ++i)
    parts.insert(parts.end(), {"const TensorOption&", "const Buffer&"});
  // The missing const on Buffer& is the sole difference from an input pair. It is enough to tell
  // (1, 2) from (2, 1), although both give six parts, so swapping the two counts makes a row fail.
  for (int i = 0; i < outputs; ++i) parts.insert(parts.end(), {"const TensorOption&", "Buffer&"});
  std::string text;
  // The text is empty just before the first part, so the separator goes between parts and not in
  // front. The comma and space have to match the recorded text exactly.
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// One row of the table. The call is stored as a function of the queue, so that the same row can
// run against the recorder and against the device.
struct CreateCase {
  // The requested name, which can differ from the class whose Create is called: MatMul with a
  // third input asks for "Gemm", Cast asks for "Copy", and Copy asks for "StridedCopy". The device
  // test also looks it up in the registry and expects it in the error text.
  std::string kernel;
  // The expected argument list, compared as a whole string. The Activation row for tensors writes
  // it out by hand, since Sig can produce pairs only.
  std::string signature;
  // Takes the queue by value as a shared pointer. The tests drop the returned Kernel and look at
  // what reached the queue.
  std::function<Kernel(Q)> create;
  // Where the text cannot tell a list from a single pair or a tensor view: the packed tuple type
  // that the registry compares.
  const std::type_info* tuple = nullptr;
};

// Every Create overload, with the kernel name and the argument list the registry holds for it.
const std::vector<CreateCase>& Cases() {
  // Built on first use, after which both loops share it. The number of operand pairs picks the
  // overload at compile time, so a row with one pair too many may still compile and then fail on
  // the name, as "MatMul" against "Gemm". The option values are chosen to agree with the 4 x 4
  // operands: ARange from 0 to 16 in steps of 1 yields 16 elements, and the strides {4, 1} of
  // StridedCopy are those of a row-major 4 x 4 array. Rows that leave out the last field get a
  // null tuple.
  static const std::vector<CreateCase> cases = {
      {"ActivationV1", Sig("N4mira16ActivationOptionE", 1, 1), [](Q q) { return Activation::Create(q, ActivationOption(ActivationOption::kReLU, 0.0f, 0.0f), t, b, t, b); }},
      {"Activation", "const N4mira16ActivationOptionE&, const Tensor&, const Tensor&", [](Q q) { return Activation::Create(q, ActivationOption(ActivationOption::kReLU, 0.0f, 0.0f), v, v); }, &typeid(std::tuple<const ActivationOption&, const Tensor&, const Tensor&>)},
      {"Binary", Sig("N4mira12BinaryOptionE", 2, 1), [](Q q) { return Binary::Create(q, BinaryOption(BinaryOption::kAdd), t, b, t, b, t, b); }},
      {"Unary", Sig("N4mira11UnaryOptionE", 1, 1), [](Q q) { return Unary::Create(q, UnaryOption(UnaryOption::kAbs), t, b, t, b); }},
      {"Ternary", Sig("N4mira13TernaryOptionE", 3, 1), [](Q q) { return Ternary::Create(q, TernaryOption{}, t, b, t, b, t, b, t, b); }},
      {"ForEachBinary", Sig("N4mira19ForEachBinaryOptionE", 3, 0), [](Q q) { return ForEachBinary::Create(q, ForEachBinaryOption{}, ts, bs, ts, bs, ts, bs); }, &typeid(std::tuple<const ForEachBinaryOption&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const std::vector<TensorOption>&, const std::vector<Buffer>&>)},
      {"ForEachTernary", Sig("N4mira20ForEachTernaryOptionE", 4, 0), [](Q q) { return ForEachTernary::Create(q, Alphas({1.0f}), ts, bs, ts, bs, ts, bs, ts, bs); }, &typeid(std::tuple<const ForEachTernaryOption&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const std::vector<TensorOption>&, const std::vector<Buffer>&>)},
      {"ForEachUnary", Sig("N4mira18ForEachUnaryOptionE", 2, 0), [](Q q) { return ForEachUnary::Create(q, ForEachUnaryOption{}, ts, bs, ts, bs); }, &typeid(std::tuple<const ForEachUnaryOption&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const std::vector<TensorOption>&, const std::vector<Buffer>&>)},
      {"Clamp", Sig("", 3, 1), [](Q q) { return Clamp::Create(q, t, b, t, b, t, b, t, b); }},
      {"Where", Sig("", 3, 1), [](Q q) { return Where::Create(q, t, b, t, b, t, b, t, b); }},
      {"MaskedFill", Sig("N4mira16MaskedFillOptionE", 2, 1), [](Q q) { return MaskedFill::Create(q, MaskedFillOption(0.0f), t, b, t, b, t, b); }},
      {"Threshold", Sig("N4mira15ThresholdOptionE", 1, 1), [](Q q) { return Threshold::Create(q, ThresholdOption{}, t, b, t, b); }},
      {"Logit", Sig("N4mira11LogitOptionE", 1, 1), [](Q q) { return Logit::Create(q, LogitOption{}, t, b, t, b); }},
      {"Digamma", Sig("", 1, 1), [](Q q) { return Digamma::Create(q, t, b, t, b); }},
      {"Gcd", Sig("", 2, 1), [](Q q) { return Gcd::Create(q, t, b, t, b, t, b); }},
      {"MatMul", Sig("N4mira12MatMulOptionE", 2, 1), [](Q q) { return MatMul::Create(q, MatMulOption(false, false, 1.0f, 1.0f), t, b, t, b, t, b); }},
      {"Gemm", Sig("N4mira12MatMulOptionE", 3, 1), [](Q q) { return MatMul::Create(q, MatMulOption(false, false, 1.0f, 1.0f), t, b, t, b, t, b, t, b); }},
      {"BatchNorm", Sig("N4mira15BatchNormOptionE", 5, 1), [](Q q) { return BatchNorm::Create(q, BatchNormOption(1e-5f), t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"BatchNormTrain", Sig("N4mira20BatchNormTrainOptionE", 5, 5), [](Q q) { return BatchNormTrain::Create(q, BatchNormTrainOption(1e-5f, 0.1f), t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"GroupNorm", Sig("N4mira15GroupNormOptionE", 3, 1), [](Q q) { return GroupNorm::Create(q, Groups<GroupNormOption>(2), t, b, t, b, t, b, t, b); }},
      {"GroupNormWithTraining", Sig("N4mira15GroupNormOptionE", 3, 3), [](Q q) { return GroupNorm::Create(q, Groups<GroupNormOption>(2), t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"InstanceNorm", Sig("N4mira18InstanceNormOptionE", 3, 1), [](Q q) { return InstanceNorm::Create(q, InstanceNormOption{}, t, b, t, b, t, b, t, b); }},
      {"LayerNorm", Sig("N4mira15LayerNormOptionE", 3, 1), [](Q q) { return LayerNorm::Create(q, LayerNormOption({-1}, 1e-5f), t, b, t, b, t, b, t, b); }},
      {"LayerNormWithTraining", Sig("N4mira15LayerNormOptionE", 3, 3), [](Q q) { return LayerNorm::Create(q, LayerNormOption({-1}, 1e-5f), t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"RMSNorm", Sig("N4mira13RMSNormOptionE", 2, 1), [](Q q) { return RMSNorm::Create(q, RMSNormOption{}, t, b, t, b, t, b); }},
      {"Renorm", Sig("N4mira12RenormOptionE", 1, 1), [](Q q) { return Renorm::Create(q, RenormOption{}, t, b, t, b); }},
      {"MaxNorm", Sig("N4mira13MaxNormOptionE", 2, 0), [](Q q) { return MaxNorm::Create(q, MaxNormOption{}, t, b, t, b); }},
      {"Softmax", Sig("N4mira13SoftmaxOptionE", 1, 1), [](Q q) { return Softmax::Create(q, SoftmaxOption(-1), t, b, t, b); }},
      {"Reduce", Sig("N4mira12ReduceOptionE", 1, 1), [](Q q) { return Reduce::Create(q, ReduceOption(ReduceOption::kSum, {0}, 0), t, b, t, b); }},
      {"ReduceWithIndices", Sig("N4mira23ReduceWithIndicesOptionE", 1, 2), [](Q q) { return ReduceWithIndices::Create(q, ReduceWithIndicesOption(ReduceWithIndicesOption::kMax, 0), t, b, t, b, t, b); }},
      {"ReduceWithIndicesMedian", Sig("N4mira29ReduceWithIndicesMedianOptionE", 1, 4), [](Q q) { return ReduceWithIndicesMedian::Create(q, ReduceWithIndicesMedianOption{}, t, b, t, b, t, b, t, b, t, b); }},
      {"ArgMax", Sig("N4mira12ArgMaxOptionE", 1, 1), [](Q q) { return ArgMax::Create(q, ArgMaxOption(0), t, b, t, b); }},
      {"ArgMin", Sig("N4mira12ArgMinOptionE", 1, 1), [](Q q) { return ArgMin::Create(q, ArgMinOption(0), t, b, t, b); }},
      {"Cumsum", Sig("N4mira12CumsumOptionE", 1, 1), [](Q q) { return Cumsum::Create(q, CumsumOption(0), t, b, t, b); }},
      {"LinalgVectorNorm", Sig("N4mira22LinalgVectorNormOptionE", 1, 1), [](Q q) { return LinalgVectorNorm::Create(q, LinalgVectorNormOption{}, t, b, t, b); }},
      {"BitonicSort", Sig("N4mira17BitonicSortOptionE", 1, 2), [](Q q) { return BitonicSort::Create(q, BitonicSortOption(0, false), t, b, t, b, t, b); }},
      {"BitonicSortWithIndices", Sig("N4mira17BitonicSortOptionE", 1, 4), [](Q q) { return BitonicSort::Create(q, BitonicSortOption(0, false), t, b, t, b, t, b, t, b, t, b); }},
      {"TopK", Sig("N4mira10TopKOptionE", 1, 2), [](Q q) { return TopK::Create(q, TopKOption(0, 1, true, true), t, b, t, b, t, b); }},
      {"Gather", Sig("N4mira12GatherOptionE", 2, 1), [](Q q) { return Gather::Create(q, GatherOption(0), t, b, t, b, t, b); }},
      {"GatherElement", Sig("N4mira19GatherElementOptionE", 2, 1), [](Q q) { return GatherElement::Create(q, GatherElementOption(0), t, b, t, b, t, b); }},
      {"Index", Sig("N4mira11IndexOptionE", 2, 1), [](Q q) { return Index::Create(q, IndexOption{}, t, b, t, b, t, b); }},
      {"IndexWithIndicesArray", Sig("", 2, 1), [](Q q) { return Index::Create(q, t, b, ts, bs, t, b); }, &typeid(std::tuple<const TensorOption&, const Buffer&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const TensorOption&, Buffer&>)},
      {"IndexPut", Sig("N4mira14IndexPutOptionE", 3, 1), [](Q q) { return IndexPut::Create(q, IndexPutOption{}, t, b, t, b, t, b, t, b); }},
      {"IndexPutWithIndicesArray", Sig("N4mira14IndexPutOptionE", 3, 1), [](Q q) { return IndexPut::Create(q, IndexPutOption{}, t, b, ts, bs, t, b, t, b); }, &typeid(std::tuple<const IndexPutOption&, const TensorOption&, const Buffer&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const TensorOption&, const Buffer&, const TensorOption&, Buffer&>)},
      {"IndexReduce", Sig("N4mira17IndexReduceOptionE", 3, 1), [](Q q) { return IndexReduce::Create(q, IndexReduceOption(0, IndexReduceOption::kSum, true, 1.0f), t, b, t, b, t, b, t, b); }},
      {"Scatter", Sig("N4mira13ScatterOptionE", 3, 1), [](Q q) { return Scatter::Create(q, ScatterOption(0, ScatterOption::kNone, true), t, b, t, b, t, b, t, b); }},
      {"ScatterMean", Sig("N4mira17ScatterMeanOptionE", 4, 1), [](Q q) { return ScatterMean::Create(q, ScatterMeanOption{}, t, b, t, b, t, b, t, b, t, b); }},
      {"ScatterND", Sig("N4mira15ScatterNDOptionE", 3, 1), [](Q q) { return ScatterND::Create(q, ScatterNDOption{}, t, b, t, b, t, b, t, b); }},
      {"EmbeddingBag", Sig("N4mira18EmbeddingBagOptionE", 4, 1), [](Q q) { return EmbeddingBag::Create(q, EmbeddingBagOption{}, t, b, t, b, t, b, t, b, t, b); }},
      {"EmbeddingBagBackward", Sig("N4mira26EmbeddingBagBackwardOptionE", 6, 1), [](Q q) { return EmbeddingBagBackward::Create(q, EmbeddingBagBackwardOption{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"BroadcastTo", Sig("", 1, 1), [](Q q) { return BroadcastTo::Create(q, t, b, t, b); }},
      {"Copy", Sig("", 1, 1), [](Q q) { return Cast::Create(q, t, b, t, b); }},
      {"StridedCopy", Sig("N4mira10CopyOptionE", 1, 1), [](Q q) { return Copy::Create(q, CopyOption({4, 1}, 0, {}, 0), t, b, t, b); }},
      {"Concat", Sig("N4mira12ConcatOptionE", 1, 1), [](Q q) { return Concat::Create(q, ConcatOption(0), ts, bs, t, b); }, &typeid(std::tuple<const ConcatOption&, const std::vector<TensorOption>&, const std::vector<Buffer>&, const TensorOption&, Buffer&>)},
      {"Split", Sig("N4mira11SplitOptionE", 2, 0), [](Q q) { return Split::Create(q, SplitOption{}, t, b, ts, bs); }, &typeid(std::tuple<const SplitOption&, const TensorOption&, const Buffer&, const std::vector<TensorOption>&, const std::vector<Buffer>&>)},
      {"Permute", Sig("N4mira13PermuteOptionE", 1, 1), [](Q q) { return Permute::Create(q, PermuteOption{}, t, b, t, b); }},
      {"Flip", Sig("N4mira10FlipOptionE", 1, 1), [](Q q) { return Flip::Create(q, FlipOption{}, t, b, t, b); }},
      {"Roll", Sig("N4mira10RollOptionE", 1, 1), [](Q q) { return Roll::Create(q, RollOption{}, t, b, t, b); }},
      {"Slice", Sig("N4mira11SliceOptionE", 1, 1), [](Q q) { return Slice::Create(q, SliceOption{}, t, b, t, b); }},
      {"SliceScatter", Sig("N4mira11SliceOptionE", 2, 1), [](Q q) { return SliceScatter::Create(q, SliceOption{}, t, b, t, b, t, b); }},
      {"SelectScatter", Sig("N4mira19SelectScatterOptionE", 2, 1), [](Q q) { return SelectScatter::Create(q, SelectScatterOption{}, t, b, t, b, t, b); }},
      {"Repeat", Sig("N4mira12RepeatOptionE", 1, 1), [](Q q) { return Repeat::Create(q, RepeatOption{}, t, b, t, b); }},
      {"Repeat_Interleave", Sig("N4mira12RepeatOptionE", 3, 1), [](Q q) { return Repeat::Create(q, RepeatOption{}, t, b, t, b, t, b, t, b); }},
      {"Tile", Sig("", 1, 1), [](Q q) { return Tile::Create(q, t, b, t, b); }},
      {"DepthToSpace", Sig("N4mira18DepthToSpaceOptionE", 1, 1), [](Q q) { return DepthToSpace::Create(q, DepthToSpaceOption{}, t, b, t, b); }},
      {"SpaceToDepth", Sig("N4mira18SpaceToDepthOptionE", 1, 1), [](Q q) { return SpaceToDepth::Create(q, SpaceToDepthOption{}, t, b, t, b); }},
      {"Shuffle", Sig("", 1, 5), [](Q q) { return Shuffle::Create(q, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"ARange", Sig("N4mira12ARangeOptionE", 0, 1), [](Q q) { return ARange::Create(q, ARangeOption(0.0f, 16.0f, 1.0f), t, b); }},
      {"Linspace", Sig("N4mira14LinspaceOptionE", 0, 1), [](Q q) { return Linspace::Create(q, LinspaceOption{}, t, b); }},
      {"Eye", Sig("N4mira9EyeOptionE", 0, 1), [](Q q) { return Eye::Create(q, EyeOption(4, std::nullopt), t, b); }},
      {"RandUniform", Sig("N4mira10RandOptionE", 0, 1), [](Q q) { return Rand::Create(q, RandOption(0.0f, 1.0f), t, b); }},
      {"RandIntUniform", Sig("N4mira13RandIntOptionE", 0, 1), [](Q q) { return RandInt::Create(q, RandIntOption{}, t, b); }},
      {"RandNormal", Sig("N4mira11RandNOptionE", 0, 1), [](Q q) { return RandN::Create(q, RandNOption(0.0f, 1.0f), t, b); }},
      {"LogNormal", Sig("N4mira15LogNormalOptionE", 0, 1), [](Q q) { return LogNormal::Create(q, LogNormalOption{}, t, b); }},
      {"Exponential", Sig("N4mira17ExponentialOptionE", 0, 1), [](Q q) { return Exponential::Create(q, ExponentialOption(1.0f), t, b); }},
      {"Bernoulli", Sig("N4mira15BernoulliOptionE", 1, 1), [](Q q) { return Bernoulli::Create(q, BernoulliOption{}, t, b, t, b); }},
      {"RandPerm", Sig("", 0, 4), [](Q q) { return RandPerm::Create(q, t, b, t, b, t, b, t, b); }},
      {"AdaptiveAvgPool2D", Sig("", 1, 1), [](Q q) { return AdaptiveAvgPool2D::Create(q, t, b, t, b); }},
      {"AdaptiveAvgPool3D", Sig("", 1, 1), [](Q q) { return AdaptiveAvgPool3D::Create(q, t, b, t, b); }},
      {"AdaptiveMaxPool2D", Sig("", 1, 1), [](Q q) { return AdaptiveMaxPool2D::Create(q, t, b, t, b); }},
      {"AdaptiveMaxPool2DWithIndices", Sig("", 1, 2), [](Q q) { return AdaptiveMaxPool2D::Create(q, t, b, t, b, t, b); }},
      {"AvgPool2D", Sig("N4mira15AvgPool2DOptionE", 1, 1), [](Q q) { return AvgPool2D::Create(q, AvgPool2DOption{}, t, b, t, b); }},
      {"AvgPool3D", Sig("N4mira15AvgPool3DOptionE", 1, 1), [](Q q) { return AvgPool3D::Create(q, AvgPool3DOption{}, t, b, t, b); }},
      {"MaxPool2D", Sig("N4mira15MaxPool2DOptionE", 1, 1), [](Q q) { return MaxPool2D::Create(q, MaxPool2DOption({2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}), t, b, t, b); }},
      {"MaxPool2DWithIndices", Sig("N4mira15MaxPool2DOptionE", 1, 2), [](Q q) { return MaxPool2D::Create(q, MaxPool2DOption({2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}), t, b, t, b, t, b); }},
      {"MaxPool3D", Sig("N4mira15MaxPool3DOptionE", 1, 1), [](Q q) { return MaxPool3D::Create(q, MaxPool3DOption{}, t, b, t, b); }},
      {"MaxPool3DWithIndices", Sig("N4mira15MaxPool3DOptionE", 1, 2), [](Q q) { return MaxPool3D::Create(q, MaxPool3DOption{}, t, b, t, b, t, b); }},
      {"Col2im", Sig("N4mira12Col2imOptionE", 1, 1), [](Q q) { return Col2im::Create(q, Col2imOption({2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}), t, b, t, b); }},
      {"Im2col", Sig("N4mira12Im2colOptionE", 1, 1), [](Q q) { return Im2col::Create(q, Im2colOption({2, 2}, {1, 1}, {0, 0, 0, 0}, 0.0f, {1, 1}), t, b, t, b); }},
      {"Resize", Sig("N4mira12ResizeOptionE", 1, 1), [](Q q) { return Resize::Create(q, ResizeOption{}, t, b, t, b); }},
      {"DropoutTrain", Sig("N4mira18DropoutTrainOptionE", 1, 2), [](Q q) { return DropoutTrain::Create(q, DropoutTrainOption{}, t, b, t, b, t, b); }},
      {"LogSoftmax", Sig("N4mira16LogSoftmaxOptionE", 1, 1), [](Q q) { return LogSoftmax::Create(q, LogSoftmaxOption(-1), t, b, t, b); }},
      {"Pad", Sig("N4mira9PadOptionE", 1, 1), [](Q q) { return Pad::Create(q, PadOption({1, 1}, PadOption::kConstant, 0.0f), t, b, t, b); }},
      {"ELUBackward", Sig("N4mira17ELUBackwardOptionE", 2, 1), [](Q q) { return ELUBackward::Create(q, ELUBackwardOption{}, t, b, t, b, t, b); }},
      {"GeLUBackward", Sig("", 2, 1), [](Q q) { return GeLUBackward::Create(q, t, b, t, b, t, b); }},
      {"GeLUTanhBackward", Sig("", 2, 1), [](Q q) { return GeLUTanhBackward::Create(q, t, b, t, b, t, b); }},
      {"GLUBackward", Sig("N4mira17GLUBackwardOptionE", 2, 1), [](Q q) { return GLUBackward::Create(q, GLUBackwardOption{}, t, b, t, b, t, b); }},
      {"HardSigmoidBackward", Sig("N4mira25HardSigmoidBackwardOptionE", 2, 1), [](Q q) { return HardSigmoidBackward::Create(q, HardSigmoidBackwardOption{}, t, b, t, b, t, b); }},
      {"HardSwishBackward", Sig("", 2, 1), [](Q q) { return HardSwishBackward::Create(q, t, b, t, b, t, b); }},
      {"HardTanHBackward", Sig("N4mira22HardTanHBackwardOptionE", 2, 1), [](Q q) { return HardTanHBackward::Create(q, HardTanHBackwardOption{}, t, b, t, b, t, b); }},
      {"LeakyReluBackward", Sig("N4mira23LeakyReluBackwardOptionE", 2, 1), [](Q q) { return LeakyReluBackward::Create(q, LeakyReluBackwardOption{}, t, b, t, b, t, b); }},
      {"LogitBackward", Sig("N4mira19LogitBackwardOptionE", 2, 1), [](Q q) { return LogitBackward::Create(q, LogitBackwardOption{}, t, b, t, b, t, b); }},
      {"LogSigmoidBackward", Sig("", 2, 1), [](Q q) { return LogSigmoidBackward::Create(q, t, b, t, b, t, b); }},
      {"MishBackward", Sig("", 2, 1), [](Q q) { return MishBackward::Create(q, t, b, t, b, t, b); }},
      {"ReLUBackward", Sig("", 2, 1), [](Q q) { return ReLUBackward::Create(q, t, b, t, b, t, b); }},
      {"SigmoidBackward", Sig("", 2, 1), [](Q q) { return SigmoidBackward::Create(q, t, b, t, b, t, b); }},
      {"SiluBackward", Sig("", 2, 1), [](Q q) { return SiluBackward::Create(q, t, b, t, b, t, b); }},
      {"SReLUBackward", Sig("", 2, 1), [](Q q) { return SReLUBackward::Create(q, t, b, t, b, t, b); }},
      {"SwishBackward", Sig("N4mira19SwishBackwardOptionE", 2, 1), [](Q q) { return SwishBackward::Create(q, SwishBackwardOption{}, t, b, t, b, t, b); }},
      {"TanHBackward", Sig("", 2, 1), [](Q q) { return TanHBackward::Create(q, t, b, t, b, t, b); }},
      {"ThresholdBackward", Sig("N4mira23ThresholdBackwardOptionE", 2, 1), [](Q q) { return ThresholdBackward::Create(q, ThresholdBackwardOption{}, t, b, t, b, t, b); }},
      {"BatchNormBackward", Sig("N4mira23BatchNormBackwardOptionE", 7, 3), [](Q q) { return BatchNormBackward::Create(q, BatchNormBackwardOption(1e-5f, true), t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"GroupNormBackward", Sig("N4mira23GroupNormBackwardOptionE", 5, 3), [](Q q) { return GroupNormBackward::Create(q, Groups<GroupNormBackwardOption>(2), t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"LayerNormBackward", Sig("N4mira23LayerNormBackwardOptionE", 6, 3), [](Q q) { return LayerNormBackward::Create(q, LayerNormBackwardOption({-1}), t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"LogSoftmaxBackward", Sig("N4mira24LogSoftmaxBackwardOptionE", 2, 1), [](Q q) { return LogSoftmaxBackward::Create(q, LogSoftmaxBackwardOption{}, t, b, t, b, t, b); }},
      {"SoftmaxBackward", Sig("N4mira21SoftmaxBackwardOptionE", 2, 1), [](Q q) { return SoftmaxBackward::Create(q, SoftmaxBackwardOption{}, t, b, t, b, t, b); }},
      {"AdaptiveAvgPool2DBackward", Sig("", 1, 1), [](Q q) { return AdaptiveAvgPool2DBackward::Create(q, t, b, t, b); }},
      {"AdaptiveAvgPool3DBackward", Sig("", 1, 1), [](Q q) { return AdaptiveAvgPool3DBackward::Create(q, t, b, t, b); }},
      {"AvgPool2DBackward", Sig("N4mira23AvgPool2DBackwardOptionE", 1, 1), [](Q q) { return AvgPool2DBackward::Create(q, AvgPool2DBackwardOption{}, t, b, t, b); }},
      {"AvgPool3DBackward", Sig("N4mira23AvgPool3DBackwardOptionE", 1, 1), [](Q q) { return AvgPool3DBackward::Create(q, AvgPool3DBackwardOption{}, t, b, t, b); }},
      {"MaxPool2DWithIndicesBackward", Sig("N4mira34MaxPool2DWithIndicesBackwardOptionE", 2, 1), [](Q q) { return MaxPool2DWithIndicesBackward::Create(q, MaxPool2DWithIndicesBackwardOption{}, t, b, t, b, t, b); }},
      {"MaxPool3DWithIndicesBackward", Sig("N4mira34MaxPool3DWithIndicesBackwardOptionE", 2, 1), [](Q q) { return MaxPool3DWithIndicesBackward::Create(q, MaxPool3DWithIndicesBackwardOption{}, t, b, t, b, t, b); }},
      {"UpsampleNearest2dBackward", Sig("N4mira31UpsampleNearest2dBackwardOptionE", 1, 1), [](Q q) { return UpsampleNearest2dBackward::Create(q, UpsampleNearest2dBackwardOption{}, t, b, t, b); }},
      {"SelectBackward", Sig("N4mira20SelectBackwardOptionE", 1, 1), [](Q q) { return SelectBackward::Create(q, Select({4, 4}, 0, 0), t, b, t, b); }},
      {"SliceBackward", Sig("N4mira19SliceBackwardOptionE", 1, 1), [](Q q) { return SliceBackward::Create(q, SliceBack({4, 4}, 0, 0, 1), t, b, t, b); }},
      {"BCELoss", Sig("N4mira13BCELossOptionE", 3, 1), [](Q q) { return BCELoss::Create(q, BCELossOption{}, t, b, t, b, t, b, t, b); }},
      {"BCELossNoWeight", Sig("N4mira13BCELossOptionE", 2, 1), [](Q q) { return BCELoss::Create(q, BCELossOption{}, t, b, t, b, t, b); }},
      {"BCEWithLogitsLoss", Sig("N4mira23BCEWithLogitsLossOptionE", 2, 1), [](Q q) { return BCEWithLogitsLoss::Create(q, BCEWithLogitsLossOption{}, t, b, t, b, t, b); }},
      {"BCEWithLogitsLossWithWeight", Sig("N4mira23BCEWithLogitsLossOptionE", 3, 1), [](Q q) { return BCEWithLogitsLoss::Create(q, BCEWithLogitsLossOption{}, t, b, t, b, t, b, t, b); }},
      {"BCEWithLogitsLossWithPosWeight", Sig("N4mira23BCEWithLogitsLossOptionE", 4, 1), [](Q q) { return BCEWithLogitsLoss::Create(q, BCEWithLogitsLossOption{}, t, b, t, b, t, b, t, b, t, b); }},
      {"BinaryCrossEntropyBackward", Sig("N4mira32BinaryCrossEntropyBackwardOptionE", 4, 1), [](Q q) { return BinaryCrossEntropyBackward::Create(q, BinaryCrossEntropyBackwardOption{}, t, b, t, b, t, b, t, b, t, b); }},
      {"CrossEntropyLoss", Sig("N4mira22CrossEntropyLossOptionE", 3, 1), [](Q q) { return CrossEntropyLoss::Create(q, CrossEntropyLossOption{}, t, b, t, b, t, b, t, b); }},
      {"CrossEntropyLossNoWeight", Sig("N4mira22CrossEntropyLossOptionE", 2, 1), [](Q q) { return CrossEntropyLoss::Create(q, CrossEntropyLossOption{}, t, b, t, b, t, b); }},
      {"CTCLoss", Sig("N4mira13CTCLossOptionE", 4, 2), [](Q q) { return CTCLoss::Create(q, CTCLossOption{}, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"CTCLossBackward", Sig("N4mira21CTCLossBackwardOptionE", 7, 2), [](Q q) { return CTCLossBackward::Create(q, CTCLossBackwardOption{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"L1Loss", Sig("N4mira12L1LossOptionE", 2, 1), [](Q q) { return L1Loss::Create(q, L1LossOption{}, t, b, t, b, t, b); }},
      {"MseLoss", Sig("N4mira13MseLossOptionE", 2, 1), [](Q q) { return MseLoss::Create(q, MseLossOption{}, t, b, t, b, t, b); }},
      {"MseLossBackward", Sig("N4mira21MseLossBackwardOptionE", 3, 1), [](Q q) { return MseLossBackward::Create(q, MseLossBackwardOption{}, t, b, t, b, t, b, t, b); }},
      {"NllLoss", Sig("N4mira13NllLossOptionE", 3, 2), [](Q q) { return NllLoss::Create(q, NllLossOption{}, t, b, t, b, t, b, t, b, t, b); }},
      {"NllLossNoWeight", Sig("N4mira13NllLossOptionE", 2, 2), [](Q q) { return NllLoss::Create(q, NllLossOption{}, t, b, t, b, t, b, t, b); }},
      {"NllLossBackward", Sig("N4mira21NllLossBackwardOptionE", 5, 1), [](Q q) { return NllLossBackward::Create(q, NllLossBackwardOption{}, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"NllLossBackwardNoWeight", Sig("N4mira21NllLossBackwardOptionE", 4, 1), [](Q q) { return NllLossBackward::Create(q, NllLossBackwardOption{}, t, b, t, b, t, b, t, b, t, b); }},
      {"SoftMarginLoss", Sig("N4mira20SoftMarginLossOptionE", 2, 1), [](Q q) { return SoftMarginLoss::Create(q, SoftMarginLossOption{}, t, b, t, b, t, b); }},
      {"SoftMarginLossBackward", Sig("N4mira28SoftMarginLossBackwardOptionE", 3, 1), [](Q q) { return SoftMarginLossBackward::Create(q, SoftMarginLossBackwardOption{}, t, b, t, b, t, b, t, b); }},
      {"GPTJBlock", Sig("N4mira15GPTJBlockOptionE", 17, 11), [](Q q) { return GPTJ::Create(q, GPTJBlockOption{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"GPTJDecode", Sig("N4mira16GPTJDecodeOptionE", 17, 7), [](Q q) { return GPTJ::Create(q, GPTJDecodeOption{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"ScaledDotProductAttention", Sig("N4mira31ScaledDotProductAttentionOptionE", 4, 3), [](Q q) { return ScaledDotProductAttention::Create(q, ScaledDotProductAttentionOption{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"ScaledDotProductAttentionBackward", Sig("N4mira39ScaledDotProductAttentionBackwardOptionE", 5, 7), [](Q q) { return ScaledDotProductAttentionBackward::Create(q, ScaledDotProductAttentionBackwardOption{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"PagedAttentionV1", Sig("N4mira22PagedAttentionV1OptionE", 5, 2), [](Q q) { return PagedAttentionV1::Create(q, PagedAttentionV1Option{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"PagedAttentionV2", Sig("N4mira22PagedAttentionV2OptionE", 5, 4), [](Q q) { return PagedAttentionV2::Create(q, PagedAttentionV2Option{}, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b, t, b); }},
      {"EncodedConv2D", Sig("N4mira19EncodedConv2DOptionE", 2, 1), [](Q q) { return EncodedConv2D::Create(q, EncodedConv2DOption{}, t, b, t, b, t, b); }},
      {"EncodedConv2DSecondInput", Sig("N4mira19EncodedConv2DOptionE", 3, 1), [](Q q) { return EncodedConv2D::Create(q, EncodedConv2DOption{}, t, b, t, b, t, b, t, b); }},
      {"EncodedMatMul", Sig("N4mira19EncodedMatMulOptionE", 3, 1), [](Q q) { return EncodedMatMul::Create(q, EncodedMatMulOption{}, t, b, t, b, t, b, t, b); }},
  };
  // Handed out by reference, so the callers iterate over the one table and must not change it.
  return cases;
}

TEST(CreateTest, EveryOverloadRequestsItsRegisteredNameWithItsArgumentList) {
  for (const CreateCase& c : Cases()) {
    // All rows pass through the same assertions, so the failing kernel is known from this trace
    // alone.
    SCOPED_TRACE(c.kernel);
    // A new queue for each row keeps its list at one entry; with a shared queue, requests[0] would
    // stay the first row's request.
    auto queue = std::make_shared<testing::RecordingQueue>();
    // The options are temporaries inside the row's function and are gone once it returns, while
    // the packed tuples hold references. After this line the pack may be compared by type, but its
    // option must not be read.
    c.create(queue);
    // ASSERT rather than EXPECT, because the lines below index the first element and an empty list
    // would be read out of bounds. It also fixes that one Create makes one request, with no helper
    // kernels asked for along the way.
    ASSERT_EQ(queue->requests.size(), 1u);
    EXPECT_EQ(queue->requests[0].name, c.kernel);
    EXPECT_EQ(queue->requests[0].signature, c.signature);
    // type() reports the exact tuple stored in the std::any. This separates std::vector<Buffer>
    // from Buffer, which the text renders alike: Index with a list of indices and a plain
    // two-input overload would both read as Sig("", 2, 1).
    if (c.tuple != nullptr) EXPECT_EQ(queue->requests[0].args.type(), *c.tuple);
  }
}

// Create takes the source before the count, but the packed arguments carry the count first. All
// operands have the same types, so neither the signature nor the tuple type changes if the two are
// swapped; the addresses alone reveal it.
TEST(CreateTest, ScatterMeanHandsCountBeforeSource) {
  // Every operand is a separate variable, which gives each its own address to look for in the
  // pack.
  const TensorOption input_option, index_option, src_option, count_option, output_option;
  const Buffer input, index, src, count;
  Buffer output;
  // A named object, unlike the temporaries in the table, so the reference in the pack is still
  // valid when the checks run.
  const ScatterMeanOption option;
  auto queue = std::make_shared<testing::RecordingQueue>();
  ScatterMean::Create(queue, option, input_option, input, index_option, index, src_option, src,
                      count_option, count, output_option, output);

  ASSERT_EQ(queue->requests.size(), 1u);
  using Pack = std::tuple<const ScatterMeanOption&, const TensorOption&, const Buffer&,
                          const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                          const TensorOption&, const Buffer&, const TensorOption&, Buffer&>;
  // The cast throws std::bad_any_cast unless the stored type is exactly Pack, so it checks the
  // argument types as well. The result refers into the queue's request, and the queue has to
  // outlive it.
  const Pack& pack = std::any_cast<const Pack&>(queue->requests[0].args);
  // Slot 0 is the option record. Operand n, counted from zero, has its TensorOption in slot 2n + 1
  // and its Buffer in slot 2n + 2, so the input is in 1 and 2 and the index in 3 and 4.
  EXPECT_EQ(&std::get<1>(pack), &input_option);
  EXPECT_EQ(&std::get<3>(pack), &index_option);
  // The count was the fourth operand of the call but sits third in the pack, in slots 5 and 6.
  // Option and buffer are both checked, since moving one without the other would pair a shape with
  // the wrong storage.
  EXPECT_EQ(&std::get<5>(pack), &count_option);
  EXPECT_EQ(&std::get<6>(pack), &count);
  // The source, third in the call, follows in slots 7 and 8.
  EXPECT_EQ(&std::get<7>(pack), &src_option);
  EXPECT_EQ(&std::get<8>(pack), &src);
  // The output stays last: operand 4 has its buffer in slot 2 * 4 + 2 = 10.
  EXPECT_EQ(&std::get<10>(pack), &output);
}

// The framework extension submits some operators with a lone operation code; the record made
// from it lives only during the request.
TEST(CreateTest, SubmitBuildsTheRecordFromALoneOperationCode) {
  using BinaryPack = std::tuple<const BinaryOption&, const TensorOption&, const Buffer&,
                                const TensorOption&, const Buffer&, const TensorOption&, Buffer&>;
  auto recording = std::make_shared<testing::RecordingQueue>();
  // Filled by the callback below, which captures it by reference, so it has to live as long as
  // requests are submitted.
  std::vector<float> alphas;
  // The callback looks at the arguments while the request is running. Reading the record from
  // requests afterwards would be too late, because the stored tuple refers to a temporary that
  // Submit made.
  recording->inspect = [&alphas](FunctionParameters& params) {
    // The pointer form of any_cast returns null on another type instead of throwing. The Unary
    // request therefore passes through without adding an entry.
    if (const auto* pack = std::any_cast<BinaryPack>(&params.args_)) {
      // Copies the number out, so nothing that refers to the record is kept.
      alphas.push_back(std::get<0>(*pack).alpha_);
    }
  };
  // The test keeps its own pointer to the recorder, through which it reads the requests after the
  // submits.
  Queue queue(recording);
  // Passes just the enumerator where the table rows pass a BinaryOption; the record is built on
  // the way to the request.
  queue.Submit<Binary>(BinaryOption::kMul, t, b, t, b, t, b);
  queue.Submit<Unary>(UnaryOption::kRound, t, b, t, b);

  // Checks two things at once: the record built from kMul alone has alpha 1, and the callback
  // matched the Binary request but not the Unary one. An empty list would mean that Submit packed
  // some other type than a BinaryOption.
  EXPECT_EQ(alphas, std::vector<float>{1.0f});
  // Recording does not depend on the callback, so both submits are listed, in the order they were
  // made.
  ASSERT_EQ(recording->requests.size(), 2u);
  // The Unary request is checked by its text: it must name the UnaryOption record, not the
  // enumeration that the caller passed.
  EXPECT_EQ(recording->requests[1].signature, Sig("N4mira11UnaryOptionE", 1, 1));
}

TEST(CreateTest, AnEmptyQueueHandleIsRefused) {
  // Digamma has no option record, so the null queue is the one thing wrong with this call. The
  // operands are the same that succeed in the table.
  EXPECT_THROW(Digamma::Create(nullptr, t, b, t, b), std::invalid_argument);
}

// On the device, a name that no kernel registers fails in the OpenCL queue with its literal
// name; the paged-attention-v2 name is not registered, the encoded and GPT-J ones are.
TEST(CreateTest, UnregisteredNamesFailOnTheOpenClQueue) {
  // Needs an OpenCL device with index 0 on the machine. The session is declared before the queue
  // and therefore destroyed after it.
  Session session("opencl", 0);
  Queue queue = session.MakeQueue();
  // The table of kernel names that the OpenCL module knows. It decides below which rows are
  // expected to fail.
  const auto& registered = cl::ClModule::singleton().kernels();
  // PagedAttentionV2 is also a row of the table, so this guarantees that the loop below reaches
  // its check at least once. If every name were registered, the loop would skip all rows and pass
  // without testing anything.
  EXPECT_EQ(registered.count("PagedAttentionV2"), 0u);
  // These five have rows too, and being registered they are skipped in the loop, so their presence
  // is checked here by name.
  for (const char* name :
       {"EncodedConv2D", "EncodedConv2DSecondInput", "EncodedMatMul", "GPTJBlock", "GPTJDecode"}) {
    EXPECT_EQ(registered.count(name), 1u) << name;
  }
  for (const CreateCase& c : Cases()) {
    // A registered name would go on to build a real kernel from the dummy operands and would not
    // give the error this test looks for.
    if (registered.count(c.kernel) != 0) continue;
    SCOPED_TRACE(c.kernel);
    try {
      // Create wants the shared implementation pointer, not the Queue wrapper, so the row gets
      // impl(). The request fails inside this call, before any kernel is returned.
      c.create(queue.impl());
      // Reached when Create returns normally. It marks the test as failed without leaving the
      // loop, so the remaining rows are still tried.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // Compares the full message, so the name must arrive unchanged, with no suffix or prefix. An
      // std::invalid_argument from the front-end's own checks is not a runtime_error and would
      // escape this handler, which keeps a refused option from passing as an unregistered kernel.
      EXPECT_EQ(std::string(e.what()), "CL not support kernel: " + c.kernel);
    }
  }
}

}  // namespace
}  // namespace mira
