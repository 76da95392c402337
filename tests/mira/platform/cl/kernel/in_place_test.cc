#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/cl_session.h"
#include "mira/kernel/base/creation.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/kernel/base/indexing.h"
#include "mira/kernel/base/matmul.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/base/reduction.h"
#include "mira/kernel/nn/nn.h"
#include "mira/kernel/operand_check.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/activation_backward.h"
#include "mira/kernel/train/loss.h"
#include "mira/kernel/train/normalization_backward.h"
#include "mira/kernel/train/pooling_backward.h"
#include "mira/kernel/train/selection_backward.h"
#include "mira/kernel/transformers/transformer.h"
#include "mira/platform/cl/kernel/kernel_test_util.h"
#include "mira/tensor.h"
#include "mira/tensor_option.h"
#include "mira/util.h"

// Every operator family asked to write each output over each input of the same byte count: as
// the very handle, as a second view of the same bytes, and as a view of a view. A request is
// either taken, and then writes what the same request writes into buffers of its own, or refused
// before anything runs with a message that names the output and the input. The pairs each row
// takes are listed with it; every other pair must be refused.

namespace mira::testing {
namespace {

using Q = std::shared_ptr<IQueueImpl>;
constexpr DataType f32 = DataType::kFloat;
constexpr DataType i64 = DataType::kInt64;

struct Operand {
  std::string name;  // as the front-end names it
  TensorOption option;
  bool written;
  std::vector<double> values;  // an input's values; none: seeded values in [-2, 2)
};

Operand In(std::string name, std::vector<long> dims, DataType type = f32,
           std::vector<double> values = {}) {
  return {std::move(name), TensorOption(Shape(dims), type), false, std::move(values)};
}
Operand Out(std::string name, std::vector<long> dims, DataType type = f32) {
  return {std::move(name), TensorOption(Shape(dims), type), true, {}};
}

// Makes the row's kernel from one buffer per operand, in the order of the row's operands.
using Make = std::function<Kernel(const Q&, const std::vector<Operand>& o, std::vector<Buffer>& b)>;

struct Row {
  const char* op;  // what the refusals open with
  std::vector<Operand> operands;
  Make make;
  std::set<std::pair<std::string, std::string>> taken;  // (output, input) pairs written in place
};

// 0, 1/4, ..., 1 over and over, for 48 elements.
std::vector<double> Probabilities() {
  std::vector<double> v(48);
  for (long i = 0; i < 48; ++i) v[i] = static_cast<double>(i % 5) / 4.0;
  return v;
}

// Index rows of a scatter along axis 0 of [6, 8]: a permutation in every column.
std::vector<double> ColumnPermutations() {
  std::vector<double> v(48);
  for (long i = 0; i < 6; ++i) {
    for (long j = 0; j < 8; ++j) v[i * 8 + j] = static_cast<double>((i + j) % 6);
  }
  return v;
}

// (row, column) of each of the 48 elements of [6, 8], in an order of their own.
std::vector<double> AllCoordinates() {
  std::vector<double> v;
  for (long k = 0; k < 48; ++k) {
    const long e = (k * 7) % 48;
    v.push_back(static_cast<double>(e / 8));
    v.push_back(static_cast<double>(e % 8));
  }
  return v;
}

// The first `count` (row, column) pairs of AllCoordinates.
std::vector<double> FirstCoordinates(long count) {
  std::vector<double> v = AllCoordinates();
  v.resize(2 * count);
  return v;
}

// 0, 1, ..., per - 1 in each of `planes` planes: every element its own window's maximum.
std::vector<double> Positions(long per, long planes) {
  std::vector<double> v;
  for (long k = 0; k < per * planes; ++k) v.push_back(static_cast<double>(k % per));
  return v;
}

// One of the two coordinates of AllCoordinates, as a list of its own.
std::vector<double> CoordinateColumn(int column) {
  const std::vector<double> all = AllCoordinates();
  std::vector<double> v;
  for (size_t k = column; k < all.size(); k += 2) v.push_back(all[k]);
  return v;
}

const std::vector<double> kPositive = {0.5, 1.25, 2.0, 0.75, 1.5, 3.0};
const std::vector<double> kSixRows = {5, 4, 3, 2, 1, 0};
const std::vector<double> kProbabilities = {0.1, 0.3, 0.5, 0.7, 0.9, 0.2};

// The position in its plane of [4, 12] of the larger of each pair of columns, one or the other.
std::vector<double> PairMaxima() {
  std::vector<double> v;
  for (long k = 0; k < 48; ++k) {
    v.push_back(static_cast<double>((k % 24) / 6 * 12 + k % 6 * 2 + k % 2));
  }
  return v;
}

// Products into the rows that the index names, self included.
Kernel IndexReduceProd(const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
  return IndexReduce::Create(q, IndexReduceOption(0, IndexReduceOption::kProd, true, 1.0f),
                             o[0].option, b[0], o[1].option, b[1], o[2].option, b[2], o[3].option,
                             b[3]);
}

// Bags summed with their per-sample weights.
Kernel EmbeddingBagSum(const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
  EmbeddingBagOption option;
  option.mode_ = 1;
  return EmbeddingBag::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option, b[2],
                              o[3].option, b[3], o[4].option, b[4]);
}

// Calls `create` with the first N operands as (option, buffer) pairs, in the row's order.
template <typename F, size_t... I>
Kernel SpreadPairs(const std::vector<Operand>& o, std::vector<Buffer>& b, F create,
                   std::index_sequence<I...>) {
  return std::apply(create, std::tuple_cat(std::tie(o[I].option, b[I])...));
}
template <size_t N, typename F>
Kernel Spread(const std::vector<Operand>& o, std::vector<Buffer>& b, F create) {
  return SpreadPairs(o, b, create, std::make_index_sequence<N>());
}

// K::Create with `lead` (the option, if any) and then the row's first N operands.
template <typename K, size_t N, typename... Lead>
Make Calls(Lead... lead) {
  return [lead...](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
    return Spread<N>(o, b, [&](auto&... a) { return K::Create(q, lead..., a...); });
  };
}

// An option of type T, default-made and then set by `set`.
template <typename T, typename F>
T Set(F set) {
  T option;
  set(option);
  return option;
}

// Attention over a cache of two blocks of four tokens.
Make PagedAttention() {
  return Calls<PagedAttentionV1, 7>(Set<PagedAttentionV1Option>([](auto& option) {
    option.block_size_ = 4;
    option.max_seq_len_ = 16;
    option.scale_ = 0.5f;
    option.stages_ = 1;
  }));
}

// Gradients of three bags of two, summed with their per-sample weights (bags given by
// offset2bag), into a table of `rows` rows of two.
Row EmbeddingBagBackwardRow(long rows, std::vector<double> indices,
                            std::vector<double> max_indices) {
  return {"EmbeddingBagBackward",
          {In("input", {6}, i64, std::move(indices)),
           In("max_indices", {3, 2}, i64, std::move(max_indices)),
           In("offset2bag", {6}, i64, {0, 0, 1, 1, 2, 2}), In("bag_size", {3}, i64, {2, 2, 2}),
           In("per_sample_weights", {6}), In("grad", {3, 2}), Out("output", {rows, 2})},
          Calls<EmbeddingBagBackward, 7>(
              Set<EmbeddingBagBackwardOption>([](auto& option) { option.mode_ = 1; })),
          {}};
}

// A gradient of an operator applied element by element: grad_output and the forward's
// `saved` operand are read where grad_input is written.
Row PointwiseBackward(const char* op, const char* saved, Make make) {
  return {op,
          {In("grad_output", {6, 8}), In(saved, {6, 8}), Out("grad_input", {6, 8})},
          std::move(make),
          {{"grad_input", "grad_output"}, {"grad_input", saved}}};
}

// A loss of each element of the input against the target's.
Row PointwiseLoss(const char* op, Make make) {
  return {op,
          {In("input", {6, 8}), In("target", {6, 8}), Out("output", {6, 8})},
          std::move(make),
          {{"output", "input"}, {"output", "target"}}};
}

// The gradient of such a loss.
Row PointwiseLossBackward(const char* op, Make make) {
  return {op,
          {In("grad_output", {6, 8}), In("input", {6, 8}), In("target", {6, 8}),
           Out("grad_input", {6, 8})},
          std::move(make),
          {{"grad_input", "grad_output"}, {"grad_input", "input"}, {"grad_input", "target"}}};
}

// An operator from an input of [6, 8] floats to an output of its shape; `taken`: the output may
// be written over the input.
Row SameShape(const char* op, bool taken, Make make) {
  Row row{op, {In("input", {6, 8}), Out("output", {6, 8})}, std::move(make), {}};
  if (taken) row.taken = {{"output", "input"}};
  return row;
}

// Windows of 1 x 3 x 3, stride 1, padding 1 in height and width: the output has the input's
// shape.
template <typename T>
T Pool3DWindows() {
  T option;
  option.ksize_ = {1, 3, 3};
  option.stride_ = {1, 1, 1};
  option.padding_ = {0, 0, 1, 1, 1, 1};
  if constexpr (std::is_base_of_v<MaxPool3DFields, T>) option.dilation_ = {1, 1, 1};
  return option;
}

// The gradient of 1 x 1 x `width` windows over two planes of 4 x (6 * width), with the positions
// of the maxima in `indices`.
Row MaxPool3DBackwardRow(long width, std::vector<double> indices) {
  MaxPool3DWithIndicesBackwardOption option;
  option.ksize_ = {1, 1, static_cast<int32_t>(width)};
  option.stride_ = option.ksize_;
  option.dilation_ = {1, 1, 1};
  return {"MaxPool3DWithIndicesBackward",
          {In("grad_output", {1, 2, 1, 4, 6}),
           In("indices", {1, 2, 1, 4, 6}, i64, std::move(indices)),
           Out("grad_input", {1, 2, 1, 4, 6 * width})},
          Calls<MaxPool3DWithIndicesBackward, 3>(option),
          {}};
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"Unary",
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Unary::Create(q, UnaryOption(UnaryOption::kExp), o[0].option, b[0], o[1].option,
                              b[1]);
       },
       {{"output", "input"}}},
      {"Binary",
       {In("input", {6, 8}), In("other", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Binary::Create(q, BinaryOption(BinaryOption::kSub), o[0].option, b[0],
                               o[1].option, b[1], o[2].option, b[2]);
       },
       {{"output", "input"}, {"output", "other"}}},
      {"Clamp",
       {In("input", {6, 8}), In("min", {6, 8}), In("max", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Clamp::Create(q, o[0].option, b[0], o[1].option, b[1], o[2].option, b[2],
                              o[3].option, b[3]);
       },
       {{"output", "input"}, {"output", "min"}, {"output", "max"}}},
      // Entry i of the output over entry i of an input only.
      {"ForEachBinary",
       {In("input[0]", {4, 8}), In("input[1]", {4, 8}), In("other[0]", {4, 8}),
        In("other[1]", {4, 8}), Out("output[0]", {4, 8}), Out("output[1]", {4, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         ForEachBinaryOption option;
         option.type_ = BinaryOption::kSub;
         option.alpha_ = 1.0f;
         return ForEachBinary::Create(q, option, {o[0].option, o[1].option}, {b[0], b[1]},
                                      {o[2].option, o[3].option}, {b[2], b[3]},
                                      {o[4].option, o[5].option}, {b[4], b[5]});
       },
       {{"output[0]", "input[0]"},
        {"output[0]", "other[0]"},
        {"output[1]", "input[1]"},
        {"output[1]", "other[1]"}}},
      {"Ternary",  // addcmul
       {In("input", {6, 8}), In("tensor1", {6, 8}), In("tensor2", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         TernaryOption option;
         option.alpha_ = 0.5f;
         return Ternary::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option, b[2],
                                o[3].option, b[3]);
       },
       {{"output", "input"}, {"output", "tensor1"}, {"output", "tensor2"}}},
      // Bytes, so that the bool condition and mask have the output's bytes.
      {"Where",
       {In("condition", {6, 8}, DataType::kBool), In("input", {6, 8}, DataType::kInt8),
        In("other", {6, 8}, DataType::kInt8), Out("output", {6, 8}, DataType::kInt8)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Where::Create(q, o[0].option, b[0], o[1].option, b[1], o[2].option, b[2],
                              o[3].option, b[3]);
       },
       {{"output", "condition"}, {"output", "input"}, {"output", "other"}}},
      {"MaskedFill",
       {In("input", {6, 8}, DataType::kInt8), In("mask", {6, 8}, DataType::kBool),
        Out("output", {6, 8}, DataType::kInt8)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return MaskedFill::Create(q, MaskedFillOption(1.0f), o[0].option, b[0], o[1].option,
                                   b[1], o[2].option, b[2]);
       },
       {{"output", "input"}, {"output", "mask"}}},
      {"Copy",  // Cast
       {In("input", {6, 8}), Out("output", {6, 8}, DataType::kInt32)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Cast::Create(q, o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      {"Threshold",
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         ThresholdOption option;
         option.threshold_ = 0.25f;
         option.value_ = -3.0f;
         return Threshold::Create(q, option, o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      {"Permute",
       {In("input", {6, 8}), Out("output", {8, 6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         PermuteOption option;
         option.perm_ = {1, 0};
         return Permute::Create(q, option, o[0].option, b[0], o[1].option, b[1]);
       },
       {}},
      // self is copied into the output, then src written over a slice of it.
      {"SliceScatter",
       {In("input", {6, 8}), In("src", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         SliceOption option;
         option.starts_ = {0};
         option.ends_ = {6};
         option.steps_ = {1};
         return SliceScatter::Create(q, option, o[0].option, b[0], o[1].option, b[1],
                                     o[2].option, b[2]);
       },
       {{"output", "input"}}},
      {"SelectScatter",
       {In("input", {1, 48}), In("src", {48}), Out("output", {1, 48})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         SelectScatterOption option;
         option.axis_ = 0;
         option.index_ = 0;
         return SelectScatter::Create(q, option, o[0].option, b[0], o[1].option, b[1],
                                      o[2].option, b[2]);
       },
       {{"output", "input"}}},
      // The sorted keys pass through the output before the input is gathered into it.
      {"Shuffle",
       {In("input", {8}), In("keys", {8}, f32, {3, 1, 4, 0, 5, 9, 2, 6}),
        Out("temp_indices", {8}, i64), Out("temp", {8}), Out("indices", {8}, i64),
        Out("output", {8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Shuffle::Create(q, o[0].option, b[0], o[1].option, b[1], o[2].option, b[2],
                                o[3].option, b[3], o[4].option, b[4], o[5].option, b[5]);
       },
       {}},
      {"Pad",  // one element more before, one fewer after: the shape stays
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Pad::Create(q, PadOption({1, -1}, PadOption::kConstant, 0.5f), o[0].option, b[0],
                            o[1].option, b[1]);
       },
       {}},
      {"Gather",
       {In("input", {6, 8}), In("index", {6}, i64, {5, 4, 3, 2, 1, 0}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Gather::Create(q, GatherOption(0), o[0].option, b[0], o[1].option, b[1],
                               o[2].option, b[2]);
       },
       {}},
      // int64 elements, so that the index has the output's bytes.
      {"Gather",
       {In("input", {6, 1}, i64), In("index", {6}, i64, kSixRows), Out("output", {6, 1}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Gather::Create(q, GatherOption(0), o[0].option, b[0], o[1].option, b[1],
                               o[2].option, b[2]);
       },
       {{"output", "index"}}},
      {"GatherElement",
       {In("input", {6, 8}, i64), In("index", {6, 8}, i64, ColumnPermutations()),
        Out("output", {6, 8}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return GatherElement::Create(q, GatherElementOption(0), o[0].option, b[0], o[1].option,
                                      b[1], o[2].option, b[2]);
       },
       {{"output", "index"}}},
      // Each output row reads a whole row of coordinates: the index table is read across
      // elements.
      {"Index",
       {In("input", {6, 8, 2}, i64), In("index", {48, 2}, i64, AllCoordinates()),
        Out("output", {48, 2}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         IndexOption option;
         option.axes_ = {0, 1};
         return Index::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option, b[2]);
       },
       {}},
      {"IndexWithIndicesArray",
       {In("input", {6, 8}, i64), In("index[0]", {48}, i64, CoordinateColumn(0)),
        In("index[1]", {48}, i64, CoordinateColumn(1)), Out("output", {48}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Index::Create(q, o[0].option, b[0], {o[1].option, o[2].option}, {b[1], b[2]},
                              o[3].option, b[3]);
       },
       {{"output", "index[0]"}, {"output", "index[1]"}}},
      // The first slice fills three places, over the next two slices and their counts: written
      // in place, later slices would read the first one's value and runs.
      {"Repeat_Interleave",
       {In("input", {6}, DataType::kInt32, {10, 11, 12, 13, 14, 15}),
        In("repeats", {6}, DataType::kInt32, {3, 1, 1, 1, 0, 0}),
        In("cumsum", {6}, DataType::kInt32, {3, 4, 5, 6, 6, 6}),
        Out("output", {6}, DataType::kInt32)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         RepeatOption option;
         option.dim_ = 0;
         return Repeat::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option,
                               b[2], o[3].option, b[3]);
       },
       {}},
      {"Scatter",  // int64, so that the index has the output's bytes
       {In("input", {6, 8}, i64), In("index", {6, 8}, i64, ColumnPermutations()),
        In("src", {6, 8}, i64), Out("output", {6, 8}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Scatter::Create(q, ScatterOption(0, ScatterOption::kNone, true), o[0].option,
                                b[0], o[1].option, b[1], o[2].option, b[2], o[3].option, b[3]);
       },
       {{"output", "input"}}},
      {"IndexPutWithIndicesArray",
       {In("input", {6, 8}, i64), In("index[0]", {48}, i64, CoordinateColumn(0)),
        In("index[1]", {48}, i64, CoordinateColumn(1)), In("values", {48}, i64),
        Out("output", {6, 8}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return IndexPut::Create(q, IndexPutOption(), o[0].option, b[0], {o[1].option, o[2].option},
                                 {b[1], b[2]}, o[3].option, b[3], o[4].option, b[4]);
       },
       {{"output", "input"}}},
      {"IndexReduce",  // twelve rows of one element: the index has the output's bytes
       {In("input", {12, 1}), In("index", {6}, i64, {2, 0, 5, 1, 3, 4}), In("source", {6, 1}),
        Out("output", {12, 1})},
       IndexReduceProd,
       {{"output", "input"}}},
      {"ScatterND",
       {In("input", {6, 8, 2}, i64), In("indices", {48, 2}, i64, AllCoordinates()),
        In("updates", {48, 2}, i64), Out("output", {6, 8, 2}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return ScatterND::Create(q, ScatterNDOption(), o[0].option, b[0], o[1].option, b[1],
                                  o[2].option, b[2], o[3].option, b[3]);
       },
       {{"output", "input"}}},
      // Three bags of two: the offsets and weights have the output's bytes.
      {"EmbeddingBag",
       {In("input", {6}, i64, {0, 2, 1, 1, 3, 0}), In("offsets", {3}, i64, {0, 2, 4}),
        In("per_sample_weights", {6}), In("weight", {6, 2}), Out("output", {3, 2})},
       EmbeddingBagSum,
       {}},
      // Six bags of one: the indices, offsets and table have the output's bytes.
      {"EmbeddingBag",
       {In("input", {6}, i64, {0, 2, 1, 1, 3, 0}), In("offsets", {6}, i64, {0, 1, 2, 3, 4, 5}),
        In("per_sample_weights", {6}), In("weight", {6, 2}), Out("output", {6, 2})},
       EmbeddingBagSum,
       {}},
      {"Scatter",
       {In("input", {6, 8}), In("index", {6, 8}, i64, ColumnPermutations()), In("src", {6, 8}),
        Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Scatter::Create(q, ScatterOption(0, ScatterOption::kSum, true), o[0].option, b[0],
                                o[1].option, b[1], o[2].option, b[2], o[3].option, b[3]);
       },
       {{"output", "input"}}},
      {"IndexPut",
       {In("input", {6, 8}), In("index", {48, 2}, i64, AllCoordinates()), In("values", {48}),
        Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         IndexPutOption option;
         option.include_self_ = true;
         return IndexPut::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option,
                                 b[2], o[3].option, b[3]);
       },
       {{"output", "input"}}},
      // count is the kernel's scratch, written as an output.
      {"ScatterMean",
       {In("input", {6, 8}), In("index", {6, 8}, i64, ColumnPermutations()), In("src", {6, 8}),
        Out("count", {6, 8}, DataType::kInt32), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         ScatterMeanOption option;
         option.axis_ = 0;
         option.include_self_ = true;
         return ScatterMean::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option,
                                    b[2], o[3].option, b[3], o[4].option, b[4]);
       },
       {{"output", "input"}}},
      {"IndexReduce",
       {In("input", {6, 8}), In("index", {6}, i64, {2, 0, 5, 1, 3, 4}), In("source", {6, 8}),
        Out("output", {6, 8})},
       IndexReduceProd,
       {{"output", "input"}}},
      // The added term is read element by element; the factors across rows and columns.
      {"Gemm",
       {In("mat1", {6, 6}), In("mat2", {6, 6}), In("bias", {6, 6}), Out("output", {6, 6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return MatMul::Create(q, MatMulOption(false, false, 1.0f, 0.5f), o[0].option, b[0],
                               o[1].option, b[1], o[2].option, b[2], o[3].option, b[3]);
       },
       {{"output", "bias"}}},
      // One row: the per-channel operands have the input's bytes.
      {"BatchNorm",
       {In("input", {1, 6}), In("mean", {6}), In("var", {6}, f32, kPositive), In("weight", {6}),
        In("bias", {6}), Out("output", {1, 6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return BatchNorm::Create(q, BatchNormOption(1e-5), o[0].option, b[0], o[1].option, b[1],
                                  o[2].option, b[2], o[3].option, b[3], o[4].option, b[4],
                                  o[5].option, b[5]);
       },
       {{"output", "input"}}},
      // The running statistics are updated in place; nothing else is written over them.
      {"BatchNormTrain",
       {In("input", {4, 6}), In("mean", {6}), In("var", {6}, f32, kPositive), In("weight", {6}),
        In("bias", {6}), Out("output", {4, 6}), Out("save_mean", {6}), Out("save_rstd", {6}),
        Out("new_mean", {6}), Out("new_var", {6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return BatchNormTrain::Create(q, BatchNormTrainOption(1e-5, 0.25), o[0].option, b[0],
                                       o[1].option, b[1], o[2].option, b[2], o[3].option, b[3],
                                       o[4].option, b[4], o[5].option, b[5], o[6].option, b[6],
                                       o[7].option, b[7], o[8].option, b[8], o[9].option, b[9]);
       },
       {{"output", "input"}, {"new_mean", "mean"}, {"new_var", "var"}}},
      {"LayerNormWithTraining",
       {In("input", {6, 6}), In("weight", {6}), In("bias", {6}), Out("output", {6, 6}),
        Out("mean", {6}), Out("rstd", {6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return LayerNorm::Create(q, LayerNormOption({-1}, 1e-5), o[0].option, b[0], o[1].option,
                                  b[1], o[2].option, b[2], o[3].option, b[3], o[4].option, b[4],
                                  o[5].option, b[5]);
       },
       {{"output", "input"}}},
      {"GroupNormWithTraining",
       {In("input", {2, 6, 2}), In("weight", {6}), In("bias", {6}), Out("output", {2, 6, 2}),
        Out("mean", {6}), Out("rstd", {6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         GroupNormOption option;
         option.num_groups_ = 3;
         option.eps_ = 1e-5f;
         return GroupNorm::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option,
                                  b[2], o[3].option, b[3], o[4].option, b[4], o[5].option, b[5]);
       },
       {{"output", "input"}}},
      {"Renorm",
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         RenormOption option;
         option.p_ = 2.0f;
         option.dim_ = 0;
         option.max_norm_ = 2.5f;
         return Renorm::Create(q, option, o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      {"RMSNorm",
       {In("input", {1, 6}), In("weight", {6}), Out("output", {1, 6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         RMSNormOption option;
         option.eps_ = 1e-5f;
         return RMSNorm::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option,
                                b[2]);
       },
       {{"output", "input"}}},
      // Rows under the limit are not written: in place they keep the input.
      {"MaxNorm",
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         MaxNormOption option;
         option.max_norm_ = 2.5f;
         option.p_ = 2.0f;
         return MaxNorm::Create(q, option, o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      {"Softmax",
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Softmax::Create(q, SoftmaxOption(-1), o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      {"LogSoftmax",
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return LogSoftmax::Create(q, LogSoftmaxOption(-1), o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      {"DropoutTrain",
       {In("input", {6, 8}), Out("output", {6, 8}), Out("mask", {6, 8}, DataType::kBool)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         DropoutTrainOption option;
         option.probability_ = 0.5f;
         return DropoutTrain::Create(q, option, o[0].option, b[0], o[1].option, b[1],
                                     o[2].option, b[2]);
       },
       {{"output", "input"}}},
      {"Cumsum",
       {In("input", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Cumsum::Create(q, CumsumOption(-1), o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      {"BitonicSort",
       {In("input", {6, 8}), Out("temp", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return BitonicSort::Create(q, BitonicSortOption(-1, false), o[0].option, b[0],
                                    o[1].option, b[1], o[2].option, b[2]);
       },
       {}},
      {"TopK",
       {In("input", {6, 8}), Out("values", {6, 8}), Out("indices", {6, 8}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return TopK::Create(q, TopKOption(-1, 8, true, true), o[0].option, b[0], o[1].option,
                             b[1], o[2].option, b[2]);
       },
       {}},
      {"MaxPool2D",  // 3 x 3 windows, stride 1, padding 1: the output has the input's shape
       {In("input", {1, 2, 4, 6}), Out("output", {1, 2, 4, 6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return MaxPool2D::Create(q, MaxPool2DOption({3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}),
                                  o[0].option, b[0], o[1].option, b[1]);
       },
       {}},
      {"ReLUBackward",
       {In("grad_output", {6, 8}), In("input", {6, 8}), Out("grad_input", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return ReLUBackward::Create(q, o[0].option, b[0], o[1].option, b[1], o[2].option, b[2]);
       },
       {{"grad_input", "grad_output"}, {"grad_input", "input"}}},
      // Each half of the input is read for the gradient of the other.
      {"GLUBackward",
       {In("grad_output", {6, 8}), In("input", {6, 16}), Out("grad_input", {6, 16})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         GLUBackwardOption option;
         option.axis_ = -1;
         return GLUBackward::Create(q, option, o[0].option, b[0], o[1].option, b[1], o[2].option,
                                    b[2]);
       },
       {}},
      {"SoftmaxBackward",
       {In("grad_output", {6, 8}), In("output", {6, 8}), Out("grad_input", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         SoftmaxBackwardOption option;
         option.axis_ = -1;
         return SoftmaxBackward::Create(q, option, o[0].option, b[0], o[1].option, b[1],
                                        o[2].option, b[2]);
       },
       {{"grad_input", "grad_output"}, {"grad_input", "output"}}},
      {"LogSoftmaxBackward",
       {In("grad_output", {6, 8}), In("output", {6, 8}), Out("grad_input", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         LogSoftmaxBackwardOption option;
         option.axis_ = -1;
         return LogSoftmaxBackward::Create(q, option, o[0].option, b[0], o[1].option, b[1],
                                           o[2].option, b[2]);
       },
       {{"grad_input", "grad_output"}, {"grad_input", "output"}}},
      // One row of six channels: every per-channel operand has the input's bytes.
      {"BatchNormBackward",
       {In("grad_output", {1, 6}), In("input", {1, 6}), In("weight", {6}),
        In("running_mean", {6}), In("running_var", {6}, f32, kPositive), In("save_mean", {6}),
        In("save_invstd", {6}, f32, kPositive), Out("grad_input", {1, 6}),
        Out("grad_weight", {6}), Out("grad_bias", {6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return BatchNormBackward::Create(q, BatchNormBackwardOption(1e-5, false), o[0].option,
                                          b[0], o[1].option, b[1], o[2].option, b[2], o[3].option,
                                          b[3], o[4].option, b[4], o[5].option, b[5], o[6].option,
                                          b[6], o[7].option, b[7], o[8].option, b[8], o[9].option,
                                          b[9]);
       },
       {}},
      // grad_weight and grad_bias sum grad_output and the input over the rows.
      {"LayerNormBackward",
       {In("grad_output", {6, 6}), In("input", {6, 6}), In("mean", {6}),
        In("rstd", {6}, f32, kPositive), In("weight", {6}), In("bias", {6}),
        Out("grad_input", {6, 6}), Out("grad_weight", {6}), Out("grad_bias", {6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return LayerNormBackward::Create(q, LayerNormBackwardOption({-1}), o[0].option, b[0],
                                          o[1].option, b[1], o[2].option, b[2], o[3].option, b[3],
                                          o[4].option, b[4], o[5].option, b[5], o[6].option, b[6],
                                          o[7].option, b[7], o[8].option, b[8]);
       },
       {}},
      // Per-element losses of six rows: the class weights have the output's bytes and are read
      // at each row's class.
      {"NllLoss",
       {In("input", {6, 6}), In("target", {6}, i64, kSixRows), In("weight", {6}, f32, kPositive),
        Out("output", {6}), Out("total_weight", {1})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return NllLoss::Create(q, NllLossOption(), o[0].option, b[0], o[1].option, b[1],
                                o[2].option, b[2], o[3].option, b[3], o[4].option, b[4]);
       },
       {}},
      {"CrossEntropyLoss",
       {In("input", {6, 6}), In("target", {6}, i64, kSixRows), In("weight", {6}, f32, kPositive),
        Out("output", {6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return CrossEntropyLoss::Create(q, CrossEntropyLossOption(), o[0].option, b[0],
                                         o[1].option, b[1], o[2].option, b[2], o[3].option, b[3]);
       },
       {}},
      {"BCELoss",  // every operand read element by element
       {In("input", {6}, f32, kProbabilities), In("target", {6}, f32, kProbabilities),
        In("weight", {6}, f32, kPositive), Out("output", {6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return BCELoss::Create(q, BCELossOption(), o[0].option, b[0], o[1].option, b[1],
                                o[2].option, b[2], o[3].option, b[3]);
       },
       {{"output", "input"}, {"output", "target"}, {"output", "weight"}}},
      // Windows of 1 x 2: the int64 indices have the float gradient's bytes.
      {"MaxPool2DWithIndicesBackward",
       {In("grad_output", {1, 2, 4, 6}), In("indices", {1, 2, 4, 6}, i64, PairMaxima()),
        Out("grad_input", {1, 2, 4, 12})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         MaxPool2DWithIndicesBackwardOption option;
         option.ksize_ = {1, 2};
         option.stride_ = {1, 2};
         option.dilation_ = {1, 1};
         return MaxPool2DWithIndicesBackward::Create(q, option, o[0].option, b[0], o[1].option,
                                                     b[1], o[2].option, b[2]);
       },
       {}},
      {"MseLoss",
       {In("input", {6, 8}), In("target", {6, 8}), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return MseLoss::Create(q, MseLossOption(), o[0].option, b[0], o[1].option, b[1],
                                o[2].option, b[2]);
       },
       {{"output", "input"}, {"output", "target"}}},
      {"AvgPool2DBackward",
       {In("grad_output", {1, 2, 4, 6}), Out("grad_input", {1, 2, 4, 6})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         AvgPool2DBackwardOption option;
         option.ksize_ = {3, 3};
         option.stride_ = {1, 1};
         option.padding_ = {1, 1, 1, 1};
         return AvgPool2DBackward::Create(q, option, o[0].option, b[0], o[1].option, b[1]);
       },
       {}},
      // The whole of grad_input is the slice: zeros are written over it before the copy.
      {"SliceBackward",
       {In("grad_output", {6, 8}), Out("grad_input", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         SliceBackwardOption option;
         option.input_sizes_ = {6, 8};
         option.dim_ = 0;
         option.start_ = 0;
         option.end_ = 6;
         option.step_ = 1;
         return SliceBackward::Create(q, option, o[0].option, b[0], o[1].option, b[1]);
       },
       {}},
      {"Bernoulli",
       {In("input", {6, 8}, f32, Probabilities()), Out("output", {6, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Bernoulli::Create(q, BernoulliOption(), o[0].option, b[0], o[1].option, b[1]);
       },
       {{"output", "input"}}},
      // Sums down the two rows of int32 into int64: each output element covers two input
      // elements, one of them still to be read.
      {"Reduce",
       {In("input", {2, 6}, DataType::kInt32), Out("output", {6}, i64)},
       Calls<Reduce, 2>(ReduceOption(ReduceOption::kSum, {0}, 0.0)),
       {}},
      // Pairs of floats along the middle axis: the int64 indices have the input's bytes.
      {"ReduceWithIndices",
       {In("input", {6, 2, 4}), Out("values", {6, 4}), Out("indices", {6, 4}, i64)},
       Calls<ReduceWithIndices, 3>(ReduceWithIndicesOption(ReduceWithIndicesOption::kMax, 1)),
       {}},
      {"ReduceWithIndicesMedian",
       {In("input", {6, 2}), Out("temp", {6, 2}), Out("temp_indices", {6, 2}, i64),
        Out("values", {6}), Out("indices", {6}, i64)},
       Calls<ReduceWithIndicesMedian, 5>(
           Set<ReduceWithIndicesMedianOption>([](auto& option) { option.dim_ = 1; })),
       {}},
      {"ArgMax",
       {In("input", {6, 2, 4}), Out("indices", {6, 4}, i64)},
       Calls<ArgMax, 2>(ArgMaxOption(1)),
       {}},
      {"ArgMin",
       {In("input", {6, 2, 4}), Out("indices", {6, 4}, i64)},
       Calls<ArgMin, 2>(ArgMinOption(1)),
       {}},
      // Half pairs into float norms: each output element covers both halves of its pair.
      {"LinalgVectorNorm",
       {In("input", {6, 2}, DataType::kHalf), Out("output", {6})},
       Calls<LinalgVectorNorm, 2>(Set<LinalgVectorNormOption>([](auto& option) {
         option.ord_ = 2.0f;
         option.axes_ = {1};
       })),
       {}},
      {"BitonicSortWithIndices",
       {In("input", {6, 8}), Out("temp", {6, 8}), Out("temp_indices", {6, 8}, i64),
        Out("values", {6, 8}), Out("indices", {6, 8}, i64)},
       Calls<BitonicSort, 5>(BitonicSortOption(-1, true)),
       {}},
      // int64 pieces converted into an int32 whole of their bytes.
      {"Concat",
       {In("input[0]", {3, 8}, i64), In("input[1]", {3, 8}, i64),
        Out("output", {6, 8}, DataType::kInt32)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Concat::Create(q, ConcatOption(0), {o[0].option, o[1].option}, {b[0], b[1]},
                               o[2].option, b[2]);
       },
       {}},
      {"Split",
       {In("input", {6, 8}, DataType::kInt32), Out("output[0]", {3, 8}, i64),
        Out("output[1]", {3, 8}, i64)},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         return Split::Create(q, SplitOption(), o[0].option, b[0], {o[1].option, o[2].option},
                              {b[1], b[2]});
       },
       {}},
      SameShape("Flip", false,
                Calls<Flip, 2>(Set<FlipOption>([](auto& option) { option.dims_ = {0, 1}; }))),
      SameShape("Roll", false,
                Calls<Roll, 2>(Set<RollOption>([](auto& option) {
                  option.shifts_ = {3};
                  option.axes_ = {1};
                }))),
      // Once over: every element lands where it is read.
      SameShape("Tile", true, Calls<Tile, 2>()),
      SameShape("Repeat", true,
                Calls<Repeat, 2>(Set<RepeatOption>([](auto& option) { option.dim_ = 0; }))),
      {"MatMul",
       {In("mat1", {6, 6}), In("mat2", {6, 6}), Out("output", {6, 6})},
       Calls<MatMul, 3>(MatMulOption(false, false, 1.0f, 0.0f)),
       {}},
      // Four rows of four against four: every operand but the scratch scalar has 64 bytes.
      {"ScaledDotProductAttention",
       {In("q", {1, 4, 4}), In("k", {1, 4, 4}), In("v", {1, 4, 4}), In("mask", {4, 4}),
        Out("trans_k", {1, 4, 4}), Out("temp_out", {1}), Out("output", {1, 4, 4})},
       Calls<ScaledDotProductAttention, 7>(
           Set<ScaledDotProductAttentionOption>([](auto& option) { option.stages_ = 3; })),
       {}},
      {"ScaledDotProductAttentionBackward",
       {In("grad_out", {1, 4, 1, 4}), In("q", {1, 4, 1, 4}), In("k", {1, 4, 1, 4}),
        In("v", {1, 4, 1, 4}), In("mask", {4, 4}), Out("trans_k", {1, 4, 4}),
        Out("trans_v", {1, 4, 1, 4}), Out("temp_s", {1, 1, 4, 4}), Out("temp_dp", {1, 1, 4, 4}),
        Out("grad_q", {1, 4, 1, 4}), Out("grad_k", {1, 4, 1, 4}), Out("grad_v", {1, 4, 1, 4})},
       Calls<ScaledDotProductAttentionBackward, 12>(
           Set<ScaledDotProductAttentionBackwardOption>([](auto& option) { option.stages_ = 3; })),
       {}},
      // Eight sequences of up to eight tokens in blocks of four: the query, both caches and the
      // block tables have the output's bytes.
      {"PagedAttentionV1",
       {In("q", {8, 1, 4}), In("k_cache", {2, 1, 4, 4}), In("v_cache", {2, 1, 4, 4}),
        In("block_tables", {8, 4}, DataType::kInt32,
           {0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0,
            1, 1, 1, 1}),
        In("seq_lens", {8}, DataType::kInt32, {8, 5, 1, 7, 3, 8, 2, 4}), Out("temp_out", {1}),
        Out("output", {8, 1, 4})},
       PagedAttention(),
       {}},
      // One sequence: its length has the scratch scalar's bytes.
      {"PagedAttentionV1",
       {In("q", {1, 1, 4}), In("k_cache", {2, 1, 4, 4}), In("v_cache", {2, 1, 4, 4}),
        In("block_tables", {1, 4}, DataType::kInt32, {1, 0, 1, 0}),
        In("seq_lens", {1}, DataType::kInt32, {6}), Out("temp_out", {1}), Out("output", {1, 1, 4})},
       PagedAttention(),
       {}},
      // Classes as many as the path's width: the log-probabilities have log_alpha's bytes, the
      // lengths the losses'.
      {"CTCLoss",
       {In("input", {4, 2, 9}), In("target", {2, 4}, DataType::kInt32, {1, 2, 3, 4, 2, 2, 5, 6}),
        In("input_lengths", {2}, DataType::kInt32, {4, 4}),
        In("target_lengths", {2}, DataType::kInt32, {4, 2}), Out("log_alpha", {2, 4, 9}),
        Out("loss", {2})},
       Calls<CTCLoss, 6>(CTCLossOption()),
       {}},
      // Targets concatenated, one label each: they have the losses' bytes.
      {"CTCLoss",
       {In("input", {4, 2, 3}), In("target", {2}, DataType::kInt32, {1, 2}),
        In("input_lengths", {2}, DataType::kInt32, {4, 3}),
        In("target_lengths", {2}, DataType::kInt32, {1, 1}), Out("log_alpha", {2, 4, 5}),
        Out("loss", {2})},
       Calls<CTCLoss, 6>(CTCLossOption()),
       {}},
      {"CTCLossBackward",
       {In("grad_output", {2}), In("input", {4, 2, 9}),
        In("target", {2, 4}, DataType::kInt32, {1, 2, 3, 4, 2, 2, 5, 6}),
        In("input_lengths", {2}, DataType::kInt32, {4, 4}),
        In("target_lengths", {2}, DataType::kInt32, {4, 2}), In("loss", {2}),
        In("log_alpha", {2, 4, 9}), Out("log_beta", {2, 4, 9}), Out("grad_input", {4, 2, 9})},
       Calls<CTCLossBackward, 9>(CTCLossBackwardOption()),
       {}},
      // Six rows: the indices, the bag of each index and the max positions have the output's
      // bytes; three rows: the sizes, the weights and the gradient.
      EmbeddingBagBackwardRow(6, {0, 5, 2, 2, 4, 1}, {0, 1, 2, 3, 4, 5}),
      EmbeddingBagBackwardRow(3, {0, 2, 2, 1, 0, 2}, {0, 1, 2, 0, 1, 2}),
      // No classes but the blank and no labels: every operand has eight bytes.
      {"CTCLossBackward",
       {In("grad_output", {2}), In("input", {1, 2, 1}), In("target", {2}, DataType::kInt32, {1, 1}),
        In("input_lengths", {2}, DataType::kInt32, {1, 1}),
        In("target_lengths", {2}, DataType::kInt32, {0, 0}), In("loss", {2}),
        In("log_alpha", {2, 1, 1}), Out("log_beta", {2, 1, 1}), Out("grad_input", {1, 2, 1})},
       Calls<CTCLossBackward, 9>(CTCLossBackwardOption()),
       {}},
      // One class in double: the input and the int64 targets have the losses' bytes.
      {"NllLoss",
       {In("input", {6, 1}, DataType::kDouble), In("target", {6}, i64, {0, 0, 0, 0, 0, 0}),
        In("weight", {1}, DataType::kDouble, {0.5}), Out("output", {6}, DataType::kDouble),
        Out("total_weight", {1}, DataType::kDouble)},
       Calls<NllLoss, 5>(NllLossOption()),
       {{"output", "input"}, {"output", "target"}}},
      {"CrossEntropyLoss",
       {In("input", {6, 1}, DataType::kDouble), In("target", {6}, i64, {0, 0, 0, 0, 0, 0}),
        In("weight", {1}, DataType::kDouble, {0.5}), Out("output", {6}, DataType::kDouble)},
       Calls<CrossEntropyLoss, 4>(CrossEntropyLossOption()),
       {{"output", "input"}, {"output", "target"}}},
      // Windows of one element: grad_input has grad_output's shape.
      {"MaxPool2DWithIndicesBackward",
       {In("grad_output", {1, 2, 4, 6}), In("indices", {1, 2, 4, 6}, i64, Positions(24, 2)),
        Out("grad_input", {1, 2, 4, 6})},
       Calls<MaxPool2DWithIndicesBackward, 3>(
           Set<MaxPool2DWithIndicesBackwardOption>([](auto& option) {
             option.ksize_ = {1, 1};
             option.stride_ = {1, 1};
             option.dilation_ = {1, 1};
           })),
       {}},
      // Twenty-four coordinates of int64: the table has the output's bytes.
      {"IndexPut",
       {In("input", {6, 8}, i64), In("index", {24, 2}, i64, FirstCoordinates(24)),
        In("values", {24}, i64), Out("output", {6, 8}, i64)},
       Calls<IndexPut, 4>(IndexPutOption()),
       {{"output", "input"}}},
      // An int32 index, so that it has the output's bytes.
      {"ScatterMean",
       {In("input", {6, 8}), In("index", {6, 8}, DataType::kInt32, ColumnPermutations()),
        In("src", {6, 8}), Out("count", {6, 8}, DataType::kInt32), Out("output", {6, 8})},
       Calls<ScatterMean, 5>(Set<ScatterMeanOption>([](auto& option) {
         option.axis_ = 0;
         option.include_self_ = true;
       })),
       {{"output", "input"}}},
      PointwiseBackward("ELUBackward", "input",
                        Calls<ELUBackward, 3>(Set<ELUBackwardOption>([](auto& option) {
                          option.alpha_ = 1.5f;
                        }))),
      PointwiseBackward("GeLUBackward", "input", Calls<GeLUBackward, 3>()),
      PointwiseBackward("GeLUTanhBackward", "input", Calls<GeLUTanhBackward, 3>()),
      PointwiseBackward("HardSigmoidBackward", "input",
                        Calls<HardSigmoidBackward, 3>(
                            Set<HardSigmoidBackwardOption>([](auto& option) {
                              option.alpha_ = 1.0f / 6.0f;
                              option.beta_ = 0.5f;
                            }))),
      PointwiseBackward("HardSwishBackward", "input", Calls<HardSwishBackward, 3>()),
      PointwiseBackward("HardTanHBackward", "input",
                        Calls<HardTanHBackward, 3>(Set<HardTanHBackwardOption>([](auto& option) {
                          option.min_val_ = -1.0f;
                          option.max_val_ = 1.0f;
                        }))),
      PointwiseBackward("LeakyReluBackward", "input",
                        Calls<LeakyReluBackward, 3>(Set<LeakyReluBackwardOption>(
                            [](auto& option) { option.negative_slope_ = 0.25f; }))),
      PointwiseBackward("LogitBackward", "input",
                        Calls<LogitBackward, 3>(
                            Set<LogitBackwardOption>([](auto& option) { option.eps_ = 0.125f; }))),
      PointwiseBackward("LogSigmoidBackward", "input", Calls<LogSigmoidBackward, 3>()),
      PointwiseBackward("MishBackward", "input", Calls<MishBackward, 3>()),
      PointwiseBackward("SigmoidBackward", "output", Calls<SigmoidBackward, 3>()),
      PointwiseBackward("SiluBackward", "input", Calls<SiluBackward, 3>()),
      PointwiseBackward("SReLUBackward", "input", Calls<SReLUBackward, 3>()),
      PointwiseBackward("SwishBackward", "input",
                        Calls<SwishBackward, 3>(
                            Set<SwishBackwardOption>([](auto& option) { option.alpha_ = 1.5f; }))),
      PointwiseBackward("TanHBackward", "output", Calls<TanHBackward, 3>()),
      PointwiseBackward("ThresholdBackward", "input",
                        Calls<ThresholdBackward, 3>(Set<ThresholdBackwardOption>(
                            [](auto& option) { option.threshold_ = 0.25f; }))),
      {"BCELossNoWeight",
       {In("input", {6, 8}, f32, Probabilities()), In("target", {6, 8}, f32, Probabilities()),
        Out("output", {6, 8})},
       Calls<BCELoss, 3>(BCELossOption()),
       {{"output", "input"}, {"output", "target"}}},
      {"BCEWithLogitsLoss",
       {In("input", {6, 8}), In("target", {6, 8}, f32, Probabilities()), Out("output", {6, 8})},
       Calls<BCEWithLogitsLoss, 3>(BCEWithLogitsLossOption()),
       {{"output", "input"}, {"output", "target"}}},
      {"BCEWithLogitsLossWithWeight",
       {In("input", {6, 8}), In("target", {6, 8}, f32, Probabilities()), In("weight", {6, 8}),
        Out("output", {6, 8})},
       Calls<BCEWithLogitsLoss, 4>(BCEWithLogitsLossOption()),
       {{"output", "input"}, {"output", "target"}, {"output", "weight"}}},
      // One row: the weights of the positive class, one per column, have the output's bytes.
      {"BCEWithLogitsLossWithPosWeight",
       {In("input", {1, 8}), In("target", {1, 8}, f32, {0, 0.25, 0.5, 1, 1, 0.75, 0, 1}),
        In("weight", {1, 8}), In("pos_weight", {8}, f32, {0.5, 1.25, 2, 0.75, 1.5, 3, 1, 2}),
        Out("output", {1, 8})},
       Calls<BCEWithLogitsLoss, 5>(BCEWithLogitsLossOption()),
       {{"output", "input"}, {"output", "target"}, {"output", "weight"}}},
      {"BinaryCrossEntropyBackward",
       {In("grad_output", {6, 8}), In("input", {6, 8}, f32, Probabilities()),
        In("target", {6, 8}, f32, Probabilities()), In("weight", {6, 8}),
        Out("grad_input", {6, 8})},
       Calls<BinaryCrossEntropyBackward, 5>(BinaryCrossEntropyBackwardOption()),
       {{"grad_input", "grad_output"}, {"grad_input", "input"}, {"grad_input", "target"},
        {"grad_input", "weight"}}},
      {"CrossEntropyLossNoWeight",  // one class in double
       {In("input", {6, 1}, DataType::kDouble), In("target", {6}, i64, {0, 0, 0, 0, 0, 0}),
        Out("output", {6}, DataType::kDouble)},
       Calls<CrossEntropyLoss, 3>(CrossEntropyLossOption()),
       {{"output", "input"}, {"output", "target"}}},
      PointwiseLoss("L1Loss", Calls<L1Loss, 3>(L1LossOption())),
      PointwiseLossBackward("MseLossBackward", Calls<MseLossBackward, 4>(MseLossBackwardOption())),
      {"NllLossNoWeight",  // one class in double
       {In("input", {6, 1}, DataType::kDouble), In("target", {6}, i64, {0, 0, 0, 0, 0, 0}),
        Out("output", {6}, DataType::kDouble), Out("total_weight", {1}, DataType::kDouble)},
       Calls<NllLoss, 4>(NllLossOption()),
       {{"output", "input"}, {"output", "target"}}},
      // One sample of one class in double: every operand has eight bytes.
      {"NllLossBackward",
       {In("grad_output", {1}, DataType::kDouble), In("input", {1, 1}, DataType::kDouble),
        In("target", {1}, i64, {0}), In("weight", {1}, DataType::kDouble, {0.5}),
        In("total_weight", {1}, DataType::kDouble, {0.5}),
        Out("grad_input", {1, 1}, DataType::kDouble)},
       Calls<NllLossBackward, 6>(NllLossBackwardOption()),
       {{"grad_input", "grad_output"}, {"grad_input", "input"}, {"grad_input", "target"}}},
      {"NllLossBackwardNoWeight",
       {In("grad_output", {1}, DataType::kDouble), In("input", {1, 1}, DataType::kDouble),
        In("target", {1}, i64, {0}), In("total_weight", {1}, DataType::kDouble, {0.5}),
        Out("grad_input", {1, 1}, DataType::kDouble)},
       Calls<NllLossBackward, 5>(NllLossBackwardOption()),
       {{"grad_input", "grad_output"}, {"grad_input", "input"}, {"grad_input", "target"}}},
      PointwiseLoss("SoftMarginLoss", Calls<SoftMarginLoss, 3>(SoftMarginLossOption())),
      PointwiseLossBackward("SoftMarginLossBackward",
                            Calls<SoftMarginLossBackward, 4>(SoftMarginLossBackwardOption())),
      SameShape("BroadcastTo", true, Calls<BroadcastTo, 2>()),
      // The input's bytes read as the transpose of an [8, 6] block: in place, elements land
      // where later ones are still to be read.
      SameShape("StridedCopy", false, Calls<Copy, 2>(CopyOption({1, 6}, 0, {}, 0))),
      // Rows of eight read and written as the shape lays them out.
      SameShape("StridedCopy", true, Calls<Copy, 2>(CopyOption({8, 1}, 0, {8, 1}, 0))),
      // The whole input.
      SameShape("Slice", true,
                Calls<Slice, 2>(Set<SliceOption>([](auto& option) {
                  option.starts_ = {0};
                  option.ends_ = {8};
                  option.steps_ = {1};
                }))),
      {"DepthToSpace",
       {In("input", {1, 4, 2, 3}), Out("output", {1, 1, 4, 6})},
       Calls<DepthToSpace, 2>(
           Set<DepthToSpaceOption>([](auto& option) { option.block_ = {2, 2}; })),
       {}},
      {"SpaceToDepth",
       {In("input", {1, 1, 4, 6}), Out("output", {1, 4, 2, 3})},
       Calls<SpaceToDepth, 2>(
           Set<SpaceToDepthOption>([](auto& option) { option.block_ = {2, 2}; })),
       {}},
      SameShape("ActivationV1", true,
                Calls<Activation, 2>(ActivationOption(ActivationOption::kELU, 1.5, 0.0))),
      // The same, with its operands as views.
      SameShape("Activation", true,
                [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
                  return Activation::Create(q, ActivationOption(ActivationOption::kELU, 1.5, 0.0),
                                            Tensor(o[0].option, b[0], 0),
                                            Tensor(o[1].option, b[1], 0));
                }),
      {"Logit",
       {In("input", {6, 8}, f32, Probabilities()), Out("output", {6, 8})},
       Calls<Logit, 2>(Set<LogitOption>([](auto& option) { option.eps_ = 0.125f; })),
       {{"output", "input"}}},
      SameShape("Digamma", true, Calls<Digamma, 2>()),
      {"Gcd",
       {In("input", {6, 8}, DataType::kInt32, ColumnPermutations()),
        In("other", {6, 8}, DataType::kInt32, CoordinateColumn(1)),
        Out("output", {6, 8}, DataType::kInt32)},
       Calls<Gcd, 3>(),
       {{"output", "input"}, {"output", "other"}}},
      {"ForEachUnary",
       {In("input[0]", {4, 8}), In("input[1]", {4, 8}), Out("output[0]", {4, 8}),
        Out("output[1]", {4, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         ForEachUnaryOption option;
         option.type_ = 1;  // exp
         return ForEachUnary::Create(q, option, {o[0].option, o[1].option}, {b[0], b[1]},
                                     {o[2].option, o[3].option}, {b[2], b[3]});
       },
       {{"output[0]", "input[0]"}, {"output[1]", "input[1]"}}},
      {"ForEachTernary",
       {In("input[0]", {4, 8}), In("input[1]", {4, 8}), In("tensor1[0]", {4, 8}),
        In("tensor1[1]", {4, 8}), In("tensor2[0]", {4, 8}), In("tensor2[1]", {4, 8}),
        Out("output[0]", {4, 8}), Out("output[1]", {4, 8})},
       [](const Q& q, const std::vector<Operand>& o, std::vector<Buffer>& b) {
         ForEachTernaryOption option;
         option.alphas_ = {0.5f, -1.5f};
         return ForEachTernary::Create(q, option, {o[0].option, o[1].option}, {b[0], b[1]},
                                       {o[2].option, o[3].option}, {b[2], b[3]},
                                       {o[4].option, o[5].option}, {b[4], b[5]},
                                       {o[6].option, o[7].option}, {b[6], b[7]});
       },
       {{"output[0]", "input[0]"},
        {"output[0]", "tensor1[0]"},
        {"output[0]", "tensor2[0]"},
        {"output[1]", "input[1]"},
        {"output[1]", "tensor1[1]"},
        {"output[1]", "tensor2[1]"}}},
      // One element per channel: the per-channel operands have the input's bytes.
      {"GroupNorm",
       {In("input", {1, 6, 1}), In("weight", {6}), In("bias", {6}), Out("output", {1, 6, 1})},
       Calls<GroupNorm, 4>(Set<GroupNormOption>([](auto& option) {
         option.num_groups_ = 3;
         option.eps_ = 1e-5f;
       })),
       {{"output", "input"}}},
      {"InstanceNorm",
       {In("input", {1, 6, 2}), In("weight", {6}), In("bias", {6}), Out("output", {1, 6, 2})},
       Calls<InstanceNorm, 4>(Set<InstanceNormOption>([](auto& option) { option.eps_ = 1e-5f; })),
       {{"output", "input"}}},
      {"LayerNorm",
       {In("input", {1, 6}), In("weight", {6}), In("bias", {6}), Out("output", {1, 6})},
       Calls<LayerNorm, 4>(LayerNormOption({-1}, 1e-5)),
       {{"output", "input"}}},
      // Groups of one channel: every operand has 24 bytes.
      {"GroupNormBackward",
       {In("grad_output", {1, 6, 1}), In("input", {1, 6, 1}), In("mean", {1, 6}),
        In("rstd", {1, 6}, f32, kPositive), In("weight", {6}), Out("grad_input", {1, 6, 1}),
        Out("grad_weight", {6}), Out("grad_bias", {6})},
       Calls<GroupNormBackward, 8>(
           Set<GroupNormBackwardOption>([](auto& option) { option.num_groups_ = 6; })),
       {}},
      // 3 x 3 windows, stride 1, padding 1: the output has the input's shape.
      {"AvgPool2D",
       {In("input", {1, 2, 4, 6}), Out("output", {1, 2, 4, 6})},
       Calls<AvgPool2D, 2>(Set<AvgPool2DOption>([](auto& option) {
         option.ksize_ = {3, 3};
         option.stride_ = {1, 1};
         option.padding_ = {1, 1, 1, 1};
       })),
       {}},
      {"MaxPool2DWithIndices",
       {In("input", {1, 2, 4, 6}), Out("output", {1, 2, 4, 6}), Out("indices", {1, 2, 4, 6}, i64)},
       Calls<MaxPool2D, 3>(MaxPool2DOption({3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1})),
       {}},
      {"AvgPool3D",
       {In("input", {1, 1, 2, 4, 6}), Out("output", {1, 1, 2, 4, 6})},
       Calls<AvgPool3D, 2>(Pool3DWindows<AvgPool3DOption>()),
       {}},
      {"MaxPool3D",
       {In("input", {1, 1, 2, 4, 6}), Out("output", {1, 1, 2, 4, 6})},
       Calls<MaxPool3D, 2>(Pool3DWindows<MaxPool3DOption>()),
       {}},
      {"MaxPool3DWithIndices",
       {In("input", {1, 1, 2, 4, 6}), Out("output", {1, 1, 2, 4, 6}),
        Out("indices", {1, 1, 2, 4, 6}, i64)},
       Calls<MaxPool3D, 3>(Pool3DWindows<MaxPool3DOption>()),
       {}},
      // Three rows into four: windows overlap across rows of the input.
      {"AdaptiveAvgPool2D",
       {In("input", {1, 2, 3, 8}), Out("output", {1, 2, 4, 6})},
       Calls<AdaptiveAvgPool2D, 2>(),
       {}},
      {"AdaptiveMaxPool2D",
       {In("input", {1, 2, 3, 8}), Out("output", {1, 2, 4, 6})},
       Calls<AdaptiveMaxPool2D, 2>(),
       {}},
      {"AdaptiveMaxPool2DWithIndices",
       {In("input", {1, 2, 3, 8}), Out("output", {1, 2, 4, 6}), Out("indices", {1, 2, 4, 6}, i64)},
       Calls<AdaptiveMaxPool2D, 3>(),
       {}},
      {"AdaptiveAvgPool3D",
       {In("input", {1, 1, 2, 3, 8}), Out("output", {1, 1, 2, 4, 6})},
       Calls<AdaptiveAvgPool3D, 2>(),
       {}},
      {"AdaptiveAvgPool2DBackward",
       {In("grad_output", {1, 2, 4, 6}), Out("grad_input", {1, 2, 3, 8})},
       Calls<AdaptiveAvgPool2DBackward, 2>(),
       {}},
      {"AdaptiveAvgPool3DBackward",
       {In("grad_output", {1, 1, 2, 4, 6}), Out("grad_input", {1, 1, 2, 3, 8})},
       Calls<AdaptiveAvgPool3DBackward, 2>(),
       {}},
      {"AvgPool3DBackward",
       {In("grad_output", {1, 1, 2, 4, 6}), Out("grad_input", {1, 1, 2, 4, 6})},
       Calls<AvgPool3DBackward, 2>(Pool3DWindows<AvgPool3DBackwardOption>()),
       {}},
      // Windows of one element: grad_input has grad_output's shape; windows of two: the int64
      // indices have the float gradient's bytes.
      MaxPool3DBackwardRow(1, Positions(24, 2)),
      MaxPool3DBackwardRow(2, PairMaxima()),
      // Twice the rows, half the columns.
      {"UpsampleNearest2dBackward",
       {In("grad_output", {1, 2, 8, 3}), Out("grad_input", {1, 2, 4, 6})},
       Calls<UpsampleNearest2dBackward, 2>(UpsampleNearest2dBackwardOption()),
       {}},
      {"Resize",  // nearest, rows and columns exchanged in extent
       {In("input", {1, 2, 4, 6}), Out("output", {1, 2, 6, 4})},
       Calls<Resize, 2>(Set<ResizeOption>([](auto& option) {
         option.coordinate_transform_mode_ = ResizeOption::kAsymmetric;
       })),
       {}},
      // Windows of 1 x 2 over six rows of two: the columns are the image transposed.
      {"Col2im",
       {In("columns", {1, 2, 6}), Out("image", {1, 1, 6, 2})},
       Calls<Col2im, 2>(Col2imOption({1, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1})),
       {}},
      {"Im2col",
       {In("image", {1, 1, 6, 2}), Out("columns", {1, 2, 6})},
       Calls<Im2col, 2>(Im2colOption({1, 2}, {1, 1}, {0, 0, 0, 0}, 0.0f, {1, 1})),
       {}},
      // The whole of grad_input is the selection: zeros are written over it before the copy.
      {"SelectBackward",
       {In("grad_output", {48}), Out("grad_input", {1, 48})},
       Calls<SelectBackward, 2>(Set<SelectBackwardOption>([](auto& option) {
         option.input_sizes_ = {1, 48};
         option.dim_ = 0;
         option.index_ = 0;
       })),
       {}},
      {"RandPerm",
       {In("keys", {8}, f32, {3, 1, 4, 0, 5, 9, 2, 6}), Out("temp_indices", {8}, i64),
        Out("temp", {8}), Out("output", {8}, i64)},
       Calls<RandPerm, 4>(),
       {}},
  };
  return rows;
}

// The bytes of an input's values.
std::vector<uint8_t> InputBytes(const Operand& operand, unsigned seed) {
  std::vector<double> values = operand.values;
  if (values.empty()) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-2.0, 2.0);
    values.resize(operand.option.size());
    for (double& v : values) v = dist(gen);
  }
  return EncodeAs(operand.option.data_type_, values);
}

enum class Alias { kSameHandle, kSecondView, kNestedView };

const char* AliasName(Alias alias) {
  switch (alias) {
    case Alias::kSameHandle:
      return "the same handle";
    case Alias::kSecondView:
      return "a second view of the same bytes";
    case Alias::kNestedView:
      return "a view of a view";
  }
  return "";
}

// Runs the row with each operand in a buffer of its own or, where `shared`, with output `out`
// over input `in` as `alias` says. Output `out` starts with input `in`'s bytes either way, other
// outputs with a pattern of their own. Returns each output's bytes, or throws what the request
// threw.
std::vector<std::vector<uint8_t>> RunRow(const Row& row, int out, int in, Alias alias,
                                         bool shared) {
  Session& session = ClSession();
  const Queue& queue = ClQueue();
  const int64_t align = ClSessionImpl()->device_.getInfo<CL_DEVICE_MEM_BASE_ADDR_ALIGN>() / 8;
  const std::vector<Operand>& ops = row.operands;
  std::vector<Buffer> buffers(ops.size());
  std::vector<std::vector<uint8_t>> initial(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    initial[k] = ops[k].written ? std::vector<uint8_t>(ops[k].option.bytes(), 0xA5)
                                : InputBytes(ops[k], 1000 + static_cast<unsigned>(k));
  }
  initial[out] = initial[in];
  for (size_t k = 0; k < ops.size(); ++k) {
    const int64_t bytes = ops[k].option.bytes();
    if (shared && static_cast<int>(k) == out) continue;
    if (shared && static_cast<int>(k) == in) {
      if (alias == Alias::kSameHandle) {
        buffers[k] = session.MakeBuffer(kReadWrite, bytes, nullptr);
        buffers[out] = buffers[k];
      } else if (alias == Alias::kSecondView) {
        buffers[k] = session.MakeBuffer(kReadWrite, bytes, nullptr);
        buffers[out] = buffers[k].View(bytes, 0, kReadWrite);
      } else {
        Buffer root = session.MakeBuffer(kReadWrite, align + bytes, nullptr);
        buffers[k] = root.View(bytes, align, kReadWrite);
        buffers[out] = root.View(align + bytes, 0, kReadWrite).View(bytes, align, kReadWrite);
      }
    } else {
      buffers[k] = session.MakeBuffer(kReadWrite, bytes, nullptr);
    }
    queue.CopyHostToDevice(buffers[k], initial[k].data(), bytes);
  }
  // Operators that draw random numbers draw the same ones on every run.
  ClSessionImpl()->SetRandomSeed(29, 0);
  queue.Enqueue(row.make(queue.impl(), ops, buffers));
  std::vector<std::vector<uint8_t>> written;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (!ops[k].written) continue;
    written.emplace_back(ops[k].option.bytes());
    queue.CopyDeviceToHost(written.back().data(), buffers[k], ops[k].option.bytes());
  }
  return written;
}

TEST(InPlace, EachOutputOverEachInputIsTakenWhereItIsRightAndRefusedByNameElsewhere) {
  // The inputs of each operator, and those some output was put over in one of its rows.
  std::map<std::string, std::set<std::string>> inputs, tried;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.op);
    const std::vector<Operand>& ops = row.operands;
    std::set<std::pair<std::string, std::string>> seen;
    for (const Operand& operand : ops) {
      if (!operand.written) inputs[row.op].insert(operand.name);
    }
    for (size_t out = 0; out < ops.size(); ++out) {
      if (!ops[out].written) continue;
      for (size_t in = 0; in < ops.size(); ++in) {
        if (ops[in].written || ops[in].option.bytes() != ops[out].option.bytes()) continue;
        const std::pair<std::string, std::string> pair(ops[out].name, ops[in].name);
        SCOPED_TRACE(pair.first + " over " + pair.second);
        seen.insert(pair);
        tried[row.op].insert(pair.second);
        const bool taken = row.taken.count(pair) != 0;
        const auto expected = RunRow(row, static_cast<int>(out), static_cast<int>(in),
                                  Alias::kSameHandle, /*shared=*/false);
        for (Alias alias : {Alias::kSameHandle, Alias::kSecondView, Alias::kNestedView}) {
          SCOPED_TRACE(AliasName(alias));
          try {
            const auto got = RunRow(row, static_cast<int>(out), static_cast<int>(in), alias, true);
            EXPECT_TRUE(taken) << "taken, though not listed as taken";
            for (size_t w = 0; w < got.size(); ++w) {
              EXPECT_TRUE(got[w] == expected[w]) << "output " << w << " differs from its "
                                                 << "value out of place";
            }
          } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_FALSE(taken) << what;
            EXPECT_EQ(what.find(std::string(row.op) + " fail, the " + pair.first + " "), 0u)
                << what;
            EXPECT_NE(what.find(" the " + pair.second), std::string::npos) << what;
          }
        }
      }
    }
    // Every pair listed as taken was tried.
    for (const auto& pair : row.taken) {
      EXPECT_EQ(seen.count(pair), 1u) << pair.first << " over " << pair.second;
    }
  }
  // No output can have these inputs' bytes: grad_output has half of grad_input's elements, of
  // one type; instance norms need two elements or more per channel.
  const std::set<std::pair<std::string, std::string>> unmatched = {
      {"GLUBackward", "grad_output"}, {"InstanceNorm", "weight"}, {"InstanceNorm", "bias"}};
  for (const auto& [op, names] : inputs) {
    for (const std::string& name : names) {
      if (unmatched.count({op, name}) != 0) continue;
      EXPECT_EQ(tried[op].count(name), 1u) << op << ": no output was put over " << name;
    }
  }
}

// A strided input leaves gaps between its rows: an output there shares no byte with it and is
// written as in memory of its own, while an output that reaches one byte of a row is refused.
TEST(InPlace, AnOutputInTheGapsOfAStridedInputIsApartFromIt) {
  Session& session = ClSession();
  const Queue& queue = ClQueue();
  // Views start on the device's base alignment; a row fills one such step.
  const long n = static_cast<long>(
      ClSessionImpl()->device_.getInfo<CL_DEVICE_MEM_BASE_ADDR_ALIGN>() / 8 / sizeof(float));
  // Two rows of n, 3n apart: the input holds [0, n) and [3n, 4n) of the root.
  const std::vector<long> sizes = {2, n};
  const std::vector<long> strides = {3 * n, 1};
  const TensorOption input(Shape(sizes, std::optional<ArrayRef<long>>(strides)), f32);
  const TensorOption output(Shape({n, 2}), f32);
  std::vector<float> root_values(4 * n);
  for (long i = 0; i < 4 * n; ++i) root_values[i] = static_cast<float>(i) * 0.5f - 7.0f;
  // The input's rows, transposed on the host.
  std::vector<float> transposed(2 * n);
  for (long i = 0; i < n; ++i) {
    for (long r = 0; r < 2; ++r) transposed[i * 2 + r] = root_values[r * 3 * n + i];
  }
  PermuteOption option;
  option.perm_ = {1, 0};
  // Where the output starts, in elements of the root, and whether it is apart from the input.
  for (const auto& [at, apart] : std::vector<std::pair<long, bool>>{{n, true}, {0, false},
                                                                     {2 * n, false}}) {
    SCOPED_TRACE(at);
    Buffer root = session.MakeBuffer(kReadWrite, 4 * n * sizeof(float), nullptr);
    queue.CopyHostToDevice(root, root_values.data(), 4 * n * sizeof(float));
    Buffer out = root.View(2 * n * sizeof(float), at * sizeof(float), kReadWrite);
    try {
      queue.Enqueue(Permute::Create(queue.impl(), option, input, root, output, out));
      EXPECT_TRUE(apart) << "taken, though the output shares bytes with the input";
      std::vector<float> got(4 * n);
      queue.CopyDeviceToHost(got.data(), root, 4 * n * sizeof(float));
      std::vector<float> want = root_values;
      std::copy(transposed.begin(), transposed.end(), want.begin() + at);
      EXPECT_EQ(got, want);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(apart) << e.what();
      EXPECT_NE(std::string(e.what()).find("Permute fail, the output overlaps the input in part"),
                std::string::npos)
          << e.what();
    }
  }
}

// A strided copy reads where its option's strides reach, not where its input's shape lies: an
// output over those rows is refused unless it is them, laid out alike; one between them is taken.
TEST(InPlace, AStridedCopyIsSeenWhereItsStridesReach) {
  Session& session = ClSession();
  const Queue& queue = ClQueue();
  // Views start on the device's base alignment; a row fills one such step.
  const long n = static_cast<long>(
      ClSessionImpl()->device_.getInfo<CL_DEVICE_MEM_BASE_ADDR_ALIGN>() / 8 / sizeof(float));
  std::vector<float> root_values(8 * n);
  for (long i = 0; i < 8 * n; ++i) root_values[i] = static_cast<float>(i) * 0.25f - 3.0f;
  const TensorOption shape(Shape({2, n}), f32);
  struct Case {
    long step;  // rows between the two rows read
    long at;    // the first of the two rows written
    bool taken;
  };
  // With a step of 4 the input's shape alone would cover rows 0 and 1.
  for (const Case& c : std::vector<Case>{{4, 1, true}, {4, 2, true}, {4, 3, false}, {4, 4, false},
                                         {2, 3, true}, {2, 1, false}, {1, 0, true}}) {
    SCOPED_TRACE(MakeMessage("rows 0 and ", c.step, " into rows ", c.at, " and ", c.at + 1));
    Buffer root = session.MakeBuffer(kReadWrite, 8 * n * sizeof(float), nullptr);
    queue.CopyHostToDevice(root, root_values.data(), 8 * n * sizeof(float));
    Buffer out = root.View(2 * n * sizeof(float), c.at * n * sizeof(float), kReadWrite);
    const CopyOption option({static_cast<int32_t>(c.step * n), 1}, 0, {}, 0);
    try {
      queue.Enqueue(Copy::Create(queue.impl(), option, shape, root, shape, out));
      EXPECT_TRUE(c.taken) << "taken, though the output is over a row the copy reads";
      std::vector<float> got(8 * n);
      queue.CopyDeviceToHost(got.data(), root, 8 * n * sizeof(float));
      std::vector<float> want = root_values;
      for (long r = 0; r < 2; ++r) {
        std::copy_n(root_values.begin() + r * c.step * n, n, want.begin() + (c.at + r) * n);
      }
      EXPECT_EQ(got, want);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.taken) << e.what();
      EXPECT_EQ(std::string(e.what()).find("StridedCopy fail, the output "), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(" the input"), std::string::npos) << e.what();
    }
  }
}

// A random view of float elements: a slice with steps of a dense block, its dims permuted, some
// reversed, starting anywhere from byte 0 to a little past it (not always on an element).
Tensor RandomView(std::mt19937& gen, const Buffer& root) {
  auto pick = [&gen](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(gen); };
  const long ndim = pick(1, 3);
  std::vector<long> sizes(ndim), strides(ndim);
  long parent = 1;
  for (long d = ndim - 1; d >= 0; --d) {
    sizes[d] = pick(1, 4);
    const long step = pick(1, 3);
    strides[d] = parent * step;
    parent *= sizes[d] * step + pick(0, 2);
  }
  for (long d = ndim - 1; d > 0; --d) {
    const long e = pick(0, d);
    std::swap(sizes[d], sizes[e]);
    std::swap(strides[d], strides[e]);
  }
  long first = 0;  // the lowest element, relative to element 0
  for (long d = 0; d < ndim; ++d) {
    if (pick(0, 3) == 0) strides[d] = -strides[d];
    if (strides[d] < 0) first += (sizes[d] - 1) * strides[d];
  }
  const long offset = (pick(0, 24) - first) * 4 + (pick(0, 3) == 0 ? 2 : 0);
  return Tensor(TensorOption(Shape(sizes, std::optional<ArrayRef<long>>(strides)), f32), root,
                offset);
}

// The bytes a view's elements occupy, counted on the host.
std::set<long> BytesOf(const Tensor& t) {
  std::set<long> bytes;
  const std::vector<long>& sizes = t.option().shape_.dims();
  const std::vector<long>& strides = t.option().shape_.strides();
  std::vector<long> index(sizes.size(), 0);
  for (long n = 0; n < t.option().size(); ++n) {
    long at = t.storage_offset();
    for (size_t d = 0; d < sizes.size(); ++d) at += index[d] * strides[d] * 4;
    for (long b = 0; b < 4; ++b) bytes.insert(at + b);
    for (size_t d = sizes.size(); d-- > 0 && ++index[d] == sizes[d];) index[d] = 0;
  }
  return bytes;
}

// Views of one root that do not coincide: the output is refused exactly when it shares a byte
// with the input.
TEST(InPlace, AnOutputIsRefusedExactlyWhenItSharesAByteWithAnInput) {
  std::mt19937 gen(11);
  const Buffer root = ClSession().MakeBuffer(kReadWrite, 1 << 14, nullptr);
  for (int trial = 0; trial < 3000; ++trial) {
    const Tensor input = RandomView(gen, root);
    const Tensor output = RandomView(gen, root);
    const std::set<long> in = BytesOf(input);
    const std::set<long> out = BytesOf(output);
    if (*in.begin() == *out.begin() && *in.rbegin() == *out.rbegin()) continue;
    const bool shared = std::any_of(out.begin(), out.end(), [&](long b) { return in.count(b); });
    SCOPED_TRACE(MakeMessage("input ", input.option().shape_.dims(), " by ",
                             input.option().shape_.strides(), " at ", input.storage_offset(),
                             ", output ", output.option().shape_.dims(), " by ",
                             output.option().shape_.strides(), " at ", output.storage_offset()));
    detail::RequestOperands operands(*ClQueue().impl(), "Views");
    operands.In("input", input);
    operands.Out("output", output);
    if (shared) {
      EXPECT_THROW(operands.CheckOverlaps(), std::invalid_argument);
    } else {
      EXPECT_NO_THROW(operands.CheckOverlaps());
    }
  }
}

}  // namespace
}  // namespace mira::testing
