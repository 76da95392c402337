// The GPT-J block and decode kernels, through the portable tensor-core layer where the device has
// none, against a GPT-J block computed on the host from the same half-precision weights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mira/kernel/transformers/transformer.h"
#include "mira/platform/cl/kernel/kernel_test_util.h"
#include "mira/platform/cl/kernel_impl.h"

namespace mira {
namespace {

using testing::ExpectRuntimeErrorWith;
using testing::KernelTest;

// The reference attention below sums a single head of 256 rows with no loop over heads, so kEmbed
// has to stay 256 unless that sum changes too. kEmbed / 128 = 2 sizes the offset tables.
constexpr long kEmbed = 256;
constexpr long kInner = 1024;
// A rotary row holds 64 values, 32 sines and then 32 cosines, which turn 32 pairs of rows.
constexpr long kRope = 64;
constexpr long kTablePositions = 12;

// A value as stored in half.
double H(double x) { return testing::HalfToFloat(testing::FloatToHalf(static_cast<float>(x))); }

std::vector<double> RandomHalf(size_t count, double scale, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(count);
  // Rounding here gives host and device the same starting values, so a difference comes from the
  // computation and not from the upload. The fixed seed makes a failure repeatable.
  for (double& x : v) x = H(dist(gen) * scale);
  return v;
}

// Loses nothing for values that have been through H, as the weights below have: they are exact in
// float and in half.
std::vector<uint16_t> Bits(const std::vector<double>& v) {
  std::vector<uint16_t> bits(v.size());
  for (size_t i = 0; i < v.size(); ++i) bits[i] = testing::FloatToHalf(static_cast<float>(v[i]));
  return bits;
}

// The tanh form of GELU, where 0.79788 is sqrt(2 / pi). It gives 0 at 0, tends to x for large x
// and to 0 for large negative x.
double Gelu(double x) {
  return 0.5 * x * (1 + std::tanh(0.7978845834732056 * (x + 0.044715 * x * x * x)));
}

// One block's weights (row-major, one row per output channel) and their encoding.
struct Model {
  // w3 widens 256 channels to 1024 and w4 narrows them again, so w3 is kInner x kEmbed and w4 is
  // kEmbed x kInner; wq, wk, wv and w5 are square.
  std::vector<double> wq, wk, wv, w3, w4, w5, ln_scale, ln_bias, rope;
  std::vector<float> b3, b4;
  std::shared_ptr<GPTJ6Coefs> coefs;

  // token is handed to the encoder along with the weights, so the block test builds a Model for
  // each case. The seeds are fixed, so the weights are equal in each Model.
  explicit Model(Session& session, int token) {
    const double s = 1.0 / 16;
    wq = RandomHalf(kEmbed * kEmbed, s, 1);
    wk = RandomHalf(kEmbed * kEmbed, s, 2);
    wv = RandomHalf(kEmbed * kEmbed, s, 3);
    w3 = RandomHalf(kInner * kEmbed, s, 4);
    // A row of w4 sums 1024 products where the other rows sum 256. Random sums four times as long
    // spread twice as far, and half the scale offsets that.
    w4 = RandomHalf(kEmbed * kInner, s / 2, 5);
    w5 = RandomHalf(kEmbed * kEmbed, s, 6);
    ln_scale = RandomHalf(kEmbed, 0.5, 7);
    // Moves the scales to between 0.5 and 1.5, so none is zero. The sum is not rounded to half
    // again, since the layer norm's scale and bias are uploaded as float.
    for (double& x : ln_scale) x += 1;
    ln_bias = RandomHalf(kEmbed, 0.1, 8);
    // Rotary rows: the sines, then the cosines, of position p.
    for (long p = 0; p < kTablePositions; ++p) {
      for (long i = 0; i < kRope; ++i) {
        // Columns i and i + 32 share an angle through i % 32. Column 0 has the angle p itself and
        // column 1 has p * 10000^(-1/32), about 0.75 p. Row 0 has sines 0 and cosines 1 and so
        // rotates nothing.
        const double f = p * std::pow(10000.0, -2.0 * (i % (kRope / 2)) / kRope);
        rope.push_back(H(i < kRope / 2 ? std::sin(f) : std::cos(f)));
      }
    }
    for (double x : RandomHalf(kInner, 0.2, 9)) b3.push_back(static_cast<float>(x));
    for (double x : RandomHalf(kEmbed, 0.2, 10)) b4.push_back(static_cast<float>(x));
    // Named arrays, because Encode6Coef takes raw pointers that must stay valid during the call.
    // The weights go in as half bits, the two biases as float.
    const auto q = Bits(wq), k = Bits(wk), v = Bits(wv), f3 = Bits(w3), f4 = Bits(w4),
               f5 = Bits(w5);
    coefs = GPTJ::Encode6Coef(session, token, kEmbed, kInner, EncodeCoefMode::kDefault, 0,
                              DataType::kHalf, q.data(), k.data(), v.data(), f3.data(), b3.data(),
                              f4.data(), b4.data(), f5.data());
  }

  // y[r] = sum over c of w[r][c] x[c] for one column.
  static std::vector<double> Apply(const std::vector<double>& w, long rows, long cols,
                                   const std::vector<double>& x) {
    // Sums in double and leaves the rounding to the caller, which places H where the kernel stores
    // half.
    std::vector<double> y(rows, 0.0);
    for (long r = 0; r < rows; ++r) {
      for (long c = 0; c < cols; ++c) y[r] += w[r * cols + c] * x[c];
    }
    return y;
  }

  std::vector<double> LayerNorm(const std::vector<double>& x) const {
    // The variance is E[x^2] - mean^2, and 1e-5 is added inside the root so that a constant column
    // does not divide by zero. x must hold the kEmbed values of one token.
    double mean = 0, square = 0;
    for (double v : x) {
      mean += v;
      square += v * v;
    }
    mean /= kEmbed;
    const double rstd = 1 / std::sqrt(square / kEmbed - mean * mean + 1e-5);
    std::vector<double> y(kEmbed);
    for (long c = 0; c < kEmbed; ++c) y[c] = H((x[c] - mean) * rstd * ln_scale[c] + ln_bias[c]);
    return y;
  }

  // Rotates the first kRope rows of each 256-row head of `x` with rotary row `position`.
  void Rotate(std::vector<double>& x, long position, bool round) const {
    for (long head = 0; head < kEmbed; head += 256) {
      for (long i = 0; i < kRope / 2; ++i) {
        // b is the sine and a the cosine for pair i. Both old values are read before either is
        // written, because each new value needs both. Rows from 64 on in the head pass unchanged.
        // `round` is set where the rotated value is stored as half and left off for the decode
        // step's query.
        const double b = rope[position * kRope + i], a = rope[position * kRope + kRope / 2 + i];
        const double x0 = x[head + 2 * i], x1 = x[head + 2 * i + 1];
        x[head + 2 * i] = a * x0 - b * x1;
        x[head + 2 * i + 1] = a * x1 + b * x0;
        if (round) {
          x[head + 2 * i] = H(x[head + 2 * i]);
          x[head + 2 * i + 1] = H(x[head + 2 * i + 1]);
        }
      }
    }
  }

  std::vector<double> Gelus(const std::vector<double>& ln) const {
    std::vector<double> y = Apply(w3, kInner, kEmbed, ln);
    // Rounds twice, as the biased sum is stored in half before the activation and GELU's result is
    // stored again after it.
    for (long r = 0; r < kInner; ++r) y[r] = H(Gelu(H(y[r] + b3[r])));
    return y;
  }
};

// Scores s (times `scale`) where the flag is set, else `select`, plus the mask, then softmax.
std::vector<double> Softmax(std::vector<double> s, const std::vector<uint8_t>& flags,
                            const std::vector<double>& mask, double scale, double select) {
  double best = -INFINITY;
  for (size_t j = 0; j < s.size(); ++j) {
    // The mask is added to closed entries too. With a select value of -1000 they come out near
    // zero beside an open entry; if no flag were set, the weights would follow the mask alone.
    s[j] = (flags[j] ? s[j] * scale : select) + mask[j];
    best = std::max(best, s[j]);
  }
  double sum = 0;
  // Subtracting the largest score makes the largest exponential 1, so nothing overflows and the
  // sum is at least 1.
  for (double& v : s) sum += (v = std::exp(v - best));
  for (double& v : s) v /= sum;
  return s;
}

// Every stage stores half, and the reference rounds at the same points; float-versus-double
// sums may still flip a rounding, which later stages carry on: a few half units in the last
// place of values of order one.
void ExpectClose(const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int bad = 0;
  for (size_t i = 0; i < got.size() && bad < 5; ++i) {
    // Written as a negated <= so that NaN counts as a mismatch. A wanted 1 allows a difference of
    // 0.012 and a wanted 0 allows 0.004. The loop ends after five reports, which keeps a wholly
    // wrong output readable.
    if (!(std::abs(got[i] - want[i]) <= 4e-3 + 8e-3 * std::abs(want[i]))) {
      ADD_FAILURE() << what << " at " << i << ": " << got[i] << " vs " << want[i];
      ++bad;
    }
  }
}

class GPTJKernelTest : public KernelTest {};

// One block call: its tokens, token columns, the local memory the device reports (0: its own)
// and the variants of the layer, attention and residual steps that these select.
struct BlockCase {
  // pad is the column stride of the outputs that hold one token per column. It must not be smaller
  // than token; the columns from token to pad - 1 are padding.
  long token, pad;
  uint64_t local_memory;
  // A null fcs skips the check of all three names.
  const char *fcs, *gemm, *adds;
};

TEST_F(GPTJKernelTest, BlockMatchesTheHostBlockInEveryVariant) {
  const auto half = DataType::kHalf;
  const char* kFcs = "GPTJFCs_global";
  const char* kFcs512 = "GPTJFCs_global_bigger512";
  const char* kGemm = "GPTJGEMMs_kz16_global";
  const char* kAdds = "GPTJAdds";
  // Pads of 600 and 1030 pass 512 and 1024, which shows in the names: layers and residual change
  // at 600, and at 1030 the layers keep their bigger512 name while the residual changes again.
  // Token 64 fills its pad exactly, and token 0 is a block with nothing to do.
  const std::vector<BlockCase> cases = {
      {5, 6, 0, kFcs, kGemm, kAdds},
      {1, 2, 0, kFcs, kGemm, kAdds},
      {64, 64, 0, kFcs, kGemm, kAdds},
      {0, 2, 0, nullptr, nullptr, nullptr},
      // Scores beyond local memory, beside one score row per work-item: kept in global memory.
      {5, 6, 64 * 5 * 4 + 129, kFcs, "GPTJGEMMs_kz16_global_bigger512", kAdds},
      {3, 600, 0, kFcs512, kGemm, "GPTJAdds_bigger512"},
      {3, 1030, 2048, kFcs512, "GPTJGEMMs_kz16_global_bigger1024", "GPTJAdds_bigger1024"},
  };
  for (const BlockCase& bc : cases) {
    const long token = bc.token, pad = bc.pad;
    SCOPED_TRACE("token " + std::to_string(token) + " of " + std::to_string(pad));
    Model m(session(), static_cast<int>(token));
    // Flag and mask rows are two entries wider than pad, so token, pad and row stride differ: 5, 6
    // and 8 in the first case. A kernel that mixed them up would read the wrong entries.
    const long token_max = pad + 2, cond = token_max, nb128 = kEmbed / 128;
    const std::vector<double> x = RandomHalf(token * kEmbed, 1.0, 11);
    std::vector<int32_t> positions(token);
    // Gives rows 3, 10, 5, 0, 7 and so on. They are out of order, so using the column number in
    // place of the position would fail, and the remainder keeps them inside the 12-row table.
    for (long t = 0; t < token; ++t)
      positions[t] = static_cast<int32_t>((t * 7 + 3) % kTablePositions);
    std::vector<uint8_t> flags(token * cond);
    std::vector<double> mask = RandomHalf(token * cond, 0.5, 12);
    for (long t = 0; t < token; ++t) {
      for (long j = 0; j < cond; ++j) flags[t * cond + j] = j <= t;  // causal
    }
    GPTJBlockOption option;
    // The host Softmax below is called with the same 1/16 and -1000, so both places have to change
    // together. 1/16 is 1 / sqrt(256).
    option.rev_div_scale_ = 1.0f / 16;
    option.select_val_ = -1000.0f;
    option.rope_length_ = kRope;
    const auto& c = *m.coefs;
    option.SetCompressedSize(c.compressed_size_q_, c.compressed_size_k_, c.compressed_size_v_,
                             c.compressed_size_fc3_, c.compressed_size_fc4_,
                             c.compressed_size_fc5_);
    auto opt = [](std::vector<long> dims, DataType type) {
      return TensorOption(Shape(dims), type);
    };
    auto bytes_of = [&](const std::vector<char>& v) {
      return Upload(std::vector<uint8_t>(v.begin(), v.end()));
    };
    auto ints = [&](const std::vector<int32_t>& v) { return Upload(v); };
    auto floats = [&](const std::vector<double>& v) { return UploadAs(DataType::kFloat, v); };
    // For an even pad the first term is pad * token, so 256 * pad is the larger while token stays
    // below 256, as it does here: pad 6 and token 5 give 30 against 1536.
    const long scratch = std::max(nb128 * (pad / 2) * token, kEmbed * pad);
    // The order is that of in_opt and of Create's arguments. An empty block still passes a
    // one-element buffer for each operand whose size depends on token.
    Buffer in[] = {token > 0 ? UploadAs(half, x) : Scratch(half, 1),
                   floats(m.ln_scale),
                   floats(m.ln_bias),
                   UploadAs(half, m.rope),
                   token > 0 ? ints(positions) : Scratch(DataType::kInt32, 1),
                   bytes_of(c.coef_q_),
                   bytes_of(c.coef_k_),
                   bytes_of(c.coef_v_),
                   bytes_of(c.coef_fc3_),
                   bytes_of(c.coef_fc4_),
                   bytes_of(c.coef_fc5_),
                   ints(c.block_qkv_offsets_),
                   ints(c.block_fc3_offsets_),
                   ints(c.fc4_offsets_),
                   ints(c.fc5_offsets_),
                   token > 0 ? Upload(flags) : Scratch(DataType::kUInt8, 1),
                   token > 0 ? UploadAs(half, mask) : Scratch(half, 1)};
    const TensorOption in_opt[] = {opt({token, kEmbed}, half),
                                   opt({kEmbed}, DataType::kFloat),
                                   opt({kEmbed}, DataType::kFloat),
                                   opt({kTablePositions, kRope}, half),
                                   opt({token}, DataType::kInt32),
                                   opt({static_cast<long>(c.coef_q_.size())}, DataType::kInt8),
                                   opt({static_cast<long>(c.coef_k_.size())}, DataType::kInt8),
                                   opt({static_cast<long>(c.coef_v_.size())}, DataType::kInt8),
                                   opt({static_cast<long>(c.coef_fc3_.size())}, DataType::kInt8),
                                   opt({static_cast<long>(c.coef_fc4_.size())}, DataType::kInt8),
                                   opt({static_cast<long>(c.coef_fc5_.size())}, DataType::kInt8),
                                   opt({4 * nb128}, DataType::kInt32),
                                   opt({kInner / 128}, DataType::kInt32),
                                   opt({16 * nb128}, DataType::kInt32),
                                   opt({nb128}, DataType::kInt32),
                                   opt({token, cond}, DataType::kUInt8),
                                   opt({token, cond}, half)};
    // Outputs 0, 6 and 7 hold a token per column with stride pad, while input 0 and output 10 hold
    // a token per row. The comparisons below index them accordingly.
    const TensorOption out_opt[] = {opt({kEmbed, pad}, half),
                                    opt({pad, kRope}, half),
                                    opt({kEmbed, pad}, half),
                                    opt({kEmbed, token_max}, half),
                                    opt({kEmbed, token_max}, half),
                                    opt({kInner, pad}, half),
                                    opt({kEmbed, pad}, half),
                                    opt({kEmbed, pad}, half),
                                    opt({nb128, 2, 128, pad}, DataType::kFloat),
                                    opt({scratch}, half),
                                    opt({token, kEmbed}, half)};
    Buffer out[11];
    for (int i = 0; i < 11; ++i) {
      // Output 10 has no elements when token is 0. One is allocated all the same, so that there is
      // a byte to look at afterwards.
      out[i] = Scratch(out_opt[i].data_type_, std::max<int64_t>(out_opt[i].size(), 1));
    }
    Kernel kernel;
    {
      // The limit lives in this inner scope so that it governs Create, by whose end the variants
      // are chosen, and is gone before the kernel runs. The optional stays empty when the case
      // asks for no limit.
      std::optional<testing::LocalMemoryLimit> limit;
      if (bc.local_memory != 0) limit.emplace(bc.local_memory);
      kernel = GPTJ::Create(queue().impl(), option, in_opt[0], in[0], in_opt[1], in[1], in_opt[2],
                            in[2], in_opt[3], in[3], in_opt[4], in[4], in_opt[5], in[5], in_opt[6],
                            in[6], in_opt[7], in[7], in_opt[8], in[8], in_opt[9], in[9], in_opt[10],
                            in[10], in_opt[11], in[11], in_opt[12], in[12], in_opt[13], in[13],
                            in_opt[14], in[14], in_opt[15], in[15], in_opt[16], in[16], out_opt[0],
                            out[0], out_opt[1], out[1], out_opt[2], out[2], out_opt[3], out[3],
                            out_opt[4], out[4], out_opt[5], out[5], out_opt[6], out[6], out_opt[7],
                            out[7], out_opt[8], out[8], out_opt[9], out[9], out_opt[10], out[10]);
    }
    if (bc.fcs != nullptr) {
      const auto& units = std::static_pointer_cast<cl::KernelImpl>(kernel.impl())->sub_kernels();
      // Ends the test here if the list is shorter, before the indexing below could run past it.
      ASSERT_EQ(units.size(), 5u);
      EXPECT_EQ(units[2]->name_, bc.fcs);
      EXPECT_EQ(units[3]->name_, bc.gemm);
      EXPECT_EQ(units[4]->name_, bc.adds);
    }
    queue().Enqueue(kernel);
    queue().Wait();
    if (token == 0) {
      // 0xab is what the Scratch buffer is expected to hold still.
      EXPECT_EQ(Download<uint8_t>(out[10], 1)[0], 0xab);  // nothing written
      continue;
    }

    // The host block, column by column (token t).
    std::vector<std::vector<double>> ln(token), q(token), k(token), v(token), gelu(token);
    for (long t = 0; t < token; ++t) {
      ln[t] =
          m.LayerNorm(std::vector<double>(x.begin() + t * kEmbed, x.begin() + (t + 1) * kEmbed));
      q[t] = Model::Apply(m.wq, kEmbed, kEmbed, ln[t]);
      k[t] = Model::Apply(m.wk, kEmbed, kEmbed, ln[t]);
      v[t] = Model::Apply(m.wv, kEmbed, kEmbed, ln[t]);
      // Query, key and value are rounded to half before the rotation, which then rounds query and
      // key once more. The value is not rotated.
      for (long r = 0; r < kEmbed; ++r) {
        q[t][r] = H(q[t][r]);
        k[t][r] = H(k[t][r]);
        v[t][r] = H(v[t][r]);
      }
      m.Rotate(q[t], positions[t], true);
      m.Rotate(k[t], positions[t], true);
      gelu[t] = m.Gelus(ln[t]);
    }
    std::vector<double> want_out(token * kEmbed), want_attention(kEmbed * pad, 0.0),
        want_fc4(kEmbed * pad, 0.0);
    for (long t = 0; t < token; ++t) {
      std::vector<double> s(token, 0.0);
      for (long j = 0; j < token; ++j) {
        for (long d = 0; d < 256; ++d) s[j] += q[t][d] * k[j][d];
      }
      std::vector<double> f(flags.begin() + t * cond, flags.begin() + t * cond + token);
      // Row t starts at t * cond, and only its first token entries count: with cond 8 and token 5,
      // entries 5 to 7 are left out.
      std::vector<uint8_t> fl(flags.begin() + t * cond, flags.begin() + t * cond + token);
      std::vector<double> mk(mask.begin() + t * cond, mask.begin() + t * cond + token);
      const std::vector<double> p = Softmax(s, fl, mk, 1.0 / 16, -1000.0);
      std::vector<double> o(kEmbed, 0.0);
      for (long d = 0; d < kEmbed; ++d) {
        for (long j = 0; j < token; ++j) o[d] += p[j] * v[j][d];
        // Rounded before use, because fc5 below takes the attention output as stored in half.
        o[d] = H(o[d]);
        want_attention[d * pad + t] = o[d];
      }
      // Both branches start from the same layer norm, one through GELU and w4, the other through
      // attention and w5, and they meet in the residual sum.
      const std::vector<double> fc4 = Model::Apply(m.w4, kEmbed, kInner, gelu[t]);
      const std::vector<double> fc5 = Model::Apply(m.w5, kEmbed, kEmbed, o);
      for (long r = 0; r < kEmbed; ++r) {
        want_fc4[r * pad + t] = H(fc4[r] + m.b4[r]);
        // Three roundings lead here: fc4 with its bias, fc5, and the final sum.
        want_out[t * kEmbed + r] = H(x[t * kEmbed + r] + want_fc4[r * pad + t] + H(fc5[r]));
      }
    }
    auto got = [&](int i) { return DownloadAs(half, out[i], out_opt[i].size()); };
    // Output 0 is compared whole, so the zeros left in the padding columns are part of what the
    // kernel must produce.
    std::vector<double> want_ln(kEmbed * pad, 0.0);
    for (long t = 0; t < token; ++t) {
      for (long r = 0; r < kEmbed; ++r) want_ln[r * pad + t] = ln[t][r];
    }
    ExpectClose(got(0), want_ln, "layer norm");
    const std::vector<double> attention = got(6), fc4 = got(7);
    std::vector<double> attention_cols, fc4_cols, want_attention_cols, want_fc4_cols;
    // Only token columns are picked out of attention and fc4, so what their padding holds is left
    // open.
    for (long r = 0; r < kEmbed; ++r) {
      for (long t = 0; t < token; ++t) {
        attention_cols.push_back(attention[r * pad + t]);
        want_attention_cols.push_back(want_attention[r * pad + t]);
        fc4_cols.push_back(fc4[r * pad + t]);
        want_fc4_cols.push_back(want_fc4[r * pad + t]);
      }
    }
    ExpectClose(attention_cols, want_attention_cols, "attention");
    ExpectClose(fc4_cols, want_fc4_cols, "fc4");
    ExpectClose(got(10), want_out, "block output");
  }
}

// The decode step's operands: inputs and outputs in the kernel's order.
struct DecodeCall {
  std::vector<TensorOption> in_opt, out_opt;
  std::vector<Buffer> in, out;

  // Passes 17 inputs and 7 outputs by position, so the four vectors have to be filled in that
  // order first.
  Kernel Create(const GPTJDecodeOption& o, const std::shared_ptr<IQueueImpl>& q) {
    return GPTJ::Create(q, o, in_opt[0], in[0], in_opt[1], in[1], in_opt[2], in[2], in_opt[3],
                        in[3], in_opt[4], in[4], in_opt[5], in[5], in_opt[6], in[6], in_opt[7],
                        in[7], in_opt[8], in[8], in_opt[9], in[9], in_opt[10], in[10], in_opt[11],
                        in[11], in_opt[12], in[12], in_opt[13], in[13], in_opt[14], in[14],
                        in_opt[15], in[15], in_opt[16], in[16], out_opt[0], out[0], out_opt[1],
                        out[1], out_opt[2], out[2], out_opt[3], out[3], out_opt[4], out[4],
                        out_opt[5], out[5], out_opt[6], out[6]);
  }
};

// The decode step's input descriptions: flags and mask have `rows` rows of `cond`.
std::vector<TensorOption> DecodeInputOptions(const GPTJ6Coefs& c, long rows, long cond) {
  const auto half = DataType::kHalf;
  const long nb128 = kEmbed / 128;
  auto opt = [](std::vector<long> dims, DataType type) { return TensorOption(Shape(dims), type); };
  auto bytes = [&](const std::vector<char>& v) {
    return opt({static_cast<long>(v.size())}, DataType::kInt8);
  };
  // The step takes one token, hence no token axis on the first entry and a single position.
  // Entries 11 to 14 are the offset tables, with 8, 8, 32 and 2 values.
  return {opt({kEmbed}, half),
          opt({kEmbed}, DataType::kFloat),
          opt({kEmbed}, DataType::kFloat),
          opt({kTablePositions, kRope}, half),
          opt({1}, DataType::kInt32),
          bytes(c.coef_q_),
          bytes(c.coef_k_),
          bytes(c.coef_v_),
          bytes(c.coef_fc3_),
          bytes(c.coef_fc4_),
          bytes(c.coef_fc5_),
          opt({4 * nb128}, DataType::kInt32),
          opt({kInner / 128}, DataType::kInt32),
          opt({16 * nb128}, DataType::kInt32),
          opt({nb128}, DataType::kInt32),
          opt({rows, cond}, DataType::kUInt8),
          opt({rows, cond}, half)};
}

TEST_F(GPTJKernelTest, DecodeMatchesTheHostStep) {
  const auto half = DataType::kHalf;
  // The caches have 9 columns and the flag and mask rows 11 entries, so a swap of the two strides
  // would show.
  const long max_token = 9, cond = 11, nb128 = kEmbed / 128;
  // One Model serves each token count below, because a step handles one new token however many are
  // cached.
  Model m(session(), 1);
  const auto& c = *m.coefs;
  // token counts the cached tokens together with the new one: 7 writes column 6 and attends to
  // columns 0 to 6, 1 attends to itself alone, and 0 must write nothing.
  for (long token : {7L, 1L, 0L}) {
    SCOPED_TRACE("token " + std::to_string(token));
    const std::vector<double> x = RandomHalf(kEmbed, 1.0, 21);
    const std::vector<double> k_cache = RandomHalf(kEmbed * max_token, 1.0, 22);
    const std::vector<double> v_cache = RandomHalf(kEmbed * max_token, 1.0, 23);
    const std::vector<double> mask = RandomHalf(max_token * cond, 0.5, 24);
    std::vector<uint8_t> flags(max_token * cond);
    // For token 7 the row in use starts at 6 * 11 = 66. Index 68 leaves 3 when divided by 5, which
    // closes entry 2, so the select value takes part.
    for (size_t i = 0; i < flags.size(); ++i) flags[i] = i % 5 != 3;
    const int32_t position = 5;
    GPTJDecodeOption option;
    option.rev_div_scale_ = 1.0f / 16;
    option.select_val_ = -1000.0f;
    option.rope_length_ = kRope;
    option.token_ = static_cast<int32_t>(token);
    auto opt = [](std::vector<long> dims, DataType type) {
      return TensorOption(Shape(dims), type);
    };
    auto bytes_of = [&](const std::vector<char>& v) {
      return Upload(std::vector<uint8_t>(v.begin(), v.end()));
    };
    DecodeCall call;
    call.in_opt = DecodeInputOptions(c, max_token, cond);
    // Query, key, value and fc3 use the decode offset tables here, while fc4 and fc5 use the same
    // tables as the block.
    call.in = {UploadAs(half, x),
               UploadAs(DataType::kFloat, m.ln_scale),
               UploadAs(DataType::kFloat, m.ln_bias),
               UploadAs(half, m.rope),
               Upload(std::vector<int32_t>{position}),
               bytes_of(c.coef_q_),
               bytes_of(c.coef_k_),
               bytes_of(c.coef_v_),
               bytes_of(c.coef_fc3_),
               bytes_of(c.coef_fc4_),
               bytes_of(c.coef_fc5_),
               Upload(c.decode_qkv_offsets_),
               Upload(c.decode_fc3_offsets_),
               Upload(c.fc4_offsets_),
               Upload(c.fc5_offsets_),
               Upload(flags),
               UploadAs(half, mask)};
    call.out_opt = {opt({kEmbed}, half),
                    opt({kRope}, half),
                    opt({kEmbed, max_token}, half),
                    opt({kEmbed, max_token}, half),
                    opt({kInner}, half),
                    opt({kEmbed}, half),
                    opt({kEmbed}, half)};
    // Outputs 2 and 3 are read as well as written: they start as filled caches, and the step puts
    // one column into each.
    call.out = {Scratch(half, kEmbed),   Scratch(half, kRope),  UploadAs(half, k_cache),
                UploadAs(half, v_cache), Scratch(half, kInner), Scratch(half, kEmbed),
                Scratch(half, kEmbed)};
    queue().Enqueue(call.Create(option, queue().impl()));
    queue().Wait();
    if (token == 0) {
      EXPECT_EQ(Download<uint8_t>(call.out[6], 1)[0], 0xab);  // nothing written
      continue;
    }

    // The host step: q stays in float, k and v are stored in the caches' column token - 1.
    const std::vector<double> ln = m.LayerNorm(x);
    std::vector<double> q = Model::Apply(m.wq, kEmbed, kEmbed, ln);
    std::vector<double> k = Model::Apply(m.wk, kEmbed, kEmbed, ln);
    std::vector<double> v = Model::Apply(m.wv, kEmbed, kEmbed, ln);
    for (long r = 0; r < kEmbed; ++r) {
      k[r] = H(k[r]);
      v[r] = H(v[r]);
    }
    m.Rotate(q, position, false);
    m.Rotate(k, position, true);
    // The copies keep the random columns on both sides of the new one. The caches are compared
    // whole, so the kernel has to leave those columns alone.
    std::vector<double> kc = k_cache, vc = v_cache;
    for (long r = 0; r < kEmbed; ++r) {
      kc[r * max_token + token - 1] = k[r];
      vc[r * max_token + token - 1] = v[r];
    }
    std::vector<double> s(token, 0.0);
    // Runs over the updated cache, so the new token's own key is among those scored.
    for (long j = 0; j < token; ++j) {
      for (long d = 0; d < 256; ++d) s[j] += q[d] * kc[d * max_token + j];
    }
    const long row = (token - 1) * cond;
    const std::vector<double> p = Softmax(
        s, std::vector<uint8_t>(flags.begin() + row, flags.begin() + row + token),
        std::vector<double>(mask.begin() + row, mask.begin() + row + token), 1.0 / 16, -1000.0);
    std::vector<double> o(kEmbed, 0.0);
    for (long d = 0; d < kEmbed; ++d) {
      for (long j = 0; j < token; ++j) o[d] += p[j] * vc[d * max_token + j];
      o[d] = H(o[d]);
    }
    const std::vector<double> gelu = m.Gelus(ln);
    const std::vector<double> fc4 = Model::Apply(m.w4, kEmbed, kInner, gelu);
    const std::vector<double> fc5 = Model::Apply(m.w5, kEmbed, kEmbed, o);
    std::vector<double> want(kEmbed);
    // The terms are added unrounded and only the sum is stored, unlike in the block, where fc4 and
    // fc5 are rounded first.
    for (long r = 0; r < kEmbed; ++r) want[r] = H(x[r] + fc4[r] + m.b4[r] + fc5[r]);
    auto got = [&](int i) { return DownloadAs(half, call.out[i], call.out_opt[i].size()); };
    ExpectClose(got(0), ln, "layer norm");
    ExpectClose(got(2), kc, "key cache");
    ExpectClose(got(3), vc, "value cache");
    ExpectClose(got(4), gelu, "GELU");
    ExpectClose(got(5), o, "attention");
    ExpectClose(got(6), want, "output");
  }

  // Positions and offsets read from the device are checked before the device follows them.
  GPTJDecodeOption option;
  option.rope_length_ = kRope;
  option.token_ = 1;
  // Builds a one-token call with a valid position and valid offsets, swaps one input and expects a
  // throw from creating or enqueueing. The other inputs can be plain scratch, since the refusal
  // has to come before the device works on them.
  auto refused = [&](int input, const Buffer& replacement, const std::string& message) {
    DecodeCall call;
    auto opt = [](std::vector<long> dims, DataType type) {
      return TensorOption(Shape(dims), type);
    };
    call.in_opt = DecodeInputOptions(c, 1, 1);
    for (const auto& o : call.in_opt) call.in.push_back(Scratch(o.data_type_, o.size()));
    call.in[4] = Upload(std::vector<int32_t>{0});
    call.in[11] = Upload(c.decode_qkv_offsets_);
    call.in[12] = Upload(c.decode_fc3_offsets_);
    call.in[13] = Upload(c.fc4_offsets_);
    call.in[14] = Upload(c.fc5_offsets_);
    // Has to follow the valid values above, or they would overwrite the replacement.
    call.in[input] = replacement;
    call.out_opt = {opt({kEmbed}, half),    opt({kRope}, half),  opt({kEmbed, 1}, half),
                    opt({kEmbed, 1}, half), opt({kInner}, half), opt({kEmbed}, half),
                    opt({kEmbed}, half)};
    for (const auto& o : call.out_opt) call.out.push_back(Scratch(o.data_type_, o.size()));
    ExpectRuntimeErrorWith([&] { queue().Enqueue(call.Create(option, queue().impl())); }, message);
  };
  // The table's rows are 0 to 11, so 12 is the first position outside it.
  refused(4, Upload(std::vector<int32_t>{12}),
          "GPTJDecode position 0 is 12, outside the 12-row rotary table");
  std::vector<int32_t> bad = c.fc5_offsets_;
  // An offset equal to the byte count points just past the last coefficient. Entry 1 is the last
  // of the table's two.
  bad[1] = static_cast<int32_t>(c.coef_fc5_.size());
  refused(
      14, Upload(bad),
      "GPTJDecode fc5_offsets entry 1 is " + std::to_string(c.coef_fc5_.size()) + ", outside the");
}

}  // namespace
}  // namespace mira
