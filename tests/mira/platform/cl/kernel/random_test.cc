#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/creation.h"
#include "mira/kernel/nn/nn.h"
#include "mira/platform/cl/source_manager.h"

namespace mira::testing {
namespace {

using Block = std::array<uint32_t, 4>;

// Philox4x32-10 of the published algorithm: the block of counter (offset, id) under `seed`.
Block Philox(uint64_t seed, uint64_t offset, uint32_t id) {
  Block c = {static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), id, 0};
  uint32_t k0 = static_cast<uint32_t>(seed);
  uint32_t k1 = static_cast<uint32_t>(seed >> 32);
  for (int round = 0; round < 10; ++round) {
    const uint64_t p0 = uint64_t{0xD2511F53u} * c[0];
    const uint64_t p1 = uint64_t{0xCD9E8D57u} * c[2];
    c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<uint32_t>(p1),
         static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<uint32_t>(p0)};
    k0 += 0x9E3779B9u;
    k1 += 0xBB67AE85u;
  }
  return c;
}

// A word as a uniform value strictly inside (0, 1).
float Uniform(uint32_t word) {
  return std::min(static_cast<float>(word) * 0x1p-32f + 0x1p-33f, 0x1.fffffep-1f);
}

// Which work item and lane write element e of n under the width rule and its tail mapping
// (with a leftover, item 0 writes only the lanes that item 1 does not cover).
std::pair<uint32_t, int> ItemAndLane(size_t e, size_t n) {
  const size_t vec = n == 3 ? 3 : (n >= 4 ? 4 : n);
  const size_t leftover = n % vec;
  if (leftover == 0) return {static_cast<uint32_t>(e / vec), static_cast<int>(e % vec)};
  if (e < leftover) return {0, static_cast<int>(e)};
  return {static_cast<uint32_t>((e - leftover) / vec + 1), static_cast<int>((e - leftover) % vec)};
}

// The word that element e of n draws from (seed, offset).
uint32_t WordOf(uint64_t seed, uint64_t offset, size_t e, size_t n) {
  const auto [item, lane] = ItemAndLane(e, n);
  return Philox(seed, offset, item)[lane];
}

struct Moments {
  double mean = 0;
  double variance = 0;
  double min = 0;
  double max = 0;
};

Moments MomentsOf(const std::vector<double>& values) {
  Moments m;
  m.min = *std::min_element(values.begin(), values.end());
  m.max = *std::max_element(values.begin(), values.end());
  for (double v : values) m.mean += v;
  m.mean /= static_cast<double>(values.size());
  for (double v : values) m.variance += (v - m.mean) * (v - m.mean);
  m.variance /= static_cast<double>(values.size());
  return m;
}

constexpr long kSamples = 1 << 20;

class RandomKernelTest : public KernelTest {
 protected:
  // A session of its own, with its Philox seed and offset set, and a queue on it.
  struct OwnSession {
    std::shared_ptr<cl::SessionImpl> impl;
    Queue queue;
  };
  static OwnSession Seeded(uint64_t seed, uint64_t offset) {
    OwnSession s{NewSession(), Queue()};
    s.impl->SetRandomSeed(seed, offset);
    s.queue = s.impl->MakeQueue();
    return s;
  }

  // Runs Op into a fresh output of n elements of `type` on `q` and returns the values.
  template <typename Op, typename Option>
  static std::vector<double> Draw(const Queue& q, const Option& option, DataType type, long n) {
    Buffer out = Scratch(type, n);
    q.Submit<Op>(option, TensorOption(Shape({n}), type), out);
    q.Wait();
    return DownloadAs(type, out, n);
  }
  template <typename Op, typename Option>
  static std::vector<double> Draw(const Option& option, DataType type, long n) {
    return Draw<Op>(queue(), option, type, n);
  }

  static RandIntOption IntOption(int64_t low, int64_t high, std::optional<int64_t> seed = {}) {
    RandIntOption option;
    option.low_ = low;
    option.high_ = high;
    option.seed_ = seed;
    return option;
  }
};

// The values are the Philox words of counter (offset, item) under the seed, element by element
// as the width rule and the tail mapping place them.
TEST_F(RandomKernelTest, DrawsThePhiloxBlocksOfTheSessionState) {
  const uint64_t seed = 0x0123456789abcdefull;
  const uint64_t offset = (uint64_t{5} << 32) + 12;
  for (long n : {1L, 2L, 3L, 4L, 5L, 7L, 8L, 13L, 300L}) {
    SCOPED_TRACE(n);
    OwnSession s = Seeded(seed, offset);
    const std::vector<double> u = Draw<Rand>(s.queue, RandOption(0, 1), DataType::kFloat, n);
    const std::vector<double> ints =
        Draw<RandInt>(s.queue, IntOption(-7, 1000), DataType::kInt64, n);
    for (long e = 0; e < n; ++e) {
      EXPECT_EQ(u[e], Uniform(WordOf(seed, offset, e, n))) << "at " << e;
      // The second kernel draws from the offset moved on by 4.
      EXPECT_EQ(ints[e], -7 + static_cast<double>(WordOf(seed, offset + 4, e, n) % 1007))
          << "at " << e;
    }
    EXPECT_EQ(s.impl->offset_, offset + 8);
    EXPECT_EQ(s.impl->seed_, seed);
  }
}

TEST_F(RandomKernelTest, AdvancesTheSessionOffsetPerKernel) {
  OwnSession s = Seeded(42, 100);
  const std::vector<double> first = Draw<RandN>(s.queue, RandNOption(0, 1), DataType::kFloat, 2);
  EXPECT_EQ(s.impl->offset_, 102u);
  const std::vector<double> second = Draw<RandN>(s.queue, RandNOption(0, 1), DataType::kFloat, 2);
  EXPECT_EQ(s.impl->offset_, 104u);
  EXPECT_NE(first, second);
  LogNormalOption log_normal;
  log_normal.stddev_ = 1;
  Draw<mira::LogNormal>(s.queue, log_normal, DataType::kFloat, 3);
  EXPECT_EQ(s.impl->offset_, 107u);
  Draw<Exponential>(s.queue, ExponentialOption(1), DataType::kFloat, 2);
  EXPECT_EQ(s.impl->offset_, 111u);

  // The same seed and offset give the same values again.
  OwnSession again = Seeded(42, 100);
  EXPECT_EQ(Draw<RandN>(again.queue, RandNOption(0, 1), DataType::kFloat, 2), first);

  // A kernel draws at creation: enqueued twice, it writes the same values.
  Buffer out = Scratch(DataType::kFloat, 6);
  const TensorOption six(Shape({6}), DataType::kFloat);
  Kernel kernel = Rand::Create(s.queue.impl(), RandOption(0, 1), six, out);
  // The download goes through another queue: the session's own must be finished first.
  s.queue.Enqueue(kernel);
  s.queue.Wait();
  const std::vector<double> once = DownloadAs(DataType::kFloat, out, 6);
  s.queue.Enqueue(kernel);
  s.queue.Wait();
  EXPECT_EQ(DownloadAs(DataType::kFloat, out, 6), once);
  EXPECT_EQ(s.impl->offset_, 115u);
}

// An option's seed draws from offset 0 and leaves the session's state alone.
TEST_F(RandomKernelTest, AnOptionSeedIgnoresTheSession) {
  OwnSession a = Seeded(1, 1000);
  OwnSession b = Seeded(2, 7);
  const std::vector<double> from_a =
      Draw<Rand>(a.queue, RandOption(0, 1, 9.0f), DataType::kFloat, 5);
  EXPECT_EQ(Draw<Rand>(b.queue, RandOption(0, 1, 9.0f), DataType::kFloat, 5), from_a);
  for (long e = 0; e < 5; ++e) EXPECT_EQ(from_a[e], Uniform(WordOf(9, 0, e, 5)));
  EXPECT_EQ(Draw<RandInt>(a.queue, IntOption(0, 100, -1), DataType::kInt32, 3),
            Draw<RandInt>(b.queue, IntOption(0, 100, -1), DataType::kInt32, 3));
  EXPECT_EQ(Draw<RandN>(a.queue, RandNOption(0, 1, -3.7f), DataType::kFloat, 4),
            Draw<RandN>(b.queue, RandNOption(0, 1, -3.7f), DataType::kFloat, 4));
  // A negative float seed truncates toward zero and wraps: -3.7 is the seed 2^64 - 3.
  const std::vector<double> exp_a =
      Draw<Exponential>(a.queue, ExponentialOption(2, -3.7f), DataType::kFloat, 4);
  for (long e = 0; e < 4; ++e) {
    EXPECT_NEAR(exp_a[e], -std::log(Uniform(WordOf(~uint64_t{2}, 0, e, 4))) / 2, 1e-5);
  }
  EXPECT_EQ(a.impl->offset_, 1000u);
  EXPECT_EQ(b.impl->offset_, 7u);
}

TEST_F(RandomKernelTest, UniformValuesFillTheirRange) {
  const Moments unit = MomentsOf(Draw<Rand>(RandOption(0, 1), DataType::kFloat, kSamples));
  EXPECT_GT(unit.min, 0);
  EXPECT_LT(unit.max, 1);
  EXPECT_NEAR(unit.mean, 0.5, 2e-3);
  EXPECT_NEAR(unit.variance, 1.0 / 12, 1e-3);

  for (DataType type : {DataType::kFloat, DataType::kDouble, DataType::kHalf}) {
    SCOPED_TRACE(type);
    const Moments m = MomentsOf(Draw<Rand>(RandOption(-2, 3), type, kSamples));
    EXPECT_GE(m.min, -2);
    if (type == DataType::kHalf) {
      EXPECT_LE(m.max, 3);
    } else {
      EXPECT_LT(m.max, 3);
    }
    EXPECT_NEAR(m.mean, 0.5, 1e-2);
    EXPECT_NEAR(m.variance, 25.0 / 12, 2e-2);
  }
}

// Double draws hold 53 random bits and stay below a high bound that is a few units of their
// precision away from the low one; the bounds reach them unrounded.
TEST_F(RandomKernelTest, DoubleDrawsCarry53BitsAndKeepTheirRange) {
  const std::vector<double> unit = Draw<Rand>(RandOption(0, 1), DataType::kDouble, 4096);
  long low_bits = 0;
  for (double u : unit) {
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    const double k = u * 0x1p53;
    ASSERT_EQ(k, std::floor(k));
    low_bits += static_cast<long>(std::fmod(k, 0x1p29)) != 0;
  }
  EXPECT_GT(low_bits, 4000);
  const struct {
    double low, high;
  } rows[] = {{1e16, 1e16 + 2}, {1, 1 + 0x1p-40}, {-1e300, 1e300}, {3, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.low);
    const Moments m = MomentsOf(Draw<Rand>(RandOption(row.low, row.high), DataType::kDouble, 4096));
    EXPECT_GE(m.min, row.low);
    if (row.low < row.high) {
      EXPECT_LT(m.max, row.high);
    } else {
      EXPECT_EQ(m.max, row.low);
    }
  }
  std::vector<double> z = Draw<RandN>(RandNOption(1e300, 1e290), DataType::kDouble, 4096);
  for (double& v : z) v = (v - 1e300) / 1e290;
  const Moments normal = MomentsOf(z);
  EXPECT_NEAR(normal.mean, 0, 0.05);
  EXPECT_NEAR(normal.variance, 1, 0.1);
}

TEST_F(RandomKernelTest, IntegerValuesCoverLowToHighExclusive) {
  const std::vector<double> values = Draw<RandInt>(IntOption(-5, 7), DataType::kInt32, kSamples);
  const Moments m = MomentsOf(values);
  EXPECT_EQ(m.min, -5);
  EXPECT_EQ(m.max, 6);
  EXPECT_NEAR(m.mean, 0.5, 2e-2);
  EXPECT_EQ(std::set<double>(values.begin(), values.end()).size(), 12u);

  const Moments coin = MomentsOf(Draw<RandInt>(IntOption(0, 2), DataType::kBool, 4096));
  EXPECT_EQ(coin.min, 0);
  EXPECT_EQ(coin.max, 1);
  // A range beyond 2^32 yields only low ... low + 2^32 - 1.
  const int64_t low = -(int64_t{1} << 40);
  const Moments wide =
      MomentsOf(Draw<RandInt>(IntOption(low, int64_t{1} << 40), DataType::kInt64, 4096));
  EXPECT_GE(wide.min, static_cast<double>(low));
  EXPECT_LT(wide.max, static_cast<double>(low + (int64_t{1} << 32)));
  // The widest range does not overflow.
  const Moments widest =
      MomentsOf(Draw<RandInt>(IntOption(INT64_MIN, INT64_MAX), DataType::kInt64, 4096));
  EXPECT_GE(widest.min, static_cast<double>(INT64_MIN));
  EXPECT_LT(widest.max, static_cast<double>(INT64_MIN) + 0x1p32);
}

TEST_F(RandomKernelTest, NormalAndLogNormalMoments) {
  const Moments standard = MomentsOf(Draw<RandN>(RandNOption(0, 1), DataType::kFloat, kSamples));
  EXPECT_NEAR(standard.mean, 0, 5e-3);
  EXPECT_NEAR(standard.variance, 1, 1e-2);
  for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
    SCOPED_TRACE(type);
    const Moments m = MomentsOf(Draw<RandN>(RandNOption(2, 3), type, kSamples));
    EXPECT_NEAR(m.mean, 2, 1.5e-2);
    EXPECT_NEAR(m.variance, 9, 0.1);
  }
  LogNormalOption option;
  option.mean_ = 0.25f;
  option.stddev_ = 0.5f;
  const Moments m = MomentsOf(Draw<mira::LogNormal>(option, DataType::kFloat, kSamples));
  const double s2 = 0.25;
  EXPECT_GT(m.min, 0);
  EXPECT_NEAR(m.mean, std::exp(0.25 + s2 / 2), 5e-3);
  EXPECT_NEAR(m.variance, (std::exp(s2) - 1) * std::exp(0.5 + s2), 1e-2);
}

TEST_F(RandomKernelTest, ExponentialSamplesHaveRateLambda) {
  for (float lambda : {0.5f, 2.0f}) {
    SCOPED_TRACE(lambda);
    const Moments m =
        MomentsOf(Draw<Exponential>(ExponentialOption(lambda), DataType::kFloat, kSamples));
    EXPECT_GT(m.min, 0);
    EXPECT_TRUE(std::isfinite(m.max));
    EXPECT_NEAR(m.mean, 1 / lambda, 5e-3 / lambda);
    EXPECT_NEAR(m.variance, 1 / (lambda * lambda), 2e-2 / (lambda * lambda));
  }
}

TEST_F(RandomKernelTest, BernoulliFollowsEachElementsProbability) {
  std::vector<double> p(kSamples);
  for (long e = 0; e < kSamples; ++e) p[e] = e % 3 == 0 ? 0.0 : (e % 3 == 1 ? 1.0 : 0.3);
  for (DataType out_type : {DataType::kFloat, DataType::kInt8}) {
    SCOPED_TRACE(out_type);
    Buffer in = UploadAs(DataType::kHalf, p);
    Buffer out = Scratch(out_type, kSamples);
    BernoulliOption option;
    queue().Submit<Bernoulli>(option, TensorOption(Shape({kSamples}), DataType::kHalf), in,
                              TensorOption(Shape({kSamples}), out_type), out);
    const std::vector<double> got = DownloadAs(out_type, out, kSamples);
    double hits = 0;
    for (long e = 0; e < kSamples; ++e) {
      if (e % 3 == 2) {
        hits += got[e];
        ASSERT_TRUE(got[e] == 0 || got[e] == 1) << "at " << e;
      } else {
        ASSERT_EQ(got[e], p[e]) << "at " << e;
      }
    }
    EXPECT_NEAR(hits / (kSamples / 3), 0.3, 5e-3);
  }
  Buffer ints = UploadAs(DataType::kInt32, {1, 0});
  Buffer out = Scratch(DataType::kFloat, 2);
  const TensorOption two(Shape({2}), DataType::kInt32);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Bernoulli>(BernoulliOption(), two, ints,
                                  TensorOption(Shape({2}), DataType::kFloat), out);
      },
      "Bernoulli input type mismatch: input dtype must be float point type.");
}

class DropoutTest : public RandomKernelTest {
 protected:
  struct Result {
    std::vector<double> out;
    std::vector<double> mask;
  };
  // DropoutTrain of x on a session seeded with (seed, offset); in place when asked.
  static Result Dropout(float p, DataType type, const std::vector<double>& x, uint64_t offset = 0,
                        bool in_place = false) {
    OwnSession s = Seeded(77, offset);
    const long n = static_cast<long>(x.size());
    const TensorOption desc(Shape({n}), type);
    Buffer in = UploadAs(type, x);
    Buffer out = in_place ? in : Scratch(type, n);
    Buffer mask = Scratch(DataType::kBool, n);
    DropoutTrainOption option;
    option.probability_ = p;
    s.queue.Submit<DropoutTrain>(option, desc, in, desc, out,
                                 TensorOption(Shape({n}), DataType::kBool), mask);
    s.queue.Wait();
    EXPECT_EQ(s.impl->offset_, offset + std::min<uint64_t>(n == 3 ? 3 : n, 4));
    return {DownloadAs(type, out, n), DownloadAs(DataType::kBool, mask, n)};
  }
};

TEST_F(DropoutTest, KeepsAndScalesByTheMask) {
  std::vector<double> x(kSamples);
  for (long e = 0; e < kSamples; ++e) x[e] = static_cast<double>(e % 101) - 50;
  for (float p : {0.5f, 0.2f}) {
    SCOPED_TRACE(p);
    const Result r = Dropout(p, DataType::kFloat, x);
    double kept = 0;
    for (long e = 0; e < kSamples; ++e) {
      ASSERT_TRUE(r.mask[e] == 0 || r.mask[e] == 1) << "at " << e;
      ASSERT_EQ(r.out[e], r.mask[e] == 1 ? static_cast<float>(x[e] * (1.0f / (1.0f - p))) : 0.0)
          << "at " << e;
      kept += r.mask[e];
    }
    EXPECT_NEAR(kept / kSamples, 1 - p, 5e-3);
  }
  const std::vector<double> small = {1, -2, 3, 4, 5};
  EXPECT_EQ(Dropout(0, DataType::kHalf, small).out, small);
  EXPECT_EQ(Dropout(0, DataType::kHalf, small).mask, std::vector<double>(5, 1));
  // Dropping everything gives zeros, not NaN from an infinite scale.
  EXPECT_EQ(Dropout(1, DataType::kFloat, small).out, std::vector<double>(5, 0));
  EXPECT_EQ(Dropout(1, DataType::kFloat, small).mask, std::vector<double>(5, 0));
  Dropout(0.5f, DataType::kFloat, {1, 2}, 10);
}

// In place, the elements that two work items cover are still scaled once.
TEST_F(DropoutTest, InPlaceMatchesOutOfPlace) {
  for (long n : {5L, 7L, 1001L}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n);
    for (long e = 0; e < n; ++e) x[e] = e + 1;
    const Result apart = Dropout(0.5f, DataType::kFloat, x, 3);
    const Result in_place = Dropout(0.5f, DataType::kFloat, x, 3, true);
    EXPECT_EQ(in_place.out, apart.out);
    EXPECT_EQ(in_place.mask, apart.mask);
  }
}

TEST_F(RandomKernelTest, RefusesTypesAndRangesItCannotDraw) {
  const std::string mismatch =
      "Rand uniform data type mismatch: Rand dtype must be float point type and RandInt must be "
      "the integer type.";
  Buffer out = Scratch(DataType::kInt64, 4);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Rand>(RandOption(0, 1), TensorOption(Shape({4}), DataType::kInt32), out);
      },
      mismatch);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<RandInt>(IntOption(0, 4), TensorOption(Shape({4}), DataType::kFloat), out);
      },
      mismatch);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<RandInt>(IntOption(3, 3), TensorOption(Shape({4}), DataType::kInt32), out);
      },
      "RandInt high must be greater than low, got low 3 and high 3");
  // A buffer smaller than the tensor would be written past its end.
  Buffer small = Scratch(DataType::kFloat, 2);
  EXPECT_THROW(
      queue().Submit<RandN>(RandNOption(0, 1), TensorOption(Shape({4}), DataType::kFloat), small),
      std::runtime_error);
  DropoutTrainOption dropout;
  dropout.probability_ = 1.5f;
  const TensorOption four(Shape({4}), DataType::kFloat);
  Buffer x = Scratch(DataType::kFloat, 4);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<DropoutTrain>(dropout, four, x, four, x,
                                     TensorOption(Shape({4}), DataType::kBool), out);
      },
      "DropoutTrain probability must be between 0 and 1, got 1.5");
  if (session_impl()->bf16_supported_) GTEST_SKIP() << "the device has bfloat16";
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Rand>(RandOption(0, 1), TensorOption(Shape({4}), DataType::kBFloat), out);
      },
      "RandUniform output is bfloat16, which needs the device extension cl_kor_bhalf");
}

// No elements: nothing reaches the device and the session's state is kept usable.
TEST_F(RandomKernelTest, EmptyOutputsDrawNothing) {
  Buffer none;
  const TensorOption empty(Shape({0}), DataType::kFloat);
  queue().Submit<Rand>(RandOption(0, 1), empty, none);
  queue().Submit<RandN>(RandNOption(1, 2), empty, none);
  queue().Submit<Exponential>(ExponentialOption(1), empty, none);
  queue().Submit<RandInt>(IntOption(0, 3), TensorOption(Shape({0}), DataType::kInt32), none);
  queue().Wait();
}

class RandPermTest : public KernelTest {
 protected:
  void SetUp() override {
    // The sort programs come with the sort kernels; without them there is nothing to run.
    try {
      cl::SourceManager::singleton().Load({"bitonicsort_noloop.cl", "bitonicsort.cl"});
    } catch (const std::runtime_error&) {
      GTEST_SKIP() << "the bitonic sort sources are not registered";
    }
  }

  // The result of RandPerm over `keys` on queue `q`, in `type`.
  static std::vector<double> Perm(const Queue& q, const std::vector<double>& keys,
                                  DataType type = DataType::kInt64) {
    const long n = static_cast<long>(keys.size());
    long scratch = 2;
    while (scratch < n) scratch *= 2;
    Buffer key_buffer = UploadAs(DataType::kFloat, keys);
    Buffer temp_indices = Scratch(DataType::kInt64, scratch);
    Buffer temp = Scratch(DataType::kFloat, scratch);
    Buffer out = Scratch(type, n);
    q.Submit<RandPerm>(TensorOption(Shape({n}), DataType::kFloat), key_buffer,
                       TensorOption(Shape({scratch}), DataType::kInt64), temp_indices,
                       TensorOption(Shape({scratch}), DataType::kFloat), temp,
                       TensorOption(Shape({n}), type), out);
    q.Wait();
    return DownloadAs(type, out, n);
  }
};

// Distinct keys have one argsort; the result is that permutation, in the one-pass form (up to
// 2048 keys) and in the chain of global passes beyond, or where local memory is short.
TEST_F(RandPermTest, SortsTheKeysPositions) {
  EXPECT_EQ(Perm(queue(), {0.3, 0.1, 0.2}), (std::vector<double>{1, 2, 0}));
  EXPECT_EQ(Perm(queue(), {0.5}), (std::vector<double>{0}));
  std::shared_ptr<cl::SessionImpl> small = NewSession();
  small->SetLocalMemSizeForTesting(1024);
  const Queue small_queue = small->MakeQueue();
  std::mt19937 rng(5);
  for (long n : {2L, 3L, 100L, 2048L, 2049L, 5000L}) {
    SCOPED_TRACE(n);
    std::vector<double> want(n);
    std::iota(want.begin(), want.end(), 0.0);
    std::shuffle(want.begin(), want.end(), rng);
    // Key of position want[r] is the r-th smallest.
    std::vector<double> keys(n);
    for (long r = 0; r < n; ++r) keys[static_cast<size_t>(want[r])] = (r + 1.0) / (n + 1.0);
    EXPECT_EQ(Perm(queue(), keys), want);
    if (n <= 2048) EXPECT_EQ(Perm(small_queue, keys), want);
  }
}

// Narrow results: half holds every position below 2049 exactly, but not the padding positions
// of a longer line, which the chain of global passes keeps in the wider index scratch.
TEST_F(RandPermTest, NarrowResultTypes) {
  std::mt19937 rng(7);
  for (DataType type : {DataType::kHalf, DataType::kInt16, DataType::kUInt8}) {
    for (long n : {256L, 2048L, 2049L}) {
      if (type == DataType::kUInt8 && n > 256) continue;
      SCOPED_TRACE(::testing::Message() << TypeTraitsHelper::Str(type) << " " << n);
      std::vector<double> want(n);
      std::iota(want.begin(), want.end(), 0.0);
      std::shuffle(want.begin(), want.end(), rng);
      std::vector<double> keys(n);
      for (long r = 0; r < n; ++r) keys[static_cast<size_t>(want[r])] = (r + 1.0) / (n + 1.0);
      EXPECT_EQ(Perm(queue(), keys, type), want);
    }
  }
}

}  // namespace
}  // namespace mira::testing
