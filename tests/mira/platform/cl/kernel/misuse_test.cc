#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cl_session.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/kernel/base/indexing.h"
#include "mira/kernel/base/matmul.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/base/reduction.h"
#include "mira/kernel/nn/nn.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/loss.h"
#include "mira/kernel/transformers/transformer.h"
#include "mira/tensor_option.h"

// A C++ caller's mistakes in the operands of one kernel: an output one element longer than the
// kernel writes, operands whose batch or head counts disagree, a mask of the wrong shape, an
// output of another element type, a negative size, an output that overlaps an input. Each must
// be refused by name when the kernel is made, before anything runs; the well-formed request of
// every row is accepted.

namespace mira::testing {
namespace {

using Q = std::shared_ptr<IQueueImpl>;
// Makes the row's kernel; `bad` selects the misuse, false the well-formed request.
using Make = std::function<Kernel(const Q&, bool bad)>;

struct Row {
  const char* name;  // what the refusal must name, in any case
  Make make;
  const char* op = nullptr;  // the front-end's name, where the kernel's differs
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// While positive, F negates that many leading sizes of every option it makes.
int negated_sizes = 0;

TensorOption F(std::vector<long> dims, DataType type = DataType::kFloat) {
  for (size_t i = 0; i < dims.size() && static_cast<int>(i) < negated_sizes; ++i)
    dims[i] = -dims[i];
  return TensorOption(Shape(dims), type);
}
TensorOption I64(std::vector<long> dims) { return F(dims, DataType::kInt64); }

// Operand buffers large enough for every row: a refusal must come from the shapes, not from
// the buffer sizes.
Buffer& Operand(int i) {
  static std::vector<Buffer> buffers = [] {
    std::vector<Buffer> made;
    for (int k = 0; k < 7; ++k) {
      made.push_back(ClSession().MakeBuffer(kReadWrite, 1 << 16, nullptr));
    }
    return made;
  }();
  return buffers[i];
}
Buffer& A() { return Operand(0); }
Buffer& B() { return Operand(1); }
Buffer& C() { return Operand(2); }
Buffer& O() { return Operand(3); }
Buffer& O2() { return Operand(4); }
Buffer& O3() { return Operand(5); }
Buffer& T() { return Operand(6); }  // scratch apart from every input

long Plus(bool bad) { return bad ? 1 : 0; }

void ExpectRefused(const Row& row) {
  SCOPED_TRACE(row.name);
  const Q& q = ClQueue().impl();
  EXPECT_NO_THROW(row.make(q, false));
  try {
    row.make(q, true);
    ADD_FAILURE() << row.name << " accepted the misuse";
  } catch (const std::exception& e) {
    EXPECT_NE(Lower(e.what()).find(Lower(row.name)), std::string::npos) << e.what();
  }
}

// Stage 3: transpose K and attend. q [bq, 5, 4], k and v [1, 8, 4], mask [5, 8].
Kernel Attention(const Q& q, TensorOption q_option, TensorOption mask_option,
                 TensorOption output_option) {
  ScaledDotProductAttentionOption option;
  option.stages_ = 3;
  return ScaledDotProductAttention::Create(q, option, q_option, A(), F({1, 8, 4}), B(),
                                           F({1, 8, 4}), C(), mask_option, O2(), F({1, 8, 4}), O3(),
                                           F({1}), O3(), output_option, O());
}

// Layouts [batch, L, H, E]: q [1, 5, h, 4], k and v [1, 8, 2, 4], mask [5, 8].
Kernel AttentionBackward(const Q& q, long q_heads, TensorOption mask_option, long grad_q_batch) {
  ScaledDotProductAttentionBackwardOption option;
  option.stages_ = 3;
  const TensorOption kv = F({1, 8, 2, 4});
  return ScaledDotProductAttentionBackward::Create(
      q, option, F({1, 5, 2, 4}), A(), F({1, 5, q_heads, 4}), A(), kv, B(), kv, C(), mask_option,
      O2(), F({1, 8, 8}), O3(), F({1, 8, 8}), O3(), F({1, 2, 5, 8}), O3(), F({1, 2, 5, 8}), O3(),
      F({grad_q_batch, 5, 2, 4}), O(), kv, O(), kv, O());
}

const std::vector<Row>& OutputRows() {
  static const std::vector<Row> rows = {
      {"Binary",
       [](const Q& q, bool bad) {
         return Binary::Create(q, BinaryOption(BinaryOption::kAdd), F({3, 5}), A(), F({3, 5}), B(),
                               F({3, 5 + Plus(bad)}), O());
       }},
      {"Unary",
       [](const Q& q, bool bad) {
         return Unary::Create(q, UnaryOption(UnaryOption::kExp), F({3, 5}), A(),
                              F({3, 5 + Plus(bad)}), O());
       }},
      {"Copy",  // Cast
       [](const Q& q, bool bad) {
         return Cast::Create(q, F({7, 17}), A(), F({7, 17 + Plus(bad)}, DataType::kInt32), O());
       }},
      {"Softmax",
       [](const Q& q, bool bad) {
         return Softmax::Create(q, SoftmaxOption(-1), F({3, 5}), A(), F({3, 5 + Plus(bad)}), O());
       }},
      {"LogSoftmax",
       [](const Q& q, bool bad) {
         return LogSoftmax::Create(q, LogSoftmaxOption(-1), F({3, 5}), A(), F({3, 5 + Plus(bad)}),
                                   O());
       }},
      {"LayerNorm",
       [](const Q& q, bool bad) {
         return LayerNorm::Create(q, LayerNormOption({-1}, 1e-5f), F({4, 6}), A(), F({6}), Buffer(),
                                  F({6}), Buffer(), F({4, 6 + Plus(bad)}), O());
       }},
      {"RMSNorm",
       [](const Q& q, bool bad) {
         return RMSNorm::Create(q, RMSNormOption(), F({4, 6}), A(), F({6}), Buffer(),
                                F({4, 6 + Plus(bad)}), O());
       }},
      {"GroupNorm",
       [](const Q& q, bool bad) {
         GroupNormOption option;
         option.num_groups_ = 2;
         return GroupNorm::Create(q, option, F({2, 4, 3}), A(), F({4}), Buffer(), F({4}), Buffer(),
                                  F({2, 4, 3 + Plus(bad)}), O());
       }},
      {"InstanceNorm",
       [](const Q& q, bool bad) {
         return InstanceNorm::Create(q, InstanceNormOption(), F({2, 4, 3}), A(), F({4}), Buffer(),
                                     F({4}), Buffer(), F({2, 4, 3 + Plus(bad)}), O());
       }},
      {"Cumsum",
       [](const Q& q, bool bad) {
         return Cumsum::Create(q, CumsumOption(-1), F({3, 5}), A(), F({3, 5 + Plus(bad)}), O());
       }},
      {"Reduce",
       [](const Q& q, bool bad) {
         return Reduce::Create(q, ReduceOption(ReduceOption::kSum, {-1}, 0.0f), F({3, 5}), A(),
                               F({3 + Plus(bad), 1}), O());
       }},
      {"ArgMax",
       [](const Q& q, bool bad) {
         return ArgMax::Create(q, ArgMaxOption(-1), F({3, 5}), A(), I64({3 + Plus(bad), 1}), O());
       }},
      {"Gemm",  // MatMul
       [](const Q& q, bool bad) {
         return MatMul::Create(q, MatMulOption(false, false, 1.0f, 0.0f), F({3, 4}), A(), F({4, 5}),
                               B(), F({3, 5 + Plus(bad)}), O());
       },
       "MatMul"},
      {"Permute",
       [](const Q& q, bool bad) {
         PermuteOption option;
         option.perm_ = {1, 0};
         return Permute::Create(q, option, F({3, 5}), A(), F({5, 3 + Plus(bad)}), O());
       }},
      {"Flip",
       [](const Q& q, bool bad) {
         FlipOption option;
         option.dims_ = {-1};
         return Flip::Create(q, option, F({3, 5}), A(), F({3, 5 + Plus(bad)}), O());
       }},
      {"Roll",
       [](const Q& q, bool bad) {
         RollOption option;
         option.shifts_ = {2};
         option.axes_ = {-1};
         return Roll::Create(q, option, F({3, 5}), A(), F({3, 5 + Plus(bad)}), O());
       }},
      {"Slice",
       [](const Q& q, bool bad) {
         SliceOption option;
         option.starts_ = {0, 1};
         option.ends_ = {3, 4};
         option.steps_ = {1, 1};
         // The output's extents count the elements taken from each start: one more than the
         // input holds from there.
         return Slice::Create(q, option, F({3, 5}), A(), F({3, 4 + Plus(bad)}), O());
       }},
      {"Concat",
       [](const Q& q, bool bad) {
         return Concat::Create(q, ConcatOption(0), {F({2, 3}), F({2, 3})}, {A(), B()},
                               F({4, 3 + Plus(bad)}), O());
       }},
      {"Clamp",
       [](const Q& q, bool bad) {
         return Clamp::Create(q, F({3, 5}), A(), F({1}), B(), F({1}), C(), F({3, 5 + Plus(bad)}),
                              O());
       }},
      {"Where",
       [](const Q& q, bool bad) {
         return Where::Create(q, F({3, 5}, DataType::kBool), A(), F({3, 5}), B(), F({3, 5}), C(),
                              F({3, 5 + Plus(bad)}), O());
       }},
      {"MaskedFill",
       [](const Q& q, bool bad) {
         return MaskedFill::Create(q, MaskedFillOption(1.0f), F({3, 5}), A(),
                                   F({3, 5}, DataType::kBool), B(), F({3, 5 + Plus(bad)}), O());
       }},
      {"Pad",
       [](const Q& q, bool bad) {
         return Pad::Create(q, PadOption({1, 1}, PadOption::kConstant, 0.0f), F({3, 5}), A(),
                            F({3, 7 + Plus(bad)}), O());
       }},
      {"MseLoss",
       [](const Q& q, bool bad) {
         return MseLoss::Create(q, MseLossOption(), F({3, 5}), A(), F({3, 5}), B(),
                                F({3, 5 + Plus(bad)}), O());
       }},
      {"Gather",
       [](const Q& q, bool bad) {
         return Gather::Create(q, GatherOption(0), F({4, 5}), A(), I64({2}), B(),
                               F({2, 5 + Plus(bad)}), O());
       }},
      {"ScaledDotProductAttention",
       [](const Q& q, bool bad) {
         return Attention(q, F({1, 5, 4}), F({5, 8}), F({1, 5, 4 + Plus(bad)}));
       }},
      {"PagedAttentionV1",
       [](const Q& q, bool bad) {
         PagedAttentionV1Option option;
         option.block_size_ = 16;
         option.max_seq_len_ = 48;
         option.stages_ = 1;
         const TensorOption i32_tables = F({2, 3}, DataType::kInt32);
         return PagedAttentionV1::Create(q, option, F({2, 2, 8}), A(), F({4, 2, 8, 16}), B(),
                                         F({4, 2, 16, 8}), C(), i32_tables, O2(),
                                         F({2}, DataType::kInt32), O3(), F({1}), T(),
                                         F({2, 2, 8 + Plus(bad)}), O());
       }},
      {"BroadcastTo",
       [](const Q& q, bool bad) {
         return BroadcastTo::Create(q, F({1, 5}), A(), F({3, 5 + Plus(bad)}), O());
       }},
      {"DropoutTrain",
       [](const Q& q, bool bad) {
         DropoutTrainOption option;
         option.probability_ = 0.5f;
         return DropoutTrain::Create(q, option, F({3, 5}), A(), F({3, 5}), O(),
                                     F({3, 5 + Plus(bad)}, DataType::kBool), O2());
       }},
      {"LinalgVectorNorm",
       [](const Q& q, bool bad) {
         LinalgVectorNormOption option;
         option.ord_ = 2.0f;
         option.axes_ = {-1};
         return LinalgVectorNorm::Create(q, option, F({3, 5}), A(), F({3 + Plus(bad)}), O());
       }},
      {"ReduceWithIndices",
       [](const Q& q, bool bad) {
         return ReduceWithIndices::Create(
             q, ReduceWithIndicesOption(ReduceWithIndicesOption::kMax, -1), F({3, 5}), A(),
             F({3 + Plus(bad), 1}), O(), I64({3, 1}), O2());
       }},
      {"TopK",
       [](const Q& q, bool bad) {
         return TopK::Create(q, TopKOption(-1, 2, true, true), F({3, 5}), A(),
                             F({3, 2 + Plus(bad)}), O(), I64({3, 2}), O2());
       }},
      {"BitonicSort",
       [](const Q& q, bool bad) {
         return BitonicSort::Create(q, BitonicSortOption(-1, false), F({3, 5}), A(), F({3, 8}),
                                    O2(), F({3, 5 + Plus(bad)}), O());
       }},
      {"Im2col",
       [](const Q& q, bool bad) {
         return Im2col::Create(q, Im2colOption({2, 2}, {1, 1}, {0, 0, 0, 0}, 0.0f, {1, 1}),
                               F({1, 2, 3, 3}), A(), F({1, 8, 4 + Plus(bad)}), O());
       }},
      {"Logit",
       [](const Q& q, bool bad) {
         return Logit::Create(q, LogitOption(), F({3, 5}), A(), F({3, 5 + Plus(bad)}), O());
       }},
      {"CrossEntropyLoss",
       [](const Q& q, bool bad) {
         return CrossEntropyLoss::Create(q, CrossEntropyLossOption(), F({3, 5}), A(), I64({3}),
                                         B(), F({3 + Plus(bad)}), O());
       }},
      {"NllLoss",
       [](const Q& q, bool bad) {
         return NllLoss::Create(q, NllLossOption(), F({3, 5}), A(), I64({3}), B(),
                                F({3 + Plus(bad)}), O(), F({1}), O2());
       }},
  };
  return rows;
}

TEST(KernelMisuse, OutputOneElementLongerIsRefused) {
  for (const Row& row : OutputRows()) ExpectRefused(row);
}

// A negative size gave a negative byte count that passed every buffer check: kernels crashed,
// or reported success with the output unwritten. Two negative sizes multiply to a positive
// count. Every row's request, its operands made with negative leading sizes, is refused by the
// operator's name.
TEST(KernelMisuse, NegativeSizesAreRefusedNamingTheOperator) {
  for (int negated : {1, 2}) {
    negated_sizes = negated;
    for (const Row& row : OutputRows()) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(negated);
      try {
        row.make(ClQueue().impl(), false);
        ADD_FAILURE() << row.name << " accepted a negative size";
      } catch (const std::exception& e) {
        const std::string what = Lower(e.what());
        EXPECT_NE(what.find(Lower(row.op ? row.op : row.name)), std::string::npos) << e.what();
        EXPECT_NE(what.find(" fail, the "), std::string::npos) << e.what();
        EXPECT_NE(what.find(" has a negative size: [-"), std::string::npos) << e.what();
      }
    }
  }
  negated_sizes = 0;
}

// Batch or head counts that disagree between operands; masks of the wrong shape.
TEST(KernelMisuse, DisagreeingBatchHeadsAndMasksAreRefused) {
  const std::vector<Row> rows = {
      // The problem count came from k: half of the output was left unwritten.
      {"ScaledDotProductAttention",
       [](const Q& q, bool bad) {
         return Attention(q, F({bad ? 2l : 1l, 5, 4}), F({5, 8}), F({bad ? 2l : 1l, 5, 4}));
       }},
      // A mask [S, L] was read as [L, S].
      {"ScaledDotProductAttention",
       [](const Q& q, bool bad) {
         return Attention(q, F({1, 5, 4}), bad ? F({8, 5}) : F({1, 5, 8}), F({1, 5, 4}));
       }},
      {"ScaledDotProductAttentionBackward",
       [](const Q& q, bool bad) {
         return AttentionBackward(q, 2, bad ? F({8, 5}) : F({5, 8}), 1);
       }},
      {"ScaledDotProductAttentionBackward",
       [](const Q& q, bool bad) { return AttentionBackward(q, bad ? 1 : 2, F({5, 8}), 1); }},
      {"ScaledDotProductAttentionBackward",
       [](const Q& q, bool bad) { return AttentionBackward(q, 2, F({5, 8}), bad ? 2 : 1); }},
      {"Gemm",  // MatMul
       [](const Q& q, bool bad) {
         return MatMul::Create(q, MatMulOption(false, false, 1.0f, 0.0f), F({2, 3, 4}), A(),
                               F({bad ? 3l : 2l, 4, 5}), B(), F({2, 3, 5}), O());
       }},
      {"MaskedFill",
       [](const Q& q, bool bad) {
         return MaskedFill::Create(q, MaskedFillOption(1.0f), F({3, 5}), A(),
                                   F({bad ? 5l : 3l, 5}, DataType::kBool), B(), F({3, 5}), O());
       }},
      {"Binary",
       [](const Q& q, bool bad) {
         return Binary::Create(q, BinaryOption(BinaryOption::kAdd), F({2, 5}), A(),
                               F({bad ? 3l : 1l, 5}), B(), F({2, 5}), O());
       }},
      {"Where",
       [](const Q& q, bool bad) {
         return Where::Create(q, F({bad ? 3l : 2l, 5}, DataType::kBool), A(), F({2, 5}), B(),
                              F({2, 5}), C(), F({2, 5}), O());
       }},
      {"MseLoss",
       [](const Q& q, bool bad) {
         return MseLoss::Create(q, MseLossOption(), F({3, 5}), A(), F({bad ? 4l : 3l, 5}), B(),
                                F({3, 5}), O());
       }},
      {"CrossEntropyLoss",
       [](const Q& q, bool bad) {
         return CrossEntropyLoss::Create(q, CrossEntropyLossOption(), F({3, 5}), A(),
                                         I64({bad ? 4l : 3l}), B(), F({3}), O());
       }},
      {"NllLoss",
       [](const Q& q, bool bad) {
         return NllLoss::Create(q, NllLossOption(), F({3, 5}), A(), I64({bad ? 4l : 3l}), B(),
                                F({3}), O(), F({1}), O2());
       }},
      {"BatchNorm",
       [](const Q& q, bool bad) {
         return BatchNorm::Create(q, BatchNormOption(1e-5), F({2, 4, 3}), A(), F({bad ? 5l : 4l}),
                                  B(), F({4}), C(), F({4}), O2(), F({4}), O3(), F({2, 4, 3}),
                                  O());
       }},
      {"Concat",
       [](const Q& q, bool bad) {
         return Concat::Create(q, ConcatOption(0), {F({2, 3}), F({2, bad ? 4l : 3l})}, {A(), B()},
                               F({4, 3}), O());
       }},
      // An output longer along the axis than the inputs together kept rows nothing wrote.
      {"Concat",
       [](const Q& q, bool bad) {
         return Concat::Create(q, ConcatOption(0), {F({2, 3}), F({2, 3})}, {A(), B()},
                               F({bad ? 5l : 4l, 3}), O());
       }},
  };
  for (const Row& row : rows) ExpectRefused(row);
}

// The norms store the input's element type: a half output of a float input was overrun.
TEST(KernelMisuse, NormOutputOfAnotherElementTypeIsRefused) {
  auto out = [](bool bad, std::vector<long> dims) {
    return F(dims, bad ? DataType::kHalf : DataType::kFloat);
  };
  const std::vector<Row> rows = {
      {"LayerNorm",
       [&](const Q& q, bool bad) {
         return LayerNorm::Create(q, LayerNormOption({-1}, 1e-5f), F({4, 6}), A(), F({6}), B(),
                                  F({6}), C(), out(bad, {4, 6}), O());
       }},
      {"LayerNormWithTraining",
       [&](const Q& q, bool bad) {
         return LayerNorm::Create(q, LayerNormOption({-1}, 1e-5f), F({4, 6}), A(), F({6}),
                                  Buffer(), F({6}), Buffer(), out(bad, {4, 6}), O(), F({4, 1}),
                                  O2(), F({4, 1}), O3());
       }},
      {"RMSNorm",
       [&](const Q& q, bool bad) {
         return RMSNorm::Create(q, RMSNormOption(), F({4, 6}), A(), F({6}), B(), out(bad, {4, 6}),
                                O());
       }},
  };
  for (const Row& row : rows) ExpectRefused(row);
}

// Operators asked to write over their input: `in` is read as a [16, 16] float input (a second
// input, where there is one, is B()) and `out` written.
using AliasMake = std::function<Kernel(const Q&, const Buffer& in, Buffer& out)>;

struct AliasRow {
  const char* name;  // the operator, as its refusals name it
  AliasMake make;
  bool in_place;  // the output may be the input itself
};

const TensorOption kSquare = TensorOption(Shape({16, 16}), DataType::kFloat);

const std::vector<AliasRow>& AliasRows() {
  static const std::vector<AliasRow> rows = {
      {"Unary",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Unary::Create(q, UnaryOption(UnaryOption::kExp), kSquare, in, kSquare, out);
       },
       true},
      {"Binary",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Binary::Create(q, BinaryOption(BinaryOption::kMul), kSquare, in, kSquare, B(),
                               kSquare, out);
       },
       true},
      {"Copy",  // Cast
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Cast::Create(q, kSquare, in, F({16, 16}, DataType::kInt32), out);
       },
       true},
      {"ForEachUnary",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return ForEachUnary::Create(q, ForEachUnaryOption(), {kSquare}, {in}, {kSquare}, {out});
       },
       true},
      {"Softmax",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Softmax::Create(q, SoftmaxOption(-1), kSquare, in, kSquare, out);
       },
       true},
      {"LayerNorm",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return LayerNorm::Create(q, LayerNormOption({-1}, 1e-5f), kSquare, in, F({16}), Buffer(),
                                  F({16}), Buffer(), kSquare, out);
       },
       true},
      // Its output is a const handle, written all the same: every row here is above the limit.
      {"MaxNorm",
       [](const Q& q, const Buffer& in, Buffer& out) {
         MaxNormOption option;
         option.max_norm_ = 1.0f;
         option.p_ = 2.0f;
         return MaxNorm::Create(q, option, kSquare, in, kSquare, out);
       },
       true},
      {"Cumsum",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Cumsum::Create(q, CumsumOption(-1), kSquare, in, kSquare, out);
       },
       true},
      // The sums are written over rows still to be read.
      {"Reduce",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Reduce::Create(q, ReduceOption(ReduceOption::kSum, {-1}, 0.0f), kSquare, in,
                               F({16, 1}), out);
       },
       false},
      {"MatMul",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return MatMul::Create(q, MatMulOption(false, false, 1.0f, 0.0f), kSquare, in, kSquare, B(),
                               kSquare, out);
       },
       false},
      // The added term is read element by element: addmm_ writes over it.
      {"Gemm",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return MatMul::Create(q, MatMulOption(false, false, 1.0f, 1.0f), kSquare, B(), kSquare,
                               C(), kSquare, in, kSquare, out);
       },
       true},
      {"Permute",
       [](const Q& q, const Buffer& in, Buffer& out) {
         PermuteOption option;
         option.perm_ = {1, 0};
         return Permute::Create(q, option, kSquare, in, kSquare, out);
       },
       false},
      {"Flip",
       [](const Q& q, const Buffer& in, Buffer& out) {
         FlipOption option;
         option.dims_ = {-1};
         return Flip::Create(q, option, kSquare, in, kSquare, out);
       },
       false},
      {"Roll",
       [](const Q& q, const Buffer& in, Buffer& out) {
         RollOption option;
         option.shifts_ = {3};
         option.axes_ = {-1};
         return Roll::Create(q, option, kSquare, in, kSquare, out);
       },
       false},
      {"Gather",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Gather::Create(q, GatherOption(0), kSquare, in, I64({16}), B(), kSquare, out);
       },
       false},
      {"Concat",
       [](const Q& q, const Buffer& in, Buffer& out) {
         return Concat::Create(q, ConcatOption(0), {kSquare, kSquare}, {B(), in}, F({32, 16}), out);
       },
       false},
  };
  return rows;
}

int64_t BaseAlign() {
  return ClSessionImpl()->device_.getInfo<CL_DEVICE_MEM_BASE_ADDR_ALIGN>() / 8;
}

// An output that shares bytes with an input, but is not that very input, read the input after
// writing over it: 13 of 16 such requests gave wrong values. The output here is a view one
// alignment step into the input's buffer.
TEST(KernelMisuse, AnOutputOverlappingAnInputInPartIsRefused) {
  const int64_t align = BaseAlign();
  ASSERT_LT(align, kSquare.bytes());  // the two views overlap
  Buffer& whole = O();
  Buffer later = whole.View(whole.size() - align, align, 0);
  for (const AliasRow& row : AliasRows()) {
    SCOPED_TRACE(row.name);
    const Q& q = ClQueue().impl();
    EXPECT_NO_THROW(row.make(q, A(), O()));
    try {
      row.make(q, whole, later);
      ADD_FAILURE() << row.name << " accepted an output overlapping its input";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find(std::string(row.name) + " fail, the "), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(" in part: "), std::string::npos) << e.what();
    }
  }
}

// The same buffer in and out: taken where the operator writes each element after reading what
// it needs, refused where it reads across elements (Permute and Gather gave wrong values) or
// writes a result of another extent over its input.
TEST(KernelMisuse, TheSameBufferInAndOutIsTakenOnlyWhereTheOperatorAllowsIt) {
  for (const AliasRow& row : AliasRows()) {
    SCOPED_TRACE(row.name);
    const Q& q = ClQueue().impl();
    if (row.in_place) {
      EXPECT_NO_THROW(row.make(q, A(), A()));
      continue;
    }
    try {
      row.make(q, A(), A());
      ADD_FAILURE() << row.name << " accepted its input as its output";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find(std::string(row.name) + " fail, the "), 0u) << e.what();
    }
  }
  // The input's very bytes, read as its transpose: element (i, j) would land on (j, i).
  const std::vector<long> sizes = {16, 16};
  const std::vector<long> transposed = {1, 16};
  const TensorOption across(Shape(sizes, std::optional<ArrayRef<long>>(transposed)),
                            DataType::kFloat);
  try {
    Unary::Create(ClQueue().impl(), UnaryOption(UnaryOption::kExp), kSquare, A(), across, A());
    ADD_FAILURE() << "Unary accepted its input laid out otherwise as its output";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Unary fail, the output lays out the bytes of the input otherwise: its elements "
                 "would land on others");
  }
}

// What an in-place request writes is what the same request writes into a buffer of its own.
TEST(KernelMisuse, InPlaceWritesWhatAFreshOutputGets) {
  std::vector<float> values(16 * 16);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<float>((i * 37) % 23) / 8.0f - 1.0f;
  }
  const int64_t bytes = kSquare.bytes();
  for (const AliasRow& row : AliasRows()) {
    if (!row.in_place) continue;
    SCOPED_TRACE(row.name);
    const Queue& queue = ClQueue();
    Buffer fresh = ClSession().MakeBuffer(kReadWrite, bytes, nullptr);
    Buffer in = ClSession().MakeBuffer(kReadWrite, bytes, values.data());
    Buffer in_place = ClSession().MakeBuffer(kReadWrite, bytes, values.data());
    for (Buffer other : {B(), C()}) queue.CopyHostToDevice(other, values.data(), bytes);
    queue.Enqueue(row.make(queue.impl(), in, fresh));
    queue.Enqueue(row.make(queue.impl(), in_place, in_place));
    // Bit patterns: the int32 output of Copy as well as the floats.
    std::vector<uint32_t> expected(values.size());
    std::vector<uint32_t> got(values.size());
    queue.CopyDeviceToHost(expected.data(), fresh, bytes);
    queue.CopyDeviceToHost(got.data(), in_place, bytes);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace mira::testing
