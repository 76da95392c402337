#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mblas {

// Element types of the matrix library; the codes equal those of mira::DataType.
enum DataType : int32_t {
  kUnknown = -1,
  kHalf = 0,
  kBFloat = 1,
  kFloat = 2,
  kDouble = 3,
  kInt8 = 4,
  kInt16 = 5,
  kInt32 = 6,
  kInt64 = 7,
  kUInt8 = 8,
  kUInt16 = 9,
  kUInt32 = 10,
  kUInt64 = 11,
  kFloat8_e4m3fn = 12,
  kFloat8_e5m2 = 13,
  kBool = 14,
};

constexpr int kNumDataTypes = 15;

// Storage type of one element. The 16- and 8-bit float formats are kept as raw bit patterns and
// widened to float for any arithmetic; bool is a signed byte.
template <DataType E>
struct TypeTraits;
template <>
struct TypeTraits<kHalf> {
  using underlying = uint16_t;
};
template <>
struct TypeTraits<kBFloat> {
  using underlying = uint16_t;
};
template <>
struct TypeTraits<kFloat> {
  using underlying = float;
};
template <>
struct TypeTraits<kDouble> {
  using underlying = double;
};
template <>
struct TypeTraits<kInt8> {
  using underlying = int8_t;
};
template <>
struct TypeTraits<kInt16> {
  using underlying = int16_t;
};
template <>
struct TypeTraits<kInt32> {
  using underlying = int32_t;
};
template <>
struct TypeTraits<kInt64> {
  using underlying = int64_t;
};
template <>
struct TypeTraits<kUInt8> {
  using underlying = uint8_t;
};
template <>
struct TypeTraits<kUInt16> {
  using underlying = uint16_t;
};
template <>
struct TypeTraits<kUInt32> {
  using underlying = uint32_t;
};
template <>
struct TypeTraits<kUInt64> {
  using underlying = uint64_t;
};
template <>
struct TypeTraits<kFloat8_e4m3fn> {
  using underlying = uint8_t;
};
template <>
struct TypeTraits<kFloat8_e5m2> {
  using underlying = uint8_t;
};
template <>
struct TypeTraits<kBool> {
  using underlying = int8_t;
};

template <DataType E>
using Underlying = typename TypeTraits<E>::underlying;

// Static facts of the fifteen element types; every operation refuses other codes.
struct TypeTraitsHelper {
  static size_t GetSize(DataType type);
  static size_t GetBits(DataType type) { return GetSize(type) * 8; }
  static std::string Str(DataType type);
  static bool IsIntegral(DataType type, bool include_bool);
  static bool IsFloattingPoint(DataType type) { return !IsIntegral(type, true); }
  static bool IsSigned(DataType type);
  // Source-text literals; the 16- and 8-bit float types give the bit pattern in decimal.
  static std::string GetMaxValueStr(DataType type);
  static std::string GetMinValueStr(DataType type);
  static DataType GetAccumType(DataType type);
};

// The type in which a binary element-wise operation on an a and a b operand computes.
DataType TypePromote(DataType a, DataType b);

// Calls fn(std::integral_constant<DataType, E>{}) for the runtime code; returns false (and calls
// nothing) for a code outside the fifteen.
template <typename Fn>
bool DispatchDataType(DataType type, Fn&& fn);

}  // namespace mblas

#include "mblas/type_dispatch.h"
