// Scalar encodings and the element rule, against references computed from the formats' own
// definitions (sign, biased exponent, fraction) and the compiler's IEEE binary16 type.
#include "mblas/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mblas/matrix.h"

namespace mblas {
namespace {

uint32_t Bits(float f) { return FloatToBits(f); }
float Float(uint32_t w) { return BitsToFloat(w); }

// Value of a sign / exponent / fraction pattern with the given field widths and bias; exponent all
// ones is infinity or NaN when the format has them.
double DecodeReference(uint32_t code, int exp_bits, int frac_bits, int bias) {
  // Every exponent is decoded as a finite number here, so callers must take out infinity and NaN
  // first.
  const bool neg = (code >> (exp_bits + frac_bits)) & 1u;
  const uint32_t e = (code >> frac_bits) & ((1u << exp_bits) - 1);
  const uint32_t f = code & ((1u << frac_bits) - 1);
  // Exponent 0 has no implicit leading one. With 4 exponent bits, 3 fraction bits and bias 7, code
  // 0x01 is 1 * 2^(1-7-3) = 2^-9, while 0x38 has exponent 7 and fraction 0 and gives 1.0.
  double v = e == 0 ? std::ldexp(static_cast<double>(f), 1 - bias - frac_bits)
                    : std::ldexp(1.0 + std::ldexp(static_cast<double>(f), -frac_bits),
                                 static_cast<int>(e) - bias);
  return neg ? -v : v;
}

double E4M3Reference(uint8_t c) {
  // Only the pattern with all exponent and fraction bits set is NaN. The other codes with exponent
  // 15 are finite, up to 0x7E, which is 1.75 * 2^8 = 448.
  if ((c & 0x7F) == 0x7F) return std::numeric_limits<double>::quiet_NaN();
  return DecodeReference(c, 4, 3, 7);
}

double E5M2Reference(uint8_t c) {
  const uint32_t e = (c >> 2) & 0x1F;
  if (e == 0x1F) {
    if ((c & 3) == 0) return c & 0x80 ? -INFINITY : INFINITY;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return DecodeReference(c, 5, 2, 15);
}

// Nearest finite code of an 8-bit format to |x|, ties to the even code; `limit` is the magnitude
// from which the format's overflow code is returned instead.
uint8_t EncodeReference(float x, const std::vector<double>& values, double limit,
                        uint8_t overflow_code, uint8_t nan_code) {
  // The sign is put aside and the search runs on magnitudes, so a negative value that rounds to
  // zero yields 0x80, not 0x00.
  const uint8_t sign = std::signbit(x) ? 0x80 : 0;
  if (std::isnan(x)) return nan_code | sign;
  const double a = std::fabs(static_cast<double>(x));
  if (a >= limit) return overflow_code | sign;
  int best = 0;
  for (int c = 1; c < static_cast<int>(values.size()); ++c) {
    const double d = std::fabs(values[c] - a), db = std::fabs(values[best] - a);
    // On a tie an even candidate replaces the current best and an odd one does not. For E4M3,
    // 1.0625 lies between 0x38 and 0x39 and stays at 0x38; 1.1875 lies between 0x39 and 0x3A and
    // moves to 0x3A.
    if (d < db || (d == db && (c & 1) == 0)) best = c;
  }
  return static_cast<uint8_t>(best | sign);
}

// Values of the finite codes 0 .. max_finite.
std::vector<double> FiniteValues(double (*decode)(uint8_t), uint8_t max_finite) {
  // The index of each value is its code, which EncodeReference relies on when it returns an index
  // as the result.
  std::vector<double> values;
  for (int c = 0; c <= max_finite; ++c) values.push_back(decode(static_cast<uint8_t>(c)));
  return values;
}

uint8_t E4M3EncodeReference(float x) {
  static const std::vector<double> values = FiniteValues(E4M3Reference, 0x7E);
  // Above 464 (the midpoint of 448 and the next step, 480) there is no finite code: NaN.
  if (std::fabs(x) > 464.0f) return std::signbit(x) ? 0xFF : 0x7F;
  return EncodeReference(x, values, INFINITY, 0x7F, 0x7F);
}

uint8_t E5M2EncodeReference(float x) {
  static const std::vector<double> values = FiniteValues(E5M2Reference, 0x7B);
  // The limit 61440 is the midpoint of 57344 and 65536. The tie goes to the even code 0x7C, which
  // is infinity, so the limit itself already overflows.
  return EncodeReference(x, values, 61440.0, 0x7C, 0x7F);
}

uint16_t HalfReference(float x) {
  // The compiler's conversion does the rounding; the bits are then copied out, since a cast to an
  // integer would convert the value instead.
  const _Float16 h = static_cast<_Float16>(x);
  uint16_t b;
  std::memcpy(&b, &h, sizeof(b));
  return b;
}

// Round to nearest even on the upper 16 bits; the step past the largest float counts as 2^128.
uint16_t BFloatReference(float x) {
  const uint32_t w = Bits(x);
  // Clearing the low half gives the neighbour nearer to zero, and adding 0x10000 gives the one
  // further away, for either sign.
  const uint32_t lo = w & 0xFFFF0000u;
  auto value = [](uint32_t p) {
    // Counting the infinity pattern as 2^128 keeps the distance finite, so values above the
    // largest bfloat can still be compared with both neighbours.
    if ((p & 0x7FFFFFFFu) == 0x7F800000u)
      return std::copysign(std::ldexp(1.0, 128), static_cast<double>(Float(p)));
    return static_cast<double>(Float(p));
  };
  const double dl = std::fabs(value(w) - value(lo)),
               dh = std::fabs(value(lo + 0x10000u) - value(w));
  // The kept half decides a tie: 0x3F808000 stays at 0x3F80, which is even, while 0x3F818000 moves
  // up from 0x3F81 to 0x3F82.
  if (dl < dh || (dl == dh && ((lo >> 16) & 1u) == 0)) return lo >> 16;
  return (lo >> 16) + 1;
}

// Floats to probe an encoder with: a sweep over all patterns plus every representable value of the
// narrow format with its neighbours and the midpoints to the next value.
std::vector<float> Probes(const std::vector<double>& values) {
  std::vector<float> out;
  // The counter is 64 bits wide because a 32-bit one would wrap before exceeding 0xFFFFFFFF and
  // the loop would not end. The stride gives about 430,000 patterns, NaNs included.
  for (uint64_t w = 0; w <= 0xFFFFFFFFu; w += 9973) out.push_back(Float(static_cast<uint32_t>(w)));
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = static_cast<float>(values[i]);
    if (!std::isfinite(v)) continue;
    for (float p : {v, std::nextafter(v, INFINITY), std::nextafter(v, -INFINITY)}) {
      out.push_back(p);
      out.push_back(-p);
    }
    // The midpoint and the floats on either side of it cover the tie, rounding down and rounding
    // up. This needs the values in ascending order, with neighbours adjacent in the list.
    if (i + 1 < values.size() && std::isfinite(values[i + 1])) {
      const float mid = static_cast<float>((values[i] + values[i + 1]) / 2);
      for (float p : {mid, std::nextafter(mid, INFINITY), std::nextafter(mid, -INFINITY)}) {
        out.push_back(p);
        out.push_back(-p);
      }
    }
  }
  return out;
}

TEST(HalfTest, EveryPatternDecodesExactlyAndRoundTrips) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    SCOPED_TRACE(h);
    const float f = HalfToFloat(static_cast<uint16_t>(h));
    const uint32_t e = (h >> 10) & 0x1F;
    if (e == 0x1F && (h & 0x3FF) != 0) {
      // NaN: sign kept, payload moved up, quiet bit set.
      EXPECT_EQ(Bits(f), ((h & 0x8000u) << 16) | 0x7F800000u | ((h & 0x3FFu) << 13) | 0x400000u);
      // A NaN does not come back bit for bit: the encoder keeps the sign and reduces the payload
      // to the quiet pattern, so the round-trip check further down is skipped.
      EXPECT_EQ(FloatToHalf(f), (h & 0x8000u) | 0x7E00u);
      continue;
    }
    const double ref =
        e == 0x1F ? ((h & 0x8000) ? -INFINITY : INFINITY) : DecodeReference(h, 5, 10, 15);
    EXPECT_EQ(static_cast<double>(f), ref);
    // The sign is checked separately because -0.0 and 0.0 compare equal.
    EXPECT_EQ(std::signbit(f), (h & 0x8000) != 0);
    EXPECT_EQ(FloatToHalf(f), h);
  }
}

TEST(HalfTest, EncoderMatchesIeeeBinary16) {
  std::vector<double> values;
  for (uint32_t h = 0; h < 0x7C00; ++h) values.push_back(DecodeReference(h, 5, 10, 15));
  // 65536 is the step that would follow 65504. With it in the list, Probes also produces their
  // midpoint 65520, where rounding starts to give infinity.
  values.push_back(65536.0);
  for (float x : Probes(values)) {
    if (std::isnan(x)) {
      EXPECT_EQ(FloatToHalf(x), std::signbit(x) ? 0xFE00 : 0x7E00) << Bits(x);
    } else {
      ASSERT_EQ(FloatToHalf(x), HalfReference(x)) << std::hex << Bits(x);
    }
  }
}

TEST(HalfTest, Edges) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // Ties go to the even code: 1 + 2^-11 falls back to 0x3C00, while 1 + 3 * 2^-11 rises to 0x3C02.
  // At the bottom, 2^-25 is half the smallest subnormal and becomes zero, but one and a half times
  // that rounds up to 0x0001.
  const Case cases[] = {
      {Bits(65504.0f), 0x7BFF},        {Bits(65519.99f), 0x7BFF},
      {Bits(65520.0f), 0x7C00},        {Bits(1.0e10f), 0x7C00},
      {Bits(INFINITY), 0x7C00},        {Bits(-INFINITY), 0xFC00},
      {Bits(-2.0f), 0xC000},           {Bits(0.1f), 0x2E66},
      {Bits(1.0f + 0x1p-11f), 0x3C00}, {Bits(1.0f + 3 * 0x1p-11f), 0x3C02},
      {Bits(0x1p-14f), 0x0400},        {Bits(0x1p-24f), 0x0001},
      {Bits(0x1p-25f), 0x0000},        {Bits(1.5f * 0x1p-25f), 0x0001},
      {Bits(-0.0f), 0x8000},           {0x7FC00000u, 0x7E00},
      {0xFFC00000u, 0xFE00},           {0x7F800001u, 0x7E00},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToHalf(Float(c.in)), c.out) << std::hex << c.in;
  // The payload bit moves up by 13 places to 0x2000 and the quiet bit 0x400000 is added, which
  // gives 0x7FC02000.
  EXPECT_EQ(Bits(HalfToFloat(0x7C01)), 0x7FC02000u);
  EXPECT_EQ(Bits(HalfToFloat(0xFC01)), 0xFFC02000u);
  EXPECT_EQ(Bits(HalfToFloat(0x7E00)), 0x7FC00000u);
}

TEST(BFloatTest, EveryPatternRoundTrips) {
  for (uint32_t b = 0; b <= 0xFFFF; ++b) {
    // A bfloat is the upper half of a float, so decoding is a plain shift and NaN payloads survive
    // the round trip too.
    EXPECT_EQ(Bits(BFloatToFloat(static_cast<uint16_t>(b))), b << 16);
    EXPECT_EQ(FloatToBFloat(BFloatToFloat(static_cast<uint16_t>(b))), b);
  }
}

TEST(BFloatTest, EncoderRoundsToNearestEven) {
  for (uint64_t w = 0; w <= 0xFFFFFFFFu; w += 997) {
    const float x = Float(static_cast<uint32_t>(w));
    // Distances to a NaN mean nothing, so the reference cannot judge these patterns; the table
    // below fixes some of them.
    if (std::isnan(x)) continue;
    ASSERT_EQ(FloatToBFloat(x), BFloatReference(x)) << std::hex << w;
  }
  // The biased addition has no NaN case and wraps at the top of the pattern range.
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // The results equal adding 0x7FFF plus the lowest kept bit and then dropping the low half. For
  // 0x7FFFFFFF the carry runs into the sign and gives 0x8000; 0xFFFF8000 wraps round to 0x0000.
  const Case cases[] = {{0x3F808000u, 0x3F80}, {0x3F818000u, 0x3F82}, {0x3F80FFFFu, 0x3F81},
                        {0x7F7F7FFFu, 0x7F7F}, {0x7F7F8000u, 0x7F80}, {0x7F7FFFFFu, 0x7F80},
                        {0x7FC00000u, 0x7FC0}, {0x7F800001u, 0x7F80}, {0x7F808001u, 0x7F81},
                        {0x7FFFFFFFu, 0x8000}, {0xFFFF8000u, 0x0000}, {0xFFFF7FFFu, 0xFFFF},
                        {0x00008000u, 0x0000}, {0x00018000u, 0x0002}};
  for (const Case& c : cases) EXPECT_EQ(FloatToBFloat(Float(c.in)), c.out) << std::hex << c.in;
}

// Pairs the library's decoder and encoder for one 8-bit format with their references, so the
// parameterised tests run unchanged on both formats. The name becomes the suffix of the test name.
struct Fp8Format {
  const char* name;
  float (*decode)(uint8_t);
  uint8_t (*encode)(float);
  double (*reference)(uint8_t);
  uint8_t (*encode_reference)(float);
};

class Fp8Test : public ::testing::TestWithParam<Fp8Format> {};

TEST_P(Fp8Test, EveryCodeDecodesExactlyAndRoundTrips) {
  const Fp8Format& fmt = GetParam();
  for (uint32_t c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const float f = fmt.decode(static_cast<uint8_t>(c));
    const double ref = fmt.reference(static_cast<uint8_t>(c));
    EXPECT_EQ(std::signbit(f), (c & 0x80) != 0);
    if (std::isnan(ref)) {
      EXPECT_TRUE(std::isnan(f));
      // All NaN codes of a sign encode to the same one, so in E5M2 the codes 0x7D and 0x7E come
      // back as 0x7F.
      EXPECT_EQ(fmt.encode(f), (c & 0x80) | 0x7F);
    } else {
      EXPECT_EQ(static_cast<double>(f), ref);
      EXPECT_EQ(fmt.encode(f), c);
    }
  }
}

TEST_P(Fp8Test, EncoderRoundsToNearestEvenWithoutSaturation) {
  const Fp8Format& fmt = GetParam();
  std::vector<double> values;
  // Codes below 0x80 are the nonnegative ones, in ascending order as Probes needs; it adds the
  // negated values itself.
  for (uint32_t c = 0; c < 0x80; ++c) {
    const double v = fmt.reference(static_cast<uint8_t>(c));
    if (std::isfinite(v)) values.push_back(v);
  }
  for (float x : Probes(values)) {
    ASSERT_EQ(fmt.encode(x), fmt.encode_reference(x)) << std::hex << Bits(x);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Fp8Test,
                         ::testing::Values(Fp8Format{"e4m3fn", Float8E4M3FNToFloat,
                                                     FloatToFloat8E4M3FN, E4M3Reference,
                                                     E4M3EncodeReference},
                                           Fp8Format{"e5m2", Float8E5M2ToFloat, FloatToFloat8E5M2,
                                                     E5M2Reference, E5M2EncodeReference}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fp8EdgesTest, PublishedPatternsAndEdges) {
  EXPECT_EQ(Float8E4M3FNToFloat(0x7E), 448.0f);
  EXPECT_EQ(Float8E4M3FNToFloat(0x08), 0x1p-6f);
  EXPECT_EQ(Float8E4M3FNToFloat(0x01), 0x1p-9f);
  EXPECT_EQ(Float8E4M3FNToFloat(0x38), 1.0f);
  // The fraction bits move to the top of the float's fraction and the quiet bit is set, so E4M3's
  // fraction 7 gives 0x7FF00000 and, below, E5M2's fraction 1 gives 0x7FE00000.
  EXPECT_EQ(Bits(Float8E4M3FNToFloat(0x7F)), 0x7FF00000u);
  EXPECT_EQ(Bits(Float8E4M3FNToFloat(0xFF)), 0xFFF00000u);
  EXPECT_EQ(Float8E5M2ToFloat(0x7B), 57344.0f);
  EXPECT_EQ(Float8E5M2ToFloat(0x04), 0x1p-14f);
  EXPECT_EQ(Float8E5M2ToFloat(0x3C), 1.0f);
  EXPECT_EQ(Float8E5M2ToFloat(0xFC), -INFINITY);
  EXPECT_EQ(Bits(Float8E5M2ToFloat(0x7D)), 0x7FE00000u);
  EXPECT_EQ(Bits(Float8E5M2ToFloat(0x7E)), 0x7FC00000u);

  struct Case {
    float in;
    uint8_t e4m3;
    uint8_t e5m2;
  };
  // The same input can be ordinary in one format and an edge in the other: 2^-10 is half the
  // smallest E4M3 subnormal and ties to zero, but is a normal number in E5M2. 248 and 272 lie on
  // either side of 256, and both tie to its even code 0x78.
  const Case cases[] = {
      {448.0f, 0x7E, 0x5F},
      {464.0f, 0x7E, 0x5F},
      {std::nextafter(464.0f, 500.0f), 0x7F, 0x5F},
      {480.0f, 0x7F, 0x60},
      {-470.0f, 0xFF, 0xDF},
      {57344.0f, 0x7F, 0x7B},
      {61439.996f, 0x7F, 0x7B},
      {61440.0f, 0x7F, 0x7C},
      {-61440.0f, 0xFF, 0xFC},
      {INFINITY, 0x7F, 0x7C},
      {-INFINITY, 0xFF, 0xFC},
      {-0.0f, 0x80, 0x80},
      {1.0625f, 0x38, 0x3C},
      {1.1875f, 0x3A, 0x3D},
      {248.0f, 0x78, 0x5C},
      {272.0f, 0x78, 0x5C},
      {0x1p-10f, 0x00, 0x14},
      {-0x1p-10f, 0x80, 0x94},
      {0x1p-16f, 0x00, 0x01},
      {0x1p-17f, 0x00, 0x00},
      {1.5f * 0x1p-17f, 0x00, 0x01},
      {1.375f, 0x3B, 0x3E},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToFloat8E4M3FN(c.in), c.e4m3) << c.in;
    EXPECT_EQ(FloatToFloat8E5M2(c.in), c.e5m2) << c.in;
  }
  EXPECT_EQ(FloatToFloat8E4M3FN(Float(0x7FC00000u)), 0x7F);
  EXPECT_EQ(FloatToFloat8E4M3FN(Float(0xFFC00000u)), 0xFF);
  EXPECT_EQ(FloatToFloat8E5M2(Float(0xFFC00000u)), 0xFF);
}

// The element rule for a pair of types given at run time, through a one-element conversion.
template <DataType E1, DataType E2>
Underlying<E2> Convert(Underlying<E1> v) {
  // Narrow floating types are passed and returned as bit patterns, so 0x7E00 given for kHalf means
  // NaN and not the number 32256.
  return ConvertElement<E1, E2>(v);
}

TEST(ElementRuleTest, FloatToIntegerEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
  };
  // The 8- and 16-bit results are the low bits of the int32 result: 300 gives 300 - 256 = 44, and
  // 5e9 gives 0 because INT32_MIN has zero low bits. The uint32 results are the low bits of the
  // int64 one, so 5e9 gives 705032704. NaN and values out of range give the smallest signed
  // integer.
  const Case cases[] = {
      {100.9f, 100, 100, 100, 100, 100, 100, 100, 100},
      {-100.9f, -100, 156, -100, 65436, -100, 4294967196u, -100, 18446744073709551516ull},
      {300.5f, 44, 44, 300, 300, 300, 300, 300, 300},
      {-1.0f, -1, 255, -1, 65535, -1, 4294967295u, -1, 18446744073709551615ull},
      {70000.0f, 112, 112, 4464, 4464, 70000, 70000, 70000, 70000},
      {5e9f, 0, 0, 0, 0, INT32_MIN, 705032704u, 5000000000, 5000000000},
      {3.0e9f, 0, 0, 0, 0, INT32_MIN, 3000000000u, 3000000000, 3000000000},
      {1.0e20f, 0, 0, 0, 0, INT32_MIN, 0, INT64_MIN, 1ull << 63},
      {nan, 0, 0, 0, 0, INT32_MIN, 0, INT64_MIN, 1ull << 63},
      {INFINITY, 0, 0, 0, 0, INT32_MIN, 0, INT64_MIN, 1ull << 63},
      {-INFINITY, 0, 0, 0, 0, INT32_MIN, 0, INT64_MIN, 1ull << 63},
      {-0.7f, 0, 0, 0, 0, 0, 0, 0, 0},
      {-2147483648.0f, 0, 0, 0, 0, INT32_MIN, 2147483648u, -2147483648ll, 18446744071562067968ull},
      {2147483648.0f, 0, 0, 0, 0, INT32_MIN, 2147483648u, 2147483648ll, 2147483648ull},
      {1.8446743e19f, 0, 0, 0, 0, INT32_MIN, 0, INT64_MIN, 18446742974197923840ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ((Convert<kFloat, kInt8>(c.in)), c.i8);
    EXPECT_EQ((Convert<kFloat, kUInt8>(c.in)), c.u8);
    EXPECT_EQ((Convert<kFloat, kInt16>(c.in)), c.i16);
    EXPECT_EQ((Convert<kFloat, kUInt16>(c.in)), c.u16);
    EXPECT_EQ((Convert<kFloat, kInt32>(c.in)), c.i32);
    EXPECT_EQ((Convert<kFloat, kUInt32>(c.in)), c.u32);
    EXPECT_EQ((Convert<kFloat, kInt64>(c.in)), c.i64);
    EXPECT_EQ((Convert<kFloat, kUInt64>(c.in)), c.u64);
    // Every floating source truncates from the same value.
    EXPECT_EQ((Convert<kDouble, kInt32>(c.in)), c.i32);
    EXPECT_EQ((Convert<kDouble, kUInt64>(c.in)), c.u64);
  }
  EXPECT_EQ((Convert<kDouble, kInt64>(1e300)), INT64_MIN);
  EXPECT_EQ((Convert<kDouble, kInt32>(-2147483648.9)), INT32_MIN);
  // The fraction is cut off before the range matters, so 2147483647.9 still fits and gives
  // INT32_MAX.
  EXPECT_EQ((Convert<kDouble, kInt32>(2147483647.9)), INT32_MAX);
  EXPECT_EQ((Convert<kHalf, kInt8>(0x7E00)), 0);  // NaN
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kInt32>(0x7F)), INT32_MIN);
  EXPECT_EQ((Convert<kFloat8_e5m2, kUInt8>(0xBC)), 255);  // -1.0
}

TEST(ElementRuleTest, IntegerBoolAndNarrowPairs) {
  EXPECT_EQ((Convert<kInt8, kUInt8>(-1)), 255);
  EXPECT_EQ((Convert<kUInt8, kInt8>(200)), -56);
  EXPECT_EQ((Convert<kInt16, kInt8>(300)), 44);
  EXPECT_EQ((Convert<kInt8, kUInt64>(-1)), UINT64_MAX);
  EXPECT_EQ((Convert<kBool, kFloat>(-1)), -1.0f);  // the byte 0xFF
  EXPECT_EQ((Convert<kBool, kUInt16>(-1)), 0xFFFF);
  EXPECT_EQ((Convert<kBool, kInt32>(2)), 2);
  EXPECT_EQ((Convert<kBool, kBool>(2)), 2);
  // 1e-50 is nonzero as a double but underflows to zero in float, and the expected result is that
  // of the float. NaN counts as true.
  EXPECT_EQ((Convert<kDouble, kBool>(1e-50)), 0);
  EXPECT_EQ((Convert<kDouble, kBool>(-0.0)), 0);
  EXPECT_EQ((Convert<kDouble, kBool>(NAN)), 1);
  EXPECT_EQ((Convert<kHalf, kBool>(0x7E00)), 1);
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kBool>(0x80)), 0);
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kBool>(0x7F)), 1);
  EXPECT_EQ((Convert<kUInt32, kFloat>(UINT32_MAX)), 4294967296.0f);
  EXPECT_EQ((Convert<kInt64, kDouble>((1ll << 53) + 1)), 9007199254740992.0);
  // Two roundings happen: float drops the final 1, which leaves an exact tie between 0x4B80 and
  // 0x4B81, and the even code wins. Rounding once from the integer would give 0x4B81.
  EXPECT_EQ((Convert<kInt32, kBFloat>((1 << 24) + (1 << 16) + 1)), 0x4B80);
  EXPECT_EQ((Convert<kUInt32, kBFloat>((1u << 31) + (1u << 23) + 1)), 0x4F00);
  EXPECT_EQ((Convert<kInt16, kFloat8_e4m3fn>(1000)), 0x7F);
  EXPECT_EQ((Convert<kInt16, kFloat8_e4m3fn>(-1000)), 0xFF);
  EXPECT_EQ((Convert<kInt32, kFloat8_e4m3fn>(464)), 0x7E);
  EXPECT_EQ((Convert<kInt32, kFloat8_e4m3fn>(465)), 0x7F);
  EXPECT_EQ((Convert<kInt32, kFloat8_e5m2>(61439)), 0x7B);
  EXPECT_EQ((Convert<kInt32, kFloat8_e5m2>(61440)), 0x7C);
  EXPECT_EQ((Convert<kInt32, kHalf>(65519)), 0x7BFF);
  EXPECT_EQ((Convert<kInt32, kHalf>(65520)), 0x7C00);
  // Doubles reach the narrow formats through float: two roundings.
  EXPECT_EQ((Convert<kDouble, kHalf>(1.0 + 0x1p-11 + 0x1p-40)), 0x3C00);
  // The tiny excess is lost in float, which leaves exactly 464, and that still rounds down to 448.
  // In the next case the tiny deficit is lost and 61440 overflows to infinity.
  EXPECT_EQ((Convert<kDouble, kFloat8_e4m3fn>(464.0 + 0x1p-44)), 0x7E);
  EXPECT_EQ((Convert<kDouble, kFloat8_e5m2>(61440.0 - 0x1p-37)), 0x7C);
  EXPECT_EQ((Convert<kDouble, kFloat8_e4m3fn>(1e300)), 0x7F);
  EXPECT_EQ((Convert<kDouble, kFloat8_e5m2>(1e300)), 0x7C);
  EXPECT_EQ((Convert<kDouble, kFloat8_e5m2>(-1e-50)), 0x80);
  EXPECT_EQ((Convert<kHalf, kBFloat>(0x3555)), 0x3EAB);
  // Between the two 8-bit formats, through float.
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kFloat8_e5m2>(0x01)), 0x18);
  // 0x09 is 1.125 * 2^-6, halfway between the E5M2 values 1.0 and 1.25 at that exponent, so the
  // even code 0x24 is chosen.
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kFloat8_e5m2>(0x09)), 0x24);
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kFloat8_e5m2>(0x7D)), 0x5E);
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kFloat8_e5m2>(0xFF)), 0xFF);
  EXPECT_EQ((Convert<kFloat8_e5m2, kFloat8_e4m3fn>(0x15)), 0x01);
  EXPECT_EQ((Convert<kFloat8_e5m2, kFloat8_e4m3fn>(0x1A)), 0x02);
  // E4M3 has no infinity, so E5M2's infinity turns into NaN.
  EXPECT_EQ((Convert<kFloat8_e5m2, kFloat8_e4m3fn>(0x7C)), 0x7F);
  EXPECT_EQ((Convert<kFloat8_e5m2, kHalf>(0x7C)), 0x7C00);
  EXPECT_EQ((Convert<kFloat8_e5m2, kHalf>(0xFD)), 0xFE00);
  EXPECT_EQ((Convert<kFloat8_e4m3fn, kBFloat>(0xFF)), 0xFFF0);
}

// Whole matrices: every element gets the rule of its pair whatever its position or the size.
TEST(CastMatrixTest, EveryElementGetsTheRule) {
  for (int64_t n : {1, 7, 20, 1001}) {
    Matrix nan = Empty({n}, kFloat).Fill_(std::nan(""));
    Matrix half = Empty({n}, kFloat).Fill_(300.5);
    // NaN converts to 0, so the result must equal a newly made matrix; this relies on Empty
    // starting out with zeros.
    EXPECT_EQ(nan.CastTo(kInt8), Empty({n}, kInt8));
    EXPECT_EQ(half.CastTo(kInt8), Empty({n}, kInt8).Fill_(44));
  }
  Matrix big = Empty({1}, kInt32).Fill_((1L << 24) + 1);
  Matrix out = Empty({1}, kDouble);
  // Float cannot hold 2^24 + 1 and rounds it to 2^24. A direct conversion to double would have
  // kept 16777217.
  CastMatrix(big, kFloat, out);  // through float, written as out's own type
  EXPECT_EQ(*out.data<double>(), 16777216.0);

  Matrix flags = Empty({3}, kBool);
  flags.data<int8_t>()[0] = 2;
  EXPECT_EQ(flags.CastTo(kBool).data<int8_t>()[0], 1);  // normalised through kInt32
  Matrix copy = Empty({3}, kBool);
  // Naming both types applies the element rule directly, so the stored byte 2 is copied, while
  // CastTo above turns it into 1.
  CastMatrix<kBool, kBool>(flags, copy);
  EXPECT_EQ(copy.data<int8_t>()[0], 2);

  // An empty shape still describes one element, unlike the default-constructed Matrix that the
  // next test expects to be refused.
  Matrix scalar = Matrix(Shape(), kFloat).CastTo(kHalf);
  EXPECT_EQ(scalar.dtype(), kHalf);
  EXPECT_EQ(scalar.ndim(), 0u);
}

TEST(CastMatrixTest, RefusesAnOutputThatCannotHoldTheElements) {
  Matrix in = Empty({6}, kFloat).Fill_(1.0);
  Matrix small = Empty({4}, kInt32);
  // Standard output is captured because the failed check logs its line there before the exception
  // is raised.
  testing::internal::CaptureStdout();
  EXPECT_THROW(CastMatrix(in, kInt32, small), std::invalid_argument);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[E] [MBLAS] Check 'mat1.size() == mat2.size()' fail!"), std::string::npos);
  // The refusal comes before any element is written, so the output still holds its zeros.
  EXPECT_EQ(small, Empty({4}, kInt32));
  // A larger output is harmless: the line is logged and the elements converted.
  Matrix large = Empty({8}, kInt32);
  testing::internal::CaptureStdout();
  CastMatrix(in, kInt32, large);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("mat1.size() == mat2.size()"),
            std::string::npos);
  // Index 5 is the last of the six converted elements; index 6 lies beyond the input and keeps its
  // zero.
  EXPECT_EQ(large.data<int32_t>()[5], 1);
  EXPECT_EQ(large.data<int32_t>()[6], 0);
  EXPECT_THROW(CastMatrix(Matrix(), kFloat), std::invalid_argument);
}

}  // namespace
}  // namespace mblas
