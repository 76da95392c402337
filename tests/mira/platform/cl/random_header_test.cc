// Device tests of the kernel header random.h against a host Philox4x32-10 and the published
// test vectors.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mira/platform/cl/cl_header_test.h"

namespace mira {
namespace test {
namespace {

using Block = std::array<uint32_t, 4>;

// One round maps (c0, c1, c2, c3) to (hi(p1) ^ c1 ^ k0, lo(p1), hi(p0) ^ c3 ^ k1, lo(p0)). The
// order of the four results matters, since the next round multiplies words 0 and 2 again.
Block PhiloxRound(const Block& c, uint32_t k0, uint32_t k1) {
  // The constant is widened to 64 bits before multiplying. A 32-bit product would drop the high
  // half that is mixed in below.
  const uint64_t p0 = uint64_t{0xD2511F53u} * c[0];
  const uint64_t p1 = uint64_t{0xCD9E8D57u} * c[2];
  return {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<uint32_t>(p1),
          static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<uint32_t>(p0)};
}

// Host reference for the ten-round block function. The key is taken by value, so the bumps stay
// local and the caller can reuse its key for the next block.
Block Philox(Block c, uint32_t k0, uint32_t k1) {
  for (int round = 0; round < 10; ++round) {
    // The key is bumped before each round but the first, nine times in all, so round 0 uses the
    // caller's key unchanged.
    if (round) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    c = PhiloxRound(c, k0, k1);
  }
  return c;
}

// The words a work-item draws: B0 = Philox(offset, subsequence) under the seed, B(k+1) =
// Philox(Bk), each handed out x, y, z, w.
std::vector<uint32_t> Stream(uint64_t seed, uint64_t subsequence, uint64_t offset, size_t count) {
  // The low half of the seed is the first key word and the high half the second.
  const uint32_t k0 = static_cast<uint32_t>(seed), k1 = static_cast<uint32_t>(seed >> 32);
  // The starting counter holds the offset in words 0 and 1 and the subsequence in words 2 and 3,
  // low half first.
  Block block =
      Philox({static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
              static_cast<uint32_t>(subsequence), static_cast<uint32_t>(subsequence >> 32)},
             k0, k1);
  std::vector<uint32_t> words;
  // Whole blocks are appended and the surplus is cut off afterwards: a count of 27 takes 7 blocks,
  // 28 words, and drops the last.
  while (words.size() < count) {
    words.insert(words.end(), block.begin(), block.end());
    // The output block is the next input, so the stream is a chain and a later block can't be
    // reached without computing those before it.
    block = Philox(block, k0, k1);
  }
  words.resize(count);
  return words;
}

// Maps a word into the open interval (0, 1). The added 2^-33 keeps word 0 above zero. Converting
// 0xffffffff to float rounds up to 2^32, which would give 1.0, so fmin caps the result at the
// largest float below 1.
float Uniform(uint32_t word) {
  return std::fmin(static_cast<float>(word) * 0x1.0p-32f + 0x1.0p-33f, 0x1.fffffep-1f);
}

// The Box-Muller pair of two words, in double.
std::array<double, 2> BoxMuller(uint32_t x, uint32_t y) {
  // Evaluated in float and only then widened, so u carries float rounding. It isn't capped as in
  // Uniform and can be exactly 1, where the logarithm is 0. The 2^-33 term keeps it off zero,
  // where the logarithm would be infinite.
  const double u = static_cast<float>(x) * 0x1.0p-32f + 0x1.0p-33f;
  // A full turn divided by 2^32. The angle is (y + 1/2) steps, so y = 0x40000000 lands just past a
  // quarter turn.
  const double step = 0x1.921fb6p-30f;
  const double v = y * step + step / 2;
  const double s = std::sqrt(-2.0 * std::log(u));
  // Sine side first, cosine side second. The expected values in the tests index the pair in this
  // order.
  return {std::sin(v) * s, std::cos(v) * s};
}

class RandomHeaderTest : public ClHeaderTest {
 public:
  // Builds "common.h", "static_assert.h", "random.h" and the kernel, as the random kernels do.
  ::cl::Program BuildRandom(const std::string& kernel, const std::string& options = "") {
    return Build({"common.h", "static_assert.h", "random.h"}, kernel, options);
  }

  // Runs `body` on `items` work-items, each with its generator started as the random kernels
  // start it, writing `per_item` 32-bit values through `o`; returns all of them.
  std::vector<uint32_t> Draw(const std::string& body, size_t items, size_t per_item, cl_ulong seed,
                             cl_ulong offset) {
    // The global id is passed as the subsequence, so work-item i draws what Stream(seed, i,
    // offset, n) predicts. Each item writes its own slice of PER_ITEM words, so a body must stay
    // below o[PER_ITEM].
    const std::string kernel =
        "__kernel void draw(__global uint* out, DECL_PHILOX_STATE(philox_args)) {\n"
        "  philox4x32_state_t state;\n"
        "  rand_init(philox_args_seed, (ulong)get_global_id(0), philox_args_offset, &state);\n"
        "  __global uint* o = out + PER_ITEM * get_global_id(0);\n" +
        body + "}\n";
    ::cl::Program program = BuildRandom(kernel, "-DPER_ITEM=" + std::to_string(per_item));
    cl_int status = CL_SUCCESS;
    ::cl::Kernel k(program, "draw", &status);
    EXPECT_EQ(status, CL_SUCCESS);
    // An empty result makes the size assertion in the calling test stop it before it indexes the
    // data.
    if (status != CL_SUCCESS) return {};
    ::cl::Buffer out = cl().Upload(std::vector<uint32_t>(per_item * items));
    k.setArg(0, out);
    // The arguments are set as cl_ulong because the size handed to OpenCL comes from the C++ type.
    // Seed precedes offset, in the order of the parameters that DECL_PHILOX_STATE adds after the
    // buffer.
    k.setArg(1, seed);
    k.setArg(2, offset);
    EXPECT_EQ(cl().Run(k, ::cl::NDRange(items)), CL_SUCCESS);
    return cl().Download<uint32_t>(out, per_item * items);
  }
};

// Checks the device function and the host Philox against the same vectors. The stream tests below
// rely on the host version, so this test also vouches for their reference.
TEST_F(RandomHeaderTest, BlockFunctionMatchesPublishedVectors) {
  // Each row is ten words: counter in 0 to 3, key in 4 and 5, and the result written to 6 to 9.
  const std::string kernel = R"CLC(
__kernel void block(__global uint* data) {
  __global uint* row = data + 10 * get_global_id(0);
  uint4 out = philox4x32_10(vload4(0, row), vload2(0, row + 4));
  vstore4(out, 0, row + 6);
}
)CLC";
  const struct {
    Block ctr;
    std::array<uint32_t, 2> key;
    Block expected;
  } cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{~0u, ~0u, ~0u, ~0u}, {~0u, ~0u}, {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  std::vector<uint32_t> data;
  for (const auto& c : cases) {
    data.insert(data.end(), c.ctr.begin(), c.ctr.end());
    data.insert(data.end(), c.key.begin(), c.key.end());
    // Reserves the four result words of the row. The kernel overwrites them.
    data.insert(data.end(), 4, 0);
  }
  data = RunOnBuffer(BuildRandom(kernel), "block", data, ::cl::NDRange(3));
  ASSERT_EQ(data.size(), 30u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Block({data[10 * i + 6], data[10 * i + 7], data[10 * i + 8], data[10 * i + 9]}),
              cases[i].expected)
        << "case " << i;
    EXPECT_EQ(Philox(cases[i].ctr, cases[i].key[0], cases[i].key[1]), cases[i].expected);
  }
}

// The counter acts as one 128-bit number with its lowest word first, and it wraps to zero after
// the largest value.
TEST_F(RandomHeaderTest, CounterStepCarriesAcrossWords) {
  const std::string kernel = R"CLC(
__kernel void next(__global uint* data) {
  philox4x32_state_t state;
  rand_init(0, 0, 0, &state);
  state.ctr = vload4(get_global_id(0), data);
  philox4x32_next(&state);
  vstore4(state.ctr, get_global_id(0), data);
}
)CLC";
  // Each row is a counter and its expected successor. The carry travels one word further from row
  // to row, and the last row overflows all four.
  const Block cases[][2] = {
      {{5, 7, 9, 11}, {6, 7, 9, 11}},       {{~0u, 7, 9, 11}, {0, 8, 9, 11}},
      {{~0u, ~0u, 9, 11}, {0, 0, 10, 11}},  {{~0u, ~0u, ~0u, 11}, {0, 0, 0, 12}},
      {{~0u, ~0u, ~0u, ~0u}, {0, 0, 0, 0}},
  };
  std::vector<uint32_t> counters, expected;
  for (const auto& c : cases) {
    counters.insert(counters.end(), c[0].begin(), c[0].end());
    expected.insert(expected.end(), c[1].begin(), c[1].end());
  }
  EXPECT_EQ(RunOnBuffer(BuildRandom(kernel), "next", counters, ::cl::NDRange(std::size(cases))),
            expected);
}

TEST_F(RandomHeaderTest, DrawsFollowThePerWorkItemStream) {
  // rand and rand4 mixed so that rand4 starts at every word position: together they hand out
  // consecutive words of the item's stream.
  const std::string body = R"CLC(
  o[0] = rand(&state);
  vstore4(rand4(&state), 0, o + 1);   // from word 1
  o[5] = rand(&state);
  o[6] = rand(&state);
  vstore4(rand4(&state), 0, o + 7);   // from word 3
  o[11] = rand(&state);
  vstore4(rand4(&state), 0, o + 12);  // from word 0
  vstore4(rand4(&state), 0, o + 16);
  o[20] = rand(&state);
  o[21] = rand(&state);
  vstore4(rand4(&state), 0, o + 22);  // from word 2
  o[26] = rand(&state);
)CLC";
  // The body makes 7 single draws and 5 four-wide draws: 7 + 5 * 4 = 27 words.
  const size_t items = 6, words = 27;
  // The halves of both values differ, so swapping high and low words, or seed and offset, would
  // change the stream.
  const cl_ulong seed = 0x0123456789abcdefull, offset = 0xfedcba9876543210ull;
  const std::vector<uint32_t> got = Draw(body, items, words, seed, offset);
  ASSERT_EQ(got.size(), items * words);
  for (size_t item = 0; item < items; ++item) {
    const std::vector<uint32_t> drawn(got.begin() + words * item, got.begin() + words * (item + 1));
    EXPECT_EQ(drawn, Stream(seed, item, offset, words)) << "work-item " << item;
  }
}

TEST_F(RandomHeaderTest, UniformValuesLieStrictlyInsideZeroOne) {
  // The generator state is set to chosen words, the extremes first.
  const std::string kernel = R"CLC(
__kernel void uniform(__global uint* data) {
  size_t i = get_global_id(0);
  philox4x32_state_t state;
  rand_init(0, 0, 0, &state);
  state.ctr = vload4(i, data);
  float4 four = rand_uniform4(&state);
  state.ctr = vload4(i, data);
  float one = rand_uniform(&state);
  state.ctr = vload4(i, data);
  float4 range4 = rand_uniform_range4(&state, 0.5f, 1.0f);
  state.ctr = vload4(i, data);
  float range = rand_uniform_range(&state, -3.0f, 1.0f);
  __global float* out = (__global float*)data + 4 * get_global_size(0) + 16 * i;
  vstore4(four, 0, out);
  out[4] = one;
  vstore4(range4, 0, out + 8);
  out[12] = range;
}
)CLC";
  // 0xffffff80 lies halfway between two floats and rounds up to 2^32, while 0xffffff7f rounds down
  // to 0xffffff00, so the two words sit on either side of the point where the cap takes effect.
  std::vector<uint32_t> words = {0xffffffffu, 0u,          0xffffff80u, 0xffffff7fu,
                                 0xfffffe00u, 1u,          0x80000000u, 0x7fffffffu,
                                 0x12345678u, 0xdeadbeefu, 0xffffffc0u, 0x00000100u};
  const size_t items = words.size() / 4;
  std::vector<uint32_t> data = words;
  data.resize(words.size() + 16 * items, 0);
  data = RunOnBuffer(BuildRandom(kernel), "uniform", data, ::cl::NDRange(items));
  ASSERT_EQ(data.size(), words.size() + 16 * items);
  const auto* out = reinterpret_cast<const float*>(data.data() + words.size());
  for (size_t i = 0; i < items; ++i) {
    for (int lane = 0; lane < 4; ++lane) {
      const uint32_t word = words[4 * i + lane];
      const float u = out[16 * i + lane];
      EXPECT_GT(u, 0.0f) << std::hex << word;
      EXPECT_LT(u, 1.0f) << std::hex << word;
      EXPECT_EQ(u, Uniform(word)) << std::hex << word;
      const float r = out[16 * i + 8 + lane];
      // The lower bound is inclusive: a tiny value scaled and added to 0.5 can round back to 0.5.
      // The upper bound must still be excluded.
      EXPECT_GE(r, 0.5f) << std::hex << word;
      EXPECT_LT(r, 1.0f) << std::hex << word;
    }
    // The scalar form takes the first word of the block, so it must agree with lane 0.
    EXPECT_EQ(out[16 * i + 4], Uniform(words[4 * i])) << "scalar form, item " << i;
    EXPECT_GE(out[16 * i + 12], -3.0f);
    EXPECT_LT(out[16 * i + 12], 1.0f);
  }
  // The smallest word gives 2^-33; a word that rounds to 1.0 gives the largest float below 1.
  EXPECT_EQ(out[1], 0x1.0p-33f);
  EXPECT_EQ(out[0], 0x1.fffffep-1f);
}

TEST_F(RandomHeaderTest, NormalDrawsPairAndCacheBoxMullerValues) {
  // rand_normal twice uses one pair; a log-normal draw after a normal one starts a new pair and
  // so does the normal draw after it; then the four-wide forms, and the next raw word shows how
  // many words were consumed.
  const std::string body = R"CLC(
  __global float* f = (__global float*)o;
  f[0] = rand_normal(&state);
  f[1] = rand_normal(&state);
  f[2] = rand_log_normal(&state, 0.5f, 2.0f);
  f[3] = rand_normal(&state);
  f[4] = rand_log_normal(&state, 0.5f, 2.0f);
  f[5] = rand_log_normal(&state, 0.5f, 2.0f);
  vstore4(rand_normal4(&state), 0, f + 6);
  vstore4(rand_log_normal4(&state, -1.0f, 0.25f), 0, f + 10);
  o[14] = rand(&state);
)CLC";
  // Fourteen floats and one raw word per item.
  const size_t items = 4, values = 15;
  const cl_ulong seed = 42, offset = 7;
  const std::vector<uint32_t> got = Draw(body, items, values, seed, offset);
  ASSERT_EQ(got.size(), items * values);
  for (size_t item = 0; item < items; ++item) {
    SCOPED_TRACE("work-item " + std::to_string(item));
    // Eight pairs use words 0 to 15, and word 16 is the raw word drawn last.
    const std::vector<uint32_t> w = Stream(seed, item, offset, 17);
    std::array<std::array<double, 2>, 8> pairs;
    for (int p = 0; p < 8; ++p) pairs[p] = BoxMuller(w[2 * p], w[2 * p + 1]);
    auto log_normal = [](double mean, double stddev, double n) {
      return std::exp(mean + stddev * n);
    };
    // The cosine sides of pairs 1 and 2 don't appear: a draw of the other kind follows each, and
    // the cached value is dropped.
    const double expected[14] = {
        pairs[0][0],  // the pair of words 0 and 1, sine side, then its cached cosine side
        pairs[0][1],
        log_normal(0.5, 2, pairs[1][0]),  // a new pair for the other kind
        pairs[2][0],
        log_normal(0.5, 2, pairs[3][0]),
        log_normal(0.5, 2, pairs[3][1]),
        pairs[4][0],  // four-wide: words 8 to 11
        pairs[4][1],
        pairs[5][0],
        pairs[5][1],
        log_normal(-1, 0.25, pairs[6][0]),
        log_normal(-1, 0.25, pairs[6][1]),
        log_normal(-1, 0.25, pairs[7][0]),
        log_normal(-1, 0.25, pairs[7][1]),
    };
    for (int i = 0; i < 14; ++i) {
      float value;
      memcpy(&value, &got[values * item + i], sizeof(value));
      // The tolerance is absolute near zero and relative for large values, which the log-normal
      // draws can reach, since the device works in float and the reference in double.
      EXPECT_NEAR(value, expected[i], 1e-4 * (1 + std::fabs(expected[i]))) << "value " << i;
    }
    // The raw word is compared exactly. One pair too many or too few would shift it to another
    // word of the stream.
    EXPECT_EQ(got[values * item + 14], w[16]);
  }
}

TEST_F(RandomHeaderTest, BoxMullerAtTheExtremeWords) {
  // The largest first word gives u = 1 and both values 0; the smallest gives the largest
  // magnitude, the square root of 66 ln 2.
  const std::string kernel = R"CLC(
__kernel void extremes(__global float* out) {
  vstore2(rand_box_muller_impl(0xffffffffu, 0x12345678u), 0, out);
  vstore2(rand_box_muller_impl(0u, 0u), 0, out + 2);
  vstore2(rand_box_muller_impl(0u, 0x40000000u), 0, out + 4);
}
)CLC";
  // The buffer starts at 9.0, which is neither 0 nor within the largest magnitude of about 6.76,
  // so a slot the kernel left unwritten fails the checks.
  const std::vector<float> out =
      RunOnBuffer(BuildRandom(kernel), "extremes", std::vector<float>(6, 9.0f), ::cl::NDRange(1));
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  // The smallest u is 2^-33, and -2 ln(2^-33) = 66 ln 2.
  const double largest = std::sqrt(66 * std::log(2.0));
  for (int i = 2; i < 6; ++i) EXPECT_LE(std::fabs(out[i]), largest + 1e-4) << i;
  // Sine and cosine squared sum to 1, so the length of the pair gives the magnitude whatever the
  // angle. The two second words put nearly all of it on the cosine side (0) and on the sine side
  // (0x40000000).
  EXPECT_NEAR(std::hypot(out[2], out[3]), largest, 1e-4);
  EXPECT_NEAR(std::hypot(out[4], out[5]), largest, 1e-4);
}

}  // namespace
}  // namespace test
}  // namespace mira
