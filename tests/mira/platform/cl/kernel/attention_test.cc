/*
 * Checks the scaled dot-product attention kernels, their gradients and the paged variant on the
 * device against double-precision loops on the host. Problem structs own host tensors and matching
 * device buffers, so a test can run stages separately, replace an operand or use a session with
 * less local memory. For the forward and backward kernels stage 1 transposes and stage 2 computes,
 * so stage 2 needs the transposed data of an earlier run, and 3 does both. Two tests also fetch
 * further functions from a compiled program and run them with arguments set by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/transformers/transformer.h"
#include "mira/platform/cl/kernel/tc_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/queue_impl.h"

namespace mira::testing {
namespace {

// Values in [-1, 1) on a pattern that differs per operand.
HostTensor Values(DataType type, std::vector<long> dims, int seed) {
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) {
    // Sixteen possible values in steps of 1/8, which half and float hold exactly, so the cast adds
    // no error. Seed 1 starts with 3 / 8 - 1 = -0.625, then 10 / 8 - 1 = 0.25.
    values[i] = CastTo(type, static_cast<double>((i * 7 + seed * 3) % 16) / 8.0 - 1.0);
  }
  return {type, std::move(dims), std::move(values)};
}

// Product of the dimensions before the trailing `matrix_rank`: 4 for {2, 2, 16, 8} with rank 2,
// and 1, the empty product, for {8, 4}. Adding on the left of the comparison avoids an unsigned
// subtraction that would wrap for short shapes.
long Batch(const std::vector<long>& dims, size_t matrix_rank) {
  long b = 1;
  for (size_t i = 0; i + matrix_rank < dims.size(); ++i) b *= dims[i];
  return b;
}

// Row softmax of x (rows x cols) in place, in double.
void Softmax(std::vector<double>& x, long rows, long cols) {
  for (long r = 0; r < rows; ++r) {
    double* row = x.data() + r * cols;
    // Subtracting the row's maximum makes the largest exponent 0, so exp cannot overflow, and a
    // score of -inf becomes weight 0. A row needs at least one finite score, since -inf minus -inf
    // is NaN.
    double m = -std::numeric_limits<double>::infinity();
    for (long c = 0; c < cols; ++c) m = std::max(m, row[c]);
    double sum = 0;
    // Stores the exponential and adds it in one expression. The division needs the full sum and
    // therefore a loop of its own.
    for (long c = 0; c < cols; ++c) sum += row[c] = std::exp(row[c] - m);
    for (long c = 0; c < cols; ++c) row[c] /= sum;
  }
}

// softmax(Q·Kᵀ·scale + mask)·V per problem, in double.
std::vector<double> Attention(const HostTensor& q, const HostTensor& k, const HostTensor& v,
                              const HostTensor& mask, double scale) {
  // Rows of q are targets (L), rows of k and v are sources (S). The output has one row per target
  // at the width of v.
  const long l = q.dims[q.dims.size() - 2];
  const long e = k.dims.back();
  const long s = k.dims[k.dims.size() - 2];
  const long ev = v.dims.back();
  const long batch = Batch(k.dims, 2);
  std::vector<double> out(batch * l * ev);
  for (long b = 0; b < batch; ++b) {
    std::vector<double> p(l * s);
    for (long i = 0; i < l; ++i) {
      for (long j = 0; j < s; ++j) {
        double dot = 0;
        for (long x = 0; x < e; ++x)
          dot += q.values[(b * l + i) * e + x] * k.values[(b * s + j) * e + x];
        // The mask is a single L x S matrix, indexed without b, so the problems of a batch share
        // it. It is added after scaling, which leaves its values unscaled.
        p[i * s + j] = dot * scale + mask.values[i * s + j];
      }
    }
    Softmax(p, l, s);
    for (long i = 0; i < l; ++i) {
      for (long c = 0; c < ev; ++c) {
        double sum = 0;
        for (long j = 0; j < s; ++j) sum += p[i * s + j] * v.values[(b * s + j) * ev + c];
        out[(b * l + i) * ev + c] = sum;
      }
    }
  }
  return out;
}

// The forward problem lives in the fixture. The backward and paged problems are free structs,
// which call the base fixture's static upload and scratch helpers by name.
class AttentionKernelTest : public KernelTest {
 protected:
  // Both buffers are read back whatever stages ran, so after stage 1 alone `output` shows what was
  // there before.
  struct Result {
    std::vector<double> output;
    std::vector<double> trans_k;
  };

  // Runs the forward kernel with `stages` on buffers it keeps between calls of one test.
  struct Problem {
    HostTensor q, k, v, mask;
    DataType out_type;
    Buffer bq, bk, bv, bmask, trans_k, temp_out, output;

    Problem(HostTensor q_, HostTensor k_, HostTensor v_, HostTensor mask_, DataType out)
        : q(std::move(q_)),
          k(std::move(k_)),
          v(std::move(v_)),
          mask(std::move(mask_)),
          out_type(out) {
      // Device copies are made once, here. A test that changes a host tensor must upload it again,
      // or the kernel and the reference work on different data.
      bq = Upload(q);
      bk = Upload(k);
      bv = Upload(v);
      bmask = Upload(mask);
      trans_k = Scratch(k.type, k.values.size());
      temp_out = Scratch(DataType::kFloat, 1);
      output = Scratch(out, OutputDims().size() ? Numel(OutputDims()) : 0);
    }
    std::vector<long> OutputDims() const {
      std::vector<long> dims = q.dims;
      dims.back() = v.dims.back();
      return dims;
    }
    // Shape of Kᵀ per problem, with the batch dimensions left in front: {2, 8, 4} becomes {2, 4,
    // 8}.
    std::vector<long> TransKDims() const {
      std::vector<long> dims = k.dims;
      std::swap(dims[dims.size() - 1], dims[dims.size() - 2]);
      return dims;
    }
    // Builds the kernel without enqueueing it, so that a test can look at its units. The buffers
    // are passed as they stand at the moment of the call, so a replaced `bk` takes effect with the
    // next kernel.
    Kernel Create(uint8_t stages, float scale, std::shared_ptr<IQueueImpl> on) {
      ScaledDotProductAttentionOption option;
      option.scale_ = scale;
      option.stages_ = stages;
      return ScaledDotProductAttention::Create(on, option, q.option(), bq, k.option(), bk,
                                               v.option(), bv, mask.option(), bmask,
                                               TensorOption(Shape(TransKDims()), k.type), trans_k,
                                               TensorOption(Shape({1}), DataType::kFloat), temp_out,
                                               TensorOption(Shape(OutputDims()), out_type), output);
    }
    // Creates a new kernel per call and waits for it before reading back. Without `on` the
    // fixture's queue is used; the test of small local memory passes the queue of its own session.
    Result Run(uint8_t stages, float scale, std::shared_ptr<IQueueImpl> on = nullptr) {
      if (!on) on = queue().impl();
      on->Enqueue(Create(stages, scale, on));
      on->Wait();
      return {DownloadAs(out_type, output, Numel(OutputDims())),
              DownloadAs(k.type, trans_k, k.values.size())};
    }
  };
};

// Shapes of q, k and v; the test derives the mask's {L, S} from them. `tolerance` is the error
// allowed for the case, wider for half.
struct ForwardCase {
  std::vector<long> q, k, v;
  DataType type;
  double tolerance;
};

TEST_F(AttentionKernelTest, ForwardMatchesTheHostAcrossShapesAndSoftmaxForms) {
  const std::vector<ForwardCase> cases = {
      {{2, 5, 4}, {2, 8, 4}, {2, 8, 3}, DataType::kFloat, 1e-5},  // L 5 in slices of 2 and 3
      {{1, 4}, {8, 4}, {8, 6}, DataType::kFloat, 1e-5},           // one row, two dimensions
      {{3, 6, 5}, {3, 7, 5}, {3, 7, 9}, DataType::kFloat, 1e-5},  // column transposition, tails
      {{2, 2, 16, 8}, {2, 2, 64, 8}, {2, 2, 64, 8}, DataType::kFloat, 1e-5},  // row groups
      {{2, 5, 8}, {2, 12, 8}, {2, 12, 4}, DataType::kHalf, 2e-2},  // half storage throughout
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << Shape(c.q).Str() << Shape(c.k).Str() << Shape(c.v).Str() << " " << c.type);
    const long l = c.q[c.q.size() - 2];
    const long s = c.k[c.k.size() - 2];
    Problem p(Values(c.type, c.q, 1), Values(c.type, c.k, 2), Values(c.type, c.v, 3),
              Values(c.type, {l, s}, 4), c.type);
    // 3 joins both stages, and scale 0 asks for the default 1 / sqrt(E), which the next line
    // computes for the host: 0.5 for E = 4.
    Result got = p.Run(3, 0.0f);
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.k.back()));
    ExpectNearAs(c.type, got.output, Attention(p.q, p.k, p.v, p.mask, scale), 0, c.tolerance);
    // trans_k holds Kᵀ of every problem.
    const long e = c.k.back();
    for (long b = 0; b < Batch(c.k, 2); ++b) {
      for (long j = 0; j < s; ++j) {
        for (long x = 0; x < e; ++x) {
          // An exact comparison, since transposition moves values without arithmetic. Row x of a
          // transposed problem holds column x of K.
          ASSERT_EQ(got.trans_k[(b * e + x) * s + j], p.k.values[(b * s + j) * e + x]);
        }
      }
    }
  }
}

TEST_F(AttentionKernelTest, ScaleMaskAndStagesAreHonoured) {
  // E is 4, so the default scale 1 / sqrt(4) equals the explicit 0.5 and one expectation serves
  // both the explicit and the negative-zero run below.
  Problem p(Values(DataType::kFloat, {2, 4, 4}, 1), Values(DataType::kFloat, {2, 6, 4}, 2),
            Values(DataType::kFloat, {2, 6, 5}, 3), Values(DataType::kFloat, {4, 6}, 4),
            DataType::kFloat);
  // A masked-out source position gets no weight, in every problem.
  const double inf = std::numeric_limits<double>::infinity();
  // Sets source column 2 in the four target rows. The softmax turns -inf into weight 0 and shares
  // the whole weight among the other five sources.
  for (long i = 0; i < 4; ++i) p.mask.values[i * 6 + 2] = -inf;
  p.bmask = Upload(p.mask);
  ExpectNearAs(DataType::kFloat, p.Run(3, 0.5f).output, Attention(p.q, p.k, p.v, p.mask, 0.5), 0,
               1e-5);
  // -0 selects 1/sqrt(E) as 0 does.
  ExpectNearAs(DataType::kFloat, p.Run(3, -0.0f).output, Attention(p.q, p.k, p.v, p.mask, 0.5), 0,
               1e-5);

  // Stage 2 alone reads the Kᵀ that an earlier stage 1 left.
  HostTensor k2 = Values(DataType::kFloat, {2, 6, 4}, 7);
  // The host K stays `k2` while the device K is replaced after stage 1, so a stage 2 that read
  // `bk` instead of `trans_k` would miss the expectation.
  p.k = k2;
  p.bk = Upload(k2);
  p.Run(1, 0.0f);
  p.bk = Upload(Values(DataType::kFloat, {2, 6, 4}, 9));  // Not read by stage 2.
  ExpectNearAs(DataType::kFloat, p.Run(2, 1.0f).output, Attention(p.q, k2, p.v, p.mask, 1.0), 0,
               1e-5);

  // With no stage chosen there is nothing to run, and the refusal comes from enqueueing, as its
  // text says.
  ExpectThrowWith<std::runtime_error>([&] { p.Run(0, 1.0f); },
                                      "Enqueue invalid CL kernel, please compile it first!");
  // One unit per stage, the transposition and the attention itself, counted on a kernel that is
  // not enqueued.
  EXPECT_EQ(std::static_pointer_cast<cl::KernelImpl>(p.Create(3, 0, queue().impl()).impl())
                ->sub_kernels()
                .size(),
            2u);
}

TEST_F(AttentionKernelTest, SmallLocalMemorySlicesTargetRowsOrRefuses) {
  // A session of its own keeps the reduced limit off the fixture's queue, which other tests run
  // on.
  std::shared_ptr<cl::SessionImpl> small = NewSession();
  Queue queue = small->MakeQueue();
  // Form A (S a multiple of 64, L of 16) in slices of 4 rows: half of every row group idle.
  Problem p(Values(DataType::kFloat, {2, 16, 8}, 1), Values(DataType::kFloat, {2, 64, 8}, 2),
            Values(DataType::kFloat, {2, 64, 4}, 3), Values(DataType::kFloat, {16, 64}, 4),
            DataType::kFloat);
  // The limit must be in place before `Run`, because that call creates the kernel the limit
  // applies to.
  small->SetLocalMemSizeForTesting(3500);
  const std::vector<double> want = Attention(p.q, p.k, p.v, p.mask, 0.25);
  ExpectNearAs(DataType::kFloat, p.Run(3, 0.25f, queue.impl()).output, want, 0, 1e-5);
  // Form B in slices of one row, the last taking the remainder.
  Problem r(Values(DataType::kFloat, {1, 5, 4}, 1), Values(DataType::kFloat, {1, 100, 4}, 2),
            Values(DataType::kFloat, {1, 100, 3}, 3), Values(DataType::kFloat, {5, 100}, 4),
            DataType::kFloat);
  // 2976 bytes in total. The refusal below names 2944 bytes for a slice of one row of 100 scores,
  // so a single row fits here with 32 bytes to spare.
  small->SetLocalMemSizeForTesting(2048 + 64 + 2 * 400 + 64);
  ExpectNearAs(DataType::kFloat, r.Run(3, 0.5f, queue.impl()).output,
               Attention(r.q, r.k, r.v, r.mask, 0.5), 0, 1e-5);
  // Not even one row of scores fits.
  small->SetLocalMemSizeForTesting(2048);
  ExpectThrowWith<std::runtime_error>(
      [&] { r.Run(2, 0.5f, queue.impl()); },
      "ScaledDotProductAttention needs 2944 bytes of local memory for slices of 1 of 5 target "
      "rows of 100 scores, the device has 2048");
}

TEST_F(AttentionKernelTest, RefusesMismatchedShapesShortBuffersAndUnsupportedTypes) {
  using E = std::runtime_error;
  auto f32 = [](std::vector<long> dims) { return TensorOption(Shape(dims), DataType::kFloat); };
  // 512 floats exceed what the shapes below need, so `x` can serve for the operands and the
  // outputs, while `small` is there to trigger the size check.
  Buffer x = Scratch(DataType::kFloat, 512);
  Buffer small = Scratch(DataType::kFloat, 10);
  // q's shape also serves for the output and k's for the transposed buffer. Creation is expected
  // to throw, so nothing is computed from them.
  auto create = [&](TensorOption q, TensorOption k, TensorOption v, TensorOption mask,
                    const Buffer& mask_buffer, uint8_t stages = 3) {
    ScaledDotProductAttentionOption option;
    option.stages_ = stages;
    Buffer out = x;
    ScaledDotProductAttention::Create(queue().impl(), option, q, x, k, x, v, x, mask, mask_buffer,
                                      k, out, f32({1}), out, q, out);
  };
  ExpectThrowWith<E>(
      [&] { create(f32({2, 5, 4}), f32({2, 8, 3}), f32({2, 8, 3}), f32({5, 8}), x); },
      "Invalid q or k shape [2,5,4][2,8,3]");
  ExpectThrowWith<E>(
      [&] { create(f32({2, 5, 4}), f32({2, 8, 4}), f32({2, 7, 3}), f32({5, 8}), x); },
      "Invalid k or v shape [2,8,4][2,7,3]");
  ExpectThrowWith<std::out_of_range>(
      [&] { create(f32({4}), f32({2, 8, 4}), f32({2, 8, 3}), f32({5, 8}), x); },
      "index -2 out of range, the max dimension is 1");
  // The kernel would read 40 mask elements past a 10-element buffer.
  ExpectThrowWith<E>(
      [&] { create(f32({2, 5, 4}), f32({2, 8, 4}), f32({2, 8, 4}), f32({5, 8}), small); },
      "ScaledDotProductAttention mask needs 160 bytes, its buffer holds 40");
  // Stage 1 reads k, so a bfloat16 k is enough to need the extension. On devices that support the
  // type this check is left out.
  if (!session_impl()->bf16_supported_) {
    TensorOption bf16(Shape({2, 8, 4}), DataType::kBFloat);
    ExpectThrowWith<E>([&] { create(f32({2, 5, 4}), bf16, f32({2, 8, 4}), f32({5, 8}), x, 1); },
                       "ScaledDotProductAttention k is bfloat16, which needs the device "
                       "extension cl_kor_bhalf");
  }
  // Double has no type code in the tensor core, and 3 is the number the message gives for it, as
  // in the type-code test at the end.
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        TensorOption f64(Shape({2, 5, 4}), DataType::kDouble);
        create(f64, f32({2, 8, 4}), f32({2, 8, 4}), f32({5, 8}), x, 2);
      },
      "Unsupport data_type: 3");
}

// Gradients of softmax(Q·Kᵀ + mask)·V per problem and head, layouts [B, L, H, E], in double.
struct Gradients {
  std::vector<double> dq, dk, dv;
};

// Works head by head: scores and softmax as in the forward pass, then dP = dout·Vᵀ, dS from the
// softmax derivative, and finally dV = Pᵀ·dout, dK = dSᵀ·Q and dQ = dS·K. A problem spans three
// trailing dimensions here, hence the 3 passed to `Batch`.
Gradients AttentionBackward(const HostTensor& dout, const HostTensor& q, const HostTensor& k,
                            const HostTensor& v, const HostTensor& mask) {
  const size_t n = q.dims.size();
  const long l = q.dims[n - 3], h = q.dims[n - 2], e = q.dims[n - 1];
  const long s = k.dims[n - 3], ev = v.dims[n - 1];
  const long batch = Batch(k.dims, 3);
  Gradients g{std::vector<double>(q.values.size()), std::vector<double>(k.values.size()),
              std::vector<double>(v.values.size())};
  // Offset of the first element of one head in one row. Heads lie between row and width, so for H
  // = 2 and E = 4 successive rows of a head are 8 elements apart, not 4.
  auto at = [h](long b, long rows, long row, long head, long width) {
    return ((b * rows + row) * h + head) * width;
  };
  for (long b = 0; b < batch; ++b) {
    for (long hd = 0; hd < h; ++hd) {
      // `dp` serves twice: it first receives dout·Vᵀ and is then overwritten with dS, which the
      // sums for dK and dQ read.
      std::vector<double> p(l * s), dp(l * s);
      for (long i = 0; i < l; ++i) {
        for (long j = 0; j < s; ++j) {
          double dot = 0, dot_v = 0;
          for (long x = 0; x < e; ++x)
            dot += q.values[at(b, l, i, hd, e) + x] * k.values[at(b, s, j, hd, e) + x];
          for (long x = 0; x < ev; ++x)
            dot_v += dout.values[at(b, l, i, hd, ev) + x] * v.values[at(b, s, j, hd, ev) + x];
          p[i * s + j] = dot + mask.values[i * s + j];
          dp[i * s + j] = dot_v;
        }
      }
      Softmax(p, l, s);
      for (long i = 0; i < l; ++i) {
        // Softmax derivative of a row, element by element: dS = P·(dP - sum(P·dP)). With P = {0.5,
        // 0.5} and dP = {1, 0} the sum `r` is 0.5 and dS is {0.25, -0.25}, which adds up to zero.
        // `r` must be complete before the next loop overwrites `dp`.
        double r = 0;
        for (long j = 0; j < s; ++j) r += p[i * s + j] * dp[i * s + j];
        for (long j = 0; j < s; ++j) dp[i * s + j] = p[i * s + j] * (dp[i * s + j] - r);
      }
      for (long j = 0; j < s; ++j) {
        for (long x = 0; x < ev; ++x) {
          double sum = 0;
          for (long i = 0; i < l; ++i) sum += p[i * s + j] * dout.values[at(b, l, i, hd, ev) + x];
          g.dv[at(b, s, j, hd, ev) + x] = sum;
        }
        for (long x = 0; x < e; ++x) {
          double sum = 0;
          for (long i = 0; i < l; ++i) sum += dp[i * s + j] * q.values[at(b, l, i, hd, e) + x];
          g.dk[at(b, s, j, hd, e) + x] = sum;
        }
      }
      for (long i = 0; i < l; ++i) {
        for (long x = 0; x < e; ++x) {
          double sum = 0;
          for (long j = 0; j < s; ++j) sum += dp[i * s + j] * k.values[at(b, s, j, hd, e) + x];
          g.dq[at(b, l, i, hd, e) + x] = sum;
        }
      }
    }
  }
  return g;
}

// The backward kernel's operands on the device, kept between calls of one test.
struct BackwardProblem {
  HostTensor dout, q, k, v, mask;
  long l, h, e, s, ev, batch;
  Buffer bdout, bq, bk, bv, bmask, trans_k, trans_v, temp_s, temp_dp, grad_q, grad_k, grad_v;

  BackwardProblem(DataType type, std::vector<long> lead, long l_, long h_, long e_, long s_,
                  long ev_)
      : l(l_), h(h_), e(e_), s(s_), ev(ev_) {
    // Puts the optional leading dimensions before [rows, H, width]. An empty `lead` gives
    // three-dimensional operands and a batch of 1.
    auto dims = [&](long rows, long width) {
      std::vector<long> d = lead;
      d.insert(d.end(), {rows, h, width});
      return d;
    };
    dout = Values(type, dims(l, ev), 5);
    q = Values(type, dims(l, e), 1);
    k = Values(type, dims(s, e), 2);
    v = Values(type, dims(s, ev), 3);
    mask = Values(type, {l, s}, 4);
    batch = Batch(k.dims, 3);
    bdout = KernelTest::Upload(dout);
    bq = KernelTest::Upload(q);
    bk = KernelTest::Upload(k);
    bv = KernelTest::Upload(v);
    bmask = KernelTest::Upload(mask);
    // Room for the transposed operands, the scores and dS of the whole batch. Tests read `trans_k`
    // and `temp_dp` back as results in their own right.
    trans_k = KernelTest::Scratch(type, k.values.size());
    trans_v = KernelTest::Scratch(type, v.values.size());
    temp_s = KernelTest::Scratch(type, batch * h * l * s);
    temp_dp = KernelTest::Scratch(type, batch * h * l * s);
    grad_q = KernelTest::Scratch(type, q.values.size());
    grad_k = KernelTest::Scratch(type, k.values.size());
    grad_v = KernelTest::Scratch(type, v.values.size());
  }

  // For Kᵀ the batch dimensions are folded into one and the heads join the width, [batch, H·E, S],
  // so one transposition per problem covers its heads together.
  Kernel Create(uint8_t stages, std::shared_ptr<IQueueImpl> on) {
    ScaledDotProductAttentionBackwardOption option;
    option.stages_ = stages;
    const DataType t = k.type;
    auto opt = [t](std::vector<long> d) { return TensorOption(Shape(d), t); };
    return ScaledDotProductAttentionBackward::Create(
        on, option, dout.option(), bdout, q.option(), bq, k.option(), bk, v.option(), bv,
        mask.option(), bmask, opt({batch, h * e, s}), trans_k, v.option(), trans_v,
        opt({batch, h, l, s}), temp_s, opt({batch, h, l, s}), temp_dp, q.option(), grad_q,
        k.option(), grad_k, v.option(), grad_v);
  }

  // `units`, when given, receives the number of sub-kernels, which shows whether creation chose
  // the whole-head or the split road. The gradients are read back even if stage 2 did not run.
  Gradients Run(uint8_t stages, std::shared_ptr<IQueueImpl> on, size_t* units = nullptr) {
    Kernel kernel = Create(stages, on);
    if (units)
      *units = std::static_pointer_cast<cl::KernelImpl>(kernel.impl())->sub_kernels().size();
    on->Enqueue(kernel);
    on->Wait();
    return {KernelTest::DownloadAs(k.type, grad_q, q.values.size()),
            KernelTest::DownloadAs(k.type, grad_k, k.values.size()),
            KernelTest::DownloadAs(k.type, grad_v, v.values.size())};
  }
};

// The traces name the gradient that failed, as the three comparisons share one type and tolerance.
void ExpectGradients(DataType type, const Gradients& got, const Gradients& want, double tol) {
  {
    SCOPED_TRACE("dq");
    ExpectNearAs(type, got.dq, want.dq, 0, tol);
  }
  {
    SCOPED_TRACE("dk");
    ExpectNearAs(type, got.dk, want.dk, 0, tol);
  }
  {
    SCOPED_TRACE("dv");
    ExpectNearAs(type, got.dv, want.dv, 0, tol);
  }
}

struct BackwardCase {
  std::vector<long> lead;
  long l, h, e, s, ev;
  DataType type;
  double tolerance;

  friend std::ostream& operator<<(std::ostream& out, const BackwardCase& c) {
    return out << "L " << c.l << " H " << c.h << " E " << c.e << " S " << c.s << " Ev " << c.ev
               << " " << c.type;
  }

  // The local memory of the gradient kernels for `rows` target rows: P, dS and Vᵀ, each aligned
  // to 64 bytes, the row sums and the reduction buffer.
  int64_t LocalBytes(long rows) const {
    // For L 5, S 6 and Ev 3 in float, P and dS take 120 bytes each, aligned to 128, Vᵀ takes 72,
    // also aligned to 128, and the row sums 20: 256 + 128 + 20 + 2048 = 2452. Tests set a
    // session's limit from this number, so it has to follow the kernel's own need to steer the
    // choice of road.
    const int64_t elem = TypeTraitsHelper::GetSize(type);
    auto aligned = [](int64_t bytes) { return (bytes + 63) / 64 * 64; };
    return 2 * aligned(rows * s * elem) + aligned(ev * s * elem) + 4 * rows + 2048;
  }
};

// Solves each case twice, on the fixture's session and on one limited to the bytes a whole head
// needs, and holds both to one host result. The unit counts show which road was taken.
TEST_F(AttentionKernelTest, BackwardMatchesTheHostOnBothRoads) {
  const std::vector<BackwardCase> cases = {
      {{2}, 5, 2, 4, 6, 3, DataType::kFloat, 1e-5},     // one-by-one V columns, form B
      {{}, 16, 1, 8, 64, 4, DataType::kFloat, 1e-5},    // form A, three dimensions
      {{2, 1}, 4, 3, 5, 3, 2, DataType::kFloat, 1e-5},  // S 3: dS one by one
      {{1}, 6, 2, 8, 12, 8, DataType::kHalf, 3e-2},     // half storage
  };
  std::shared_ptr<cl::SessionImpl> small = NewSession();
  Queue small_queue = small->MakeQueue();
  for (const BackwardCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c);
    BackwardProblem p(c.type, c.lead, c.l, c.h, c.e, c.s, c.ev);
    const Gradients want = AttentionBackward(p.dout, p.q, p.k, p.v, p.mask);
    size_t units = 0;
    ExpectGradients(c.type, p.Run(3, queue().impl(), &units), want, c.tolerance);
    EXPECT_EQ(units, 2u);  // Transposition, whole.
    // Too little local memory for a whole head: row slices, then dK and dV. A need equal to the
    // local memory takes the split road.
    small->SetLocalMemSizeForTesting(c.LocalBytes(c.l));
    // A new problem brings scratch outputs, so gradients left by the first run cannot pass for
    // results of the split road. The inputs, and with them `want`, stay the same.
    BackwardProblem r(c.type, c.lead, c.l, c.h, c.e, c.s, c.ev);
    ExpectGradients(c.type, r.Run(3, small_queue.impl(), &units), want, c.tolerance);
    EXPECT_EQ(units, 3u);
  }
}

TEST_F(AttentionKernelTest, BackwardStagesAndRefusals) {
  // One problem is kept across the stages: stage 1 runs alone first, so that its output can be
  // checked and the gradients seen untouched before stage 2 follows.
  BackwardProblem p(DataType::kFloat, {2}, 4, 2, 4, 5, 3);
  p.Run(1, queue().impl());
  // trans_k holds Kᵀ of every problem: row h·E + e of problem b is K[b][·][h][e].
  std::vector<double> kt = DownloadAs(DataType::kFloat, p.trans_k, p.k.values.size());
  for (long b = 0; b < 2; ++b) {
    for (long j = 0; j < 5; ++j) {
      for (long x = 0; x < 8; ++x) {
        ASSERT_EQ(kt[(b * 8 + x) * 5 + j], p.k.values[(b * 5 + j) * 8 + x]);
      }
    }
  }
  // No gradient yet: grad_q keeps its scratch bytes.
  EXPECT_EQ(Download<uint8_t>(p.grad_q, 16), std::vector<uint8_t>(16, 0xab));
  // Stage 2 works on the `trans_k` and `trans_v` that the stage 1 run above left in the buffers.
  ExpectGradients(DataType::kFloat, p.Run(2, queue().impl()),
                  AttentionBackward(p.dout, p.q, p.k, p.v, p.mask), 1e-5);

  using E = std::runtime_error;
  auto f32 = [](std::vector<long> dims) { return TensorOption(Shape(dims), DataType::kFloat); };
  Buffer x = Scratch(DataType::kFloat, 1024);
  // dout borrows q's shape and the temporaries have one element. The calls are expected to fail on
  // the shapes of q, k and v, so these do not matter.
  auto create = [&](TensorOption q, TensorOption k, TensorOption v, uint8_t stages = 3) {
    ScaledDotProductAttentionBackwardOption option;
    option.stages_ = stages;
    Buffer o = x;
    ScaledDotProductAttentionBackward::Create(queue().impl(), option, q, x, q, x, k, x, v, x,
                                              f32({4, 5}), x, f32({1}), o, f32({1}), o, f32({1}), o,
                                              f32({1}), o, q, o, k, o, v, o);
  };
  ExpectThrowWith<E>([&] { create(f32({4, 2, 4}), f32({5, 2, 3}), f32({5, 2, 3})); },
                     "Invalid q or k shape [4,2,4][5,2,3]");
  ExpectThrowWith<E>([&] { create(f32({4, 2, 4}), f32({5, 2, 4}), f32({6, 2, 3})); },
                     "Invalid k or v shape [5,2,4][6,2,3]");
  ExpectThrowWith<E>([&] { create(f32({4, 2, 4}), f32({5, 1, 4}), f32({5, 1, 3})); },
                     "ScaledDotProductAttentionBackward heads differ: q [4,2,4] k [5,1,4] v "
                     "[5,1,3]");
  std::shared_ptr<cl::SessionImpl> small = NewSession();
  Queue small_queue = small->MakeQueue();
  // The reduction buffer takes 2048 bytes by itself. One row with S 5 and Ev 3 adds 2 * 64 + 64 +
  // 4, which makes the 2244 of the message.
  small->SetLocalMemSizeForTesting(2048);
  ExpectThrowWith<E>([&] { p.Run(2, small_queue.impl()); },
                     "ScaledDotProductAttentionBackward needs 2244 bytes of local memory for "
                     "slices of 1 of 4 target rows, the device has 2048");
}

// A unit of `function` from the program that built `unit`, over the same work sizes: the
// functions that the programs carry beside the ones the host enqueues.
std::shared_ptr<cl::KernelUnit> Sibling(const cl::KernelUnit& unit, const char* function) {
  // Work sizes are copied but arguments are not: a new OpenCL kernel object starts without them,
  // so a caller must set them before running the unit and may replace the sizes.
  auto sibling =
      std::make_shared<cl::KernelUnit>(function, unit.kernel_.getInfo<CL_KERNEL_PROGRAM>()());
  sibling->global_ = unit.global_;
  sibling->local_ = unit.local_;
  return sibling;
}

// Enqueues the unit directly on the fixture's OpenCL queue. `finish` blocks, so a caller may read
// the outputs on return. A failed ASSERT leaves this function but not the test that called it.
void RunUnit(const cl::KernelUnit& unit) {
  const ::cl::CommandQueue& raw =
      std::static_pointer_cast<cl::QueueImpl>(ClQueue().impl())->queue();
  ASSERT_EQ(raw.enqueueNDRangeKernel(unit.kernel_, ::cl::NullRange, unit.global_, unit.local_),
            CL_SUCCESS);
  ASSERT_EQ(raw.finish(), CL_SUCCESS);
}

TEST_F(AttentionKernelTest, TransposeKvProgramTransposesBothWithAnyGlobalSize) {
  BackwardProblem p(DataType::kFloat, {2}, 4, 2, 4, 5, 3);  // widths H·E 8 and H·Ev 6
  Kernel kernel = p.Create(1, queue().impl());
  // Refers to a unit that `kernel` holds. It is not run here; the test needs its compiled program
  // and work sizes.
  const cl::KernelUnit& transpose =
      *std::static_pointer_cast<cl::KernelImpl>(kernel.impl())->sub_kernels().at(0);
  // Checks both problems of the batch exactly. A failed ASSERT ends the lambda, so the test goes
  // on to the next operand.
  auto expect_transposed = [&](const HostTensor& x, const Buffer& got, long width) {
    const std::vector<double> t = DownloadAs(DataType::kFloat, got, x.values.size());
    for (long b = 0; b < 2; ++b) {
      for (long j = 0; j < p.s; ++j) {
        for (long c = 0; c < width; ++c) {
          ASSERT_EQ(t[(b * width + c) * p.s + j], x.values[(b * p.s + j) * width + c])
              << "problem " << b << " row " << j << " column " << c;
        }
      }
    }
  };
  // Fewer work-items than either width step over the rest; more than both leave them idle.
  for (size_t items : {1, 3, 6, 7, 9}) {
    // The sizes surround the widths: 6 equals V's, and 7 is one item too many for V but one too
    // few for K, so a single run has to handle both situations.
    SCOPED_TRACE(::testing::Message() << items << " work-items per problem");
    std::shared_ptr<cl::KernelUnit> kv = Sibling(transpose, "sdpa_backward_transpose_kv");
    // The third extent is the batch of 2. With no local size the runtime picks one, since the size
    // copied from the other unit need not divide a global size such as 7.
    kv->global_ = cl::KernelUnit::VectorToNDRange({items, 1, 2});
    kv->local_ = ::cl::NullRange;
    // New scratch for each size, so a correct result of the previous round cannot hide columns
    // that this one leaves out.
    Buffer trans_k = Scratch(DataType::kFloat, p.k.values.size());
    Buffer trans_v = Scratch(DataType::kFloat, p.v.values.size());
    kv->SetArgs(p.bk, p.bv, trans_k, trans_v);
    RunUnit(*kv);
    expect_transposed(p.k, trans_k, p.h * p.e);
    expect_transposed(p.v, trans_v, p.h * p.ev);
  }
}

// Takes the split kernel's results as the reference, since the test of both roads already holds
// that kernel to the host loops, and runs the other function of the same program on the same
// inputs.
TEST_F(AttentionKernelTest, SplitV2AgreesWithTheSplitKernel) {
  const std::vector<BackwardCase> cases = {
      {{2}, 5, 2, 4, 6, 4, DataType::kFloat, 1e-5},     // form B, slices of 1, 1, 1 and 2 rows
      {{}, 16, 1, 8, 64, 4, DataType::kFloat, 1e-5},    // form A, four slices
      {{1, 2}, 7, 3, 4, 9, 5, DataType::kFloat, 1e-5},  // slices of 3 and 4 rows, tails
      {{1}, 6, 2, 8, 12, 8, DataType::kHalf, 3e-2},     // half storage
  };
  std::shared_ptr<cl::SessionImpl> small = NewSession();
  Queue small_queue = small->MakeQueue();
  for (const BackwardCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c);
    // Room for the last of four slices: the split road.
    small->SetLocalMemSizeForTesting(c.LocalBytes(c.l - 3 * (c.l / 4)));
    // The last slice takes the remainder: 5 rows in four slices are 1, 1, 1 and 2, so the limit
    // above is the need of 2 rows. For 7 rows the last of four would have 4, and two slices of 3
    // and 4 rows fit the same limit. The limit has to be set before `Create`, where the split is
    // chosen.
    BackwardProblem r(c.type, c.lead, c.l, c.h, c.e, c.s, c.ev);
    Kernel kernel = r.Create(3, small_queue.impl());
    const auto& units = std::static_pointer_cast<cl::KernelImpl>(kernel.impl())->sub_kernels();
    ASSERT_EQ(units.size(), 3u);  // Transposition, slices, then dK and dV.
    small_queue.impl()->Enqueue(kernel);
    small_queue.impl()->Wait();
    const size_t scores = r.batch * c.h * c.l * c.s;
    const std::vector<double> split_dq = DownloadAs(c.type, r.grad_q, r.q.values.size());
    const std::vector<double> split_dk = DownloadAs(c.type, r.grad_k, r.k.values.size());
    const std::vector<double> split_dv = DownloadAs(c.type, r.grad_v, r.v.values.size());
    // After a run `temp_dp` holds dS. Comparing it too helps to tell a wrong dS from a wrong
    // product built on it.
    const std::vector<double> split_ds = DownloadAs(c.type, r.temp_dp, scores);

    const cl::KernelUnit& split_unit = *units[1];
    // Recovers the number of slices from the global size, taken as 128 items per slice, head and
    // problem: four slices with a batch of 2 and 2 heads correspond to 2048 / 128 / 4 = 4. The
    // share buffers below are sized by it.
    const long split = static_cast<long>(split_unit.global_[0] / 128 / (r.batch * c.h));
    ASSERT_GE(split, 2);
    std::shared_ptr<cl::KernelUnit> v2 = Sibling(split_unit, "sdpa_backward_split_v2");
    Buffer temp_s = Scratch(c.type, scores);
    Buffer temp_dp = Scratch(c.type, scores);
    Buffer grad_q = Scratch(c.type, r.q.values.size());
    // A slice writes its own share of dK and dV instead of adding to a common result, so these
    // buffers hold `split` times the size of the gradient.
    Buffer shares_k = Scratch(c.type, split * r.k.values.size());
    Buffer shares_v = Scratch(c.type, split * r.v.values.size());
    // `trans_k` and `trans_v` still hold what the kernel above wrote in its first unit. The
    // outputs are new scratch, so agreement cannot come from leftovers.
    v2->SetArgs(r.bdout, r.bq, r.bk, r.bv, r.bmask, r.trans_k, r.trans_v, grad_q, shares_k,
                shares_v, temp_s, temp_dp);
    RunUnit(*v2);

    // The slices' shares of dK and dV, [B, split, S, H, width], added up.
    auto add_shares = [&](const Buffer& buffer, size_t count) {
      const std::vector<double> all = DownloadAs(c.type, buffer, split * count);
      // Slices divide the target rows, and dK and dV are sums over those rows, so adding the
      // shares gives the full gradient. The slice index lies inside the problem: with 4 slices,
      // share 1 of problem 1 starts at (1 * 4 + 1) * per_problem.
      const size_t per_problem = count / r.batch;
      std::vector<double> sum(count, 0.0);
      for (long b = 0; b < r.batch; ++b) {
        for (long part = 0; part < split; ++part) {
          for (size_t i = 0; i < per_problem; ++i) {
            sum[b * per_problem + i] += all[(b * split + part) * per_problem + i];
          }
        }
      }
      return sum;
    };
    {
      SCOPED_TRACE("dq");
      ExpectNearAs(c.type, DownloadAs(c.type, grad_q, r.q.values.size()), split_dq, 0, c.tolerance);
    }
    {
      SCOPED_TRACE("dS");
      ExpectNearAs(c.type, DownloadAs(c.type, temp_dp, scores), split_ds, 0, c.tolerance);
    }
    {
      SCOPED_TRACE("dk");
      ExpectNearAs(c.type, add_shares(shares_k, r.k.values.size()), split_dk, 0, c.tolerance);
    }
    {
      SCOPED_TRACE("dv");
      ExpectNearAs(c.type, add_shares(shares_v, r.v.values.size()), split_dv, 0, c.tolerance);
    }
  }
}

// softmax(scale · q·kᵀ)·v over each sequence's tokens, read through its block table, in
// double.
std::vector<double> PagedAttention(const HostTensor& q, const HostTensor& k_cache,
                                   const HostTensor& v_cache, const std::vector<int>& tables,
                                   long width, const std::vector<int>& lens, double scale) {
  // q has one row per sequence, [sequences, heads, head size]. Both caches lead with block and
  // head, but K stores the head size before the block size and V the other way round.
  const long heads = q.dims[1], head_size = q.dims[2];
  const long kv_heads = k_cache.dims[1], bs = k_cache.dims[3];
  std::vector<double> out(q.values.size());
  for (size_t s = 0; s < lens.size(); ++s) {
    for (long h = 0; h < heads; ++h) {
      const double* qr = q.values.data() + (s * heads + h) * head_size;
      std::vector<double> p(lens[s]);
      for (long t = 0; t < lens[s]; ++t) {
        // Token t sits in slot t % bs of the block named by entry t / bs of the sequence's table
        // row. With 16 slots and the row {2, 7, 0}, token 20 is slot 4 of block 7.
        const long block = tables[s * width + t / bs];
        const size_t base = (block * kv_heads + h) * head_size * bs;
        double dot = 0;
        // The components of one token's key lie bs elements apart in K, while the value components
        // read further down are contiguous.
        for (long x = 0; x < head_size; ++x) dot += qr[x] * k_cache.values[base + x * bs + t % bs];
        p[t] = dot * scale;
      }
      Softmax(p, 1, lens[s]);
      for (long x = 0; x < head_size; ++x) {
        double sum = 0;
        for (long t = 0; t < lens[s]; ++t) {
          const long block = tables[s * width + t / bs];
          sum += p[t] * v_cache.values[((block * kv_heads + h) * bs + t % bs) * head_size + x];
        }
        out[(s * heads + h) * head_size + x] = sum;
      }
    }
  }
  return out;
}

// Operands of the paged kernel. `option` and the buffers stay open to change, so a test can spoil
// one of them and create the kernel again.
struct PagedProblem {
  HostTensor q, k_cache, v_cache;
  std::vector<int> tables, lens;
  long width;
  PagedAttentionV1Option option;
  Buffer bq, bk, bv, btables, blens, temp_out, output;

  PagedProblem(DataType type, long heads, long head_size, long blocks, long block_size,
               std::vector<int> tables_, long width_, std::vector<int> lens_)
      : tables(std::move(tables_)), lens(std::move(lens_)), width(width_) {
    const long seqs = static_cast<long>(lens.size());
    q = Values(type, {seqs, heads, head_size}, 1);
    k_cache = Values(type, {blocks, heads, head_size, block_size}, 2);
    v_cache = Values(type, {blocks, heads, block_size, head_size}, 3);
    option.block_size_ = static_cast<int32_t>(block_size);
    // 48 is what the tests' three table entries of 16 slots can address, so a sequence within this
    // limit also stays within its table row.
    option.max_seq_len_ = 48;
    option.scale_ = 0.125f;
    option.stages_ = 1;
    // Value rows no sequence uses are NaN: none may reach an output.
    std::vector<bool> used(blocks * block_size, false);
    // Marks slots through the table just as the reference reads them. Lengths 1, 37 and 6 with the
    // tests' table use slot 0 of block 5, blocks 2 and 7 in full, slots 0 to 4 of block 0 and
    // slots 0 to 5 of block 3.
    for (size_t s = 0; s < lens.size(); ++s) {
      for (int t = 0; t < lens[s]; ++t)
        used[tables[s * width + t / block_size] * block_size + t % block_size] = true;
    }
    for (long b = 0; b < blocks; ++b) {
      for (long h = 0; h < heads; ++h) {
        for (long r = 0; r < block_size; ++r) {
          if (used[b * block_size + r]) continue;
          for (long x = 0; x < head_size; ++x) {
            // NaN times 0 is still NaN, so a kernel has to leave such rows out of the sum; giving
            // them a zero weight would not be enough.
            v_cache.values[((b * heads + h) * block_size + r) * head_size + x] =
                std::numeric_limits<double>::quiet_NaN();
          }
        }
      }
    }
    bq = KernelTest::Upload(q);
    bk = KernelTest::Upload(k_cache);
    bv = KernelTest::Upload(v_cache);
    btables = KernelTest::Upload(tables);
    blens = KernelTest::Upload(lens);
    temp_out = KernelTest::Scratch(DataType::kFloat, 1);
    output = KernelTest::Scratch(type, q.values.size());
  }

  // Creates from the current option and buffers, while the shapes come from the host tensors,
  // `lens` and `width`.
  Kernel Create() {
    const long seqs = static_cast<long>(lens.size());
    return PagedAttentionV1::Create(
        ClQueue().impl(), option, q.option(), bq, k_cache.option(), bk, v_cache.option(), bv,
        TensorOption(Shape({seqs, width}), DataType::kInt32), btables,
        TensorOption(Shape({seqs}), DataType::kInt32), blens,
        TensorOption(Shape({1}), DataType::kFloat), temp_out, q.option(), output);
  }

  std::vector<double> Run() {
    ClQueue().impl()->Enqueue(Create());
    ClQueue().impl()->Wait();
    return KernelTest::DownloadAs(q.type, output, q.values.size());
  }
};

TEST_F(AttentionKernelTest, PagedAttentionReadsEachSequenceThroughItsBlockTable) {
  // Lengths 1, 37 and 6 over blocks of 16: one, three (the last partial) and one block.
  const std::vector<int> tables = {5, 0, 0, 2, 7, 0, 3, 0, 0};
  for (auto [type, tolerance] : {std::pair{DataType::kFloat, 1e-5}, {DataType::kHalf, 1e-2}}) {
    SCOPED_TRACE(::testing::Message() << type);
    PagedProblem p(type, 2, 8, 8, 16, tables, 3, {1, 37, 6});
    // 0.125 repeats the scale that the problem's constructor puts into the option, so the two have
    // to change together.
    const std::vector<double> want =
        PagedAttention(p.q, p.k_cache, p.v_cache, p.tables, 3, p.lens, 0.125);
    ExpectNearAs(type, p.Run(), want, 0, tolerance);
  }
}

TEST_F(AttentionKernelTest, PagedAttentionRefusesBadShapesLengthsAndBlocks) {
  using E = std::runtime_error;
  PagedProblem p(DataType::kFloat, 2, 8, 8, 16, {5, 0, 0, 2, 7, 0, 3, 0, 0}, 3, {1, 37, 6});
  // The option is spoiled one field at a time and put right before the next case, so that the
  // errors do not mix. The table is replaced last and stays that way.
  p.option.block_size_ = 32;
  ExpectThrowWith<E>([&] { p.Create(); }, "Invalid k_cache shape [8,2,8,16]");
  p.option.block_size_ = 16;
  p.option.stages_ = 0;
  ExpectThrowWith<E>([&] { queue().impl()->Enqueue(p.Create()); },
                     "Enqueue invalid CL kernel, please compile it first!");
  p.option.stages_ = 1;
  p.option.max_seq_len_ = 32;  // Sequence 1 is longer.
  ExpectThrowWith<E>([&] { p.Run(); },
                     "PagedAttentionV1 sequence 1 has length 37, outside 1 to 32");
  p.option.max_seq_len_ = 48;
  // The cache has blocks 0 to 7, and entry 1 of sequence 1 now names 8. Its 37 tokens reach that
  // entry, so the kernel would read past the cache.
  p.btables = Upload(std::vector<int>{5, 0, 0, 2, 8, 0, 3, 0, 0});
  ExpectThrowWith<E>([&] { p.Run(); }, "PagedAttentionV1 sequence 1 names cache block 8 of 8");
  ExpectThrowWith<E>(
      [&] {
        // One option and one buffer serve for the operands, since the refusal expected here
        // concerns the kind of kernel and not its shapes.
        Buffer b = p.bq;
        TensorOption f(Shape({1}), DataType::kFloat);
        PagedAttentionV2::Create(queue().impl(), PagedAttentionV2Option(), f, b, f, b, f, b, f, b,
                                 f, b, f, b, f, b, f, b, f, b);
      },
      "CL not support kernel: PagedAttentionV2");
}

TEST_F(AttentionKernelTest, TensorCoreTypeCodes) {
  EXPECT_EQ(cl::GetTCDataTypeCode(DataType::kHalf), "TC_DTYPE_HALF");
  EXPECT_EQ(cl::GetTCDataTypeCode(DataType::kBFloat), "TC_DTYPE_BFLOAT16");
  EXPECT_EQ(cl::GetTCDataTypeCode(DataType::kUInt16), "TC_DTYPE_UINT16");
  EXPECT_EQ(cl::GetTCDataTypeCode(DataType::kFloat8_e4m3fn), "TC_DTYPE_FLOAT8_E4M3");
  // Types without a code are refused with their numeric value in the message, -1 for the unknown
  // type.
  for (auto [type, text] : {std::pair{DataType::kUInt32, "10"},
                            {DataType::kBool, "14"},
                            {DataType::kDouble, "3"},
                            {DataType::kUnknown, "-1"}}) {
    // `type` is a structured binding, which C++17 does not let a lambda capture by its plain name,
    // so the init-capture makes a copy.
    ExpectThrowWith<std::invalid_argument>([type = type] { cl::GetTCDataTypeCode(type); },
                                           std::string("Unsupport data_type: ") + text);
  }
}

}  // namespace
}  // namespace mira::testing
