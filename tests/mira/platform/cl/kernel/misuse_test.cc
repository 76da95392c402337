#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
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
// output of another element type. Each must be refused by name when the kernel is made, before
// anything runs; the well-formed request of every row is accepted.

namespace mira::testing {
namespace {

using Q = std::shared_ptr<IQueueImpl>;
// Makes the row's kernel; `bad` selects the misuse, false the well-formed request.
using Make = std::function<Kernel(const Q&, bool bad)>;

struct Row {
  const char* name;  // what the refusal must name, in any case
  Make make;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TensorOption F(std::vector<long> dims, DataType type = DataType::kFloat) {
  return TensorOption(Shape(dims), type);
}
TensorOption I64(std::vector<long> dims) { return F(dims, DataType::kInt64); }

// Operand buffers large enough for every row: a refusal must come from the shapes, not from
// the buffer sizes.
Buffer& Operand(int i) {
  static std::vector<Buffer> buffers = [] {
    std::vector<Buffer> made;
    for (int k = 0; k < 6; ++k) {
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
         return MatMul::Create(q, MatMulOption(false, false, 1.0f, 0.0f), F({3, 4}), A(),
                               F({4, 5}), B(), F({3, 5 + Plus(bad)}), O());
       }},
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
                                         F({2}, DataType::kInt32), O3(), F({1}), O3(),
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

}  // namespace
}  // namespace mira::testing
