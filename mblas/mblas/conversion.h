#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "mblas/type_traits.h"

namespace mblas {

class Matrix;

// ---- scalar encodings --------------------------------------------------------------------------
// Branch-free bit manipulation on the float pattern, in the default floating-point environment, so
// that element loops over them vectorise and every element gets the same result.

inline float BitsToFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, sizeof(f));
  return f;
}

inline uint32_t FloatToBits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, sizeof(w));
  return w;
}

inline float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t m = static_cast<uint32_t>(h & 0x7FFFu) << 17;
  // Subnormals: the fraction lands in the last bits of 0.5, whose ulp is 2^-24.
  const float subnormal = BitsToFloat(0x3F000000u | (h & 0x7FFFu)) - 0.5f;
  // Normals, infinities and NaN: rebias the exponent by +224 and scale by 2^-112.
  const float normal = BitsToFloat((m >> 4) | 0x70000000u) * BitsToFloat(0x07800000u);
  return BitsToFloat(sign | FloatToBits(m < 0x08000000u ? subnormal : normal));
}

inline uint16_t FloatToHalf(float x) {
  const uint32_t w = FloatToBits(x);
  const uint32_t sign = w & 0x80000000u;
  const uint32_t w2 = w << 1;
  // Overflows to infinity from 65536 up; otherwise 4 |x| exactly.
  float base = (std::fabs(x) * BitsToFloat(0x77800000u)) * BitsToFloat(0x08800000u);
  uint32_t bias = w2 & 0xFF000000u;
  if (bias < 0x71000000u) bias = 0x71000000u;
  // The addition rounds to the half's precision (nearest, ties to even).
  base = BitsToFloat((bias >> 1) + 0x07800000u) + base;
  const uint32_t b = FloatToBits(base);
  const uint32_t bits = ((b >> 13) & 0x7C00u) + (b & 0x0FFFu);
  const uint32_t result = w2 > 0xFF000000u ? 0x7E00u : bits;
  return static_cast<uint16_t>(result | (sign >> 16));
}

inline float BFloatToFloat(uint16_t b) { return BitsToFloat(static_cast<uint32_t>(b) << 16); }

inline uint16_t FloatToBFloat(float x) {
  const uint32_t w = FloatToBits(x);
  const uint32_t r = w + 0x7FFFu + ((w >> 16) & 1u);
  return static_cast<uint16_t>(r >> 16);
}

inline float Float8E4M3FNToFloat(uint8_t c) {
  const uint32_t w = static_cast<uint32_t>(c) << 24;
  const uint32_t sign = w & 0x80000000u;
  const uint32_t n = w & 0x7F000000u;
  if (n == 0) return BitsToFloat(sign);
  // A subnormal code is normalised so that its leading 1 becomes the implicit bit.
  const uint32_t shift = n < 0x08000000u ? static_cast<uint32_t>(__builtin_clz(n)) - 4u : 0u;
  uint32_t r = ((n << shift) >> 4) - (shift << 23) + 0x3C000000u;
  if (n == 0x7F000000u) r |= 0x7F800000u;
  return BitsToFloat(sign | r);
}

inline float Float8E5M2ToFloat(uint8_t c) {
  const uint32_t sign = static_cast<uint32_t>(c & 0x80u) << 24;
  const uint32_t m = static_cast<uint32_t>(c) << 25;
  const float subnormal = BitsToFloat(0x3F000000u | (static_cast<uint32_t>(c & 0x7Fu) << 8)) - 0.5f;
  const float normal = BitsToFloat((m >> 4) | 0x70000000u) * BitsToFloat(0x07800000u);
  return BitsToFloat(sign | FloatToBits(m < 0x08000000u ? subnormal : normal));
}

// Never saturates: magnitudes above 464 give the NaN code with the sign.
inline uint8_t FloatToFloat8E4M3FN(float x) {
  const uint32_t w = FloatToBits(x);
  const uint32_t s = w >> 31;
  const uint32_t a = w & 0x7FFFFFFFu;
  uint32_t code;
  if (a >= 0x43F00000u) {
    code = 0x7Fu;
  } else if (a >= 0x3C800000u) {
    code = (a - 0x3C000000u + 0x7FFFFu + ((a >> 20) & 1u)) >> 20;
  } else {
    // Adding 2^14 rounds |x| to a multiple of 2^-9, the subnormal step.
    code = FloatToBits(BitsToFloat(a) + 16384.0f) & 0xFFu;
  }
  return static_cast<uint8_t>(code | (s << 7));
}

// Never saturates: magnitudes from 61440 up give infinity with the sign.
inline uint8_t FloatToFloat8E5M2(float x) {
  const uint32_t w = FloatToBits(x);
  const uint32_t s = w >> 31;
  const uint32_t a = w & 0x7FFFFFFFu;
  uint32_t code;
  if (a > 0x7F800000u) {
    code = 0x7Fu;
  } else if (a >= 0x47800000u) {
    code = 0x7Cu;
  } else if (a >= 0x38800000u) {
    code = (a - 0x38000000u + 0xFFFFFu + ((a >> 21) & 1u)) >> 21;
  } else {
    code = FloatToBits(BitsToFloat(a) + 128.0f) & 0xFFu;
  }
  return static_cast<uint8_t>(code | (s << 7));
}

// ---- the element rule: one conversion per ordered pair of element types -------------------------
namespace detail {

template <DataType E>
constexpr bool kIsNarrowFloat =
    E == kHalf || E == kBFloat || E == kFloat8_e4m3fn || E == kFloat8_e5m2;
template <DataType E>
constexpr bool kIsFloating = kIsNarrowFloat<E> || E == kFloat || E == kDouble;

// The float value of a source element: exact for the narrow formats, rounded for double and the
// wide integers.
template <DataType E>
inline float FloatValue(Underlying<E> v) {
  if constexpr (E == kHalf)
    return HalfToFloat(v);
  else if constexpr (E == kBFloat)
    return BFloatToFloat(v);
  else if constexpr (E == kFloat8_e4m3fn)
    return Float8E4M3FNToFloat(v);
  else if constexpr (E == kFloat8_e5m2)
    return Float8E5M2ToFloat(v);
  else
    return static_cast<float>(v);
}

// Truncation toward zero to 32 and 64 bits; NaN, infinities and out-of-range values give the
// pattern with only the top bit set.
inline int32_t TruncateToInt32(double v) {
  return (v > -2147483649.0 && v < 2147483648.0) ? static_cast<int32_t>(v) : INT32_MIN;
}
inline int64_t TruncateToInt64(double v) {
  return (v >= -9223372036854775808.0 && v < 9223372036854775808.0) ? static_cast<int64_t>(v)
                                                                    : INT64_MIN;
}
inline uint64_t TruncateToUInt64(double v) {
  if (v >= 0.0 && v < 18446744073709551616.0) return static_cast<uint64_t>(v);
  if (v > -9223372036854775809.0 && v < 0.0) return static_cast<uint64_t>(static_cast<int64_t>(v));
  return uint64_t{1} << 63;
}

}  // namespace detail

template <DataType E1, DataType E2>
inline Underlying<E2> ConvertElement(Underlying<E1> v) {
  using D = Underlying<E2>;
  if constexpr (E1 == E2) {
    return v;
  } else if constexpr (E2 == kBool) {
    if constexpr (detail::kIsFloating<E1>)
      return detail::FloatValue<E1>(v) != 0.0f ? 1 : 0;
    else
      return v != 0 ? 1 : 0;
  } else if constexpr (E2 == kHalf) {
    return FloatToHalf(detail::FloatValue<E1>(v));
  } else if constexpr (E2 == kBFloat) {
    return FloatToBFloat(detail::FloatValue<E1>(v));
  } else if constexpr (E2 == kFloat8_e4m3fn) {
    return FloatToFloat8E4M3FN(detail::FloatValue<E1>(v));
  } else if constexpr (E2 == kFloat8_e5m2) {
    return FloatToFloat8E5M2(detail::FloatValue<E1>(v));
  } else if constexpr (E2 == kFloat) {
    return detail::FloatValue<E1>(v);
  } else if constexpr (E2 == kDouble) {
    if constexpr (detail::kIsNarrowFloat<E1>)
      return static_cast<double>(detail::FloatValue<E1>(v));
    else
      return static_cast<double>(v);
  } else if constexpr (!detail::kIsFloating<E1>) {
    // Integer to integer: modulo 2^width, sign-extended from signed sources (bool included).
    return static_cast<D>(v);
  } else {
    // Floating point to integer: double is truncated directly, the others from their exact float.
    double x;
    if constexpr (E1 == kDouble)
      x = v;
    else
      x = static_cast<double>(detail::FloatValue<E1>(v));
    if constexpr (E2 == kUInt64)
      return detail::TruncateToUInt64(x);
    else if constexpr (E2 == kInt64 || E2 == kUInt32)
      return static_cast<D>(detail::TruncateToInt64(x));
    else
      return static_cast<D>(detail::TruncateToInt32(x));
  }
}

// ---- whole matrices ----------------------------------------------------------------------------
// A new matrix of in's shape holding in's elements converted to dtype.
Matrix CastMatrix(const Matrix& in, DataType dtype);
// Converts in's elements into out (out's own type) through the promoted type of in and dtype.
void CastMatrix(const Matrix& in, DataType dtype, Matrix& out);
// One ordered pair of types: converts mat1's elements into mat2's storage.
template <DataType E1, DataType E2>
void CastMatrix(const Matrix& mat1, Matrix& mat2);

}  // namespace mblas
