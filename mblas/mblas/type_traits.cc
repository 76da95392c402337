/*
 * Answers questions about element types from tables and switches keyed by the numeric type code.
 * CheckedCode guards the lookups, while Str and TypePromote refuse unknown codes themselves. The
 * arrays are indexed by the enum's value, so their order must follow the enum, and a new type
 * needs an entry in each table, in the sign mask and in the promotion ranks.
 */
#include "mblas/type_traits.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace mblas {
namespace {

// Keeps the result within 0..14, so it can index the tables directly; kUnknown (-1) throws.
int CheckedCode(DataType type) {
  const int code = static_cast<int>(type);
  if (code < 0 || code >= kNumDataTypes) {
    throw std::invalid_argument("Unsupport data type: " + std::to_string(code));
  }
  return code;
}

std::string PrintfDouble(double value) {
  // The longest text is that of -DBL_MAX: a sign, 309 digits, the point and 6 decimals, 317
  // characters in all, which fits with its terminator.
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", value);
  return buf;
}

}  // namespace

size_t TypeTraitsHelper::GetSize(DataType type) {
  static constexpr size_t kSizes[kNumDataTypes] = {2, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 1};
  return kSizes[CheckedCode(type)];
}

std::string TypeTraitsHelper::Str(DataType type) {
  static const char* const kNames[kNumDataTypes] = {
      "kHalf",   "kBFloat", "kFloat",         "kDouble",      "kInt8",
      "kInt16",  "kInt32",  "kInt64",         "kUInt8",       "kUInt16",
      "kUInt32", "kUInt64", "kFloat8_e4m3fn", "kFloat8_e5m2", "kBool"};
  const int code = static_cast<int>(type);
  if (code < 0 || code >= kNumDataTypes) {
    throw std::invalid_argument("Str unsupport data type: " + std::to_string(code));
  }
  return std::string("DataType::") + kNames[code];
}

// Bool is integral only if the caller says so. IsFloattingPoint passes true, which keeps bool from
// counting as a float.
bool TypeTraitsHelper::IsIntegral(DataType type, bool include_bool) {
  switch (CheckedCode(type)) {
    case kInt8:
    case kInt16:
    case kInt32:
    case kInt64:
    case kUInt8:
    case kUInt16:
    case kUInt32:
    case kUInt64:
      return true;
    case kBool:
      return include_bool;
    default:
      return false;
  }
}

// Bit n of the mask answers for code n; bits 8 to 11 are clear. For kUInt8 (8) the shift gives
// 0x70, whose low bit is 0; for kBool (14) it gives 1, in line with its signed byte storage.
bool TypeTraitsHelper::IsSigned(DataType type) {
  // Every code but the four unsigned integers.
  return (0x70FFu >> CheckedCode(type)) & 1u;
}

std::string TypeTraitsHelper::GetMaxValueStr(DataType type) {
  switch (CheckedCode(type)) {
    case kHalf:
      return "31743";
    case kBFloat:
      return "32639";
    case kFloat:
      return PrintfDouble(FLT_MAX) + "f";
    case kDouble:
      return PrintfDouble(DBL_MAX);
    case kInt8:
      return "127";
    case kInt16:
      return "32767";
    case kInt32:
      return "2147483647";
    case kInt64:
      return "9223372036854775807ll";
    case kUInt8:
      return "255";
    case kUInt16:
      return "65535";
    case kUInt32:
      return "4294967295u";
    case kUInt64:
      return "18446744073709551615ull";
    case kFloat8_e4m3fn:
      return "126";
    case kFloat8_e5m2:
      return "123";
    default:
      return "1";  // kBool
  }
}

// For the 16- and 8-bit floats this is the maximum's pattern with the sign bit set: kHalf 31743 +
// 32768 = 64511, kFloat8_e4m3fn 126 + 128 = 254.
std::string TypeTraitsHelper::GetMinValueStr(DataType type) {
  switch (CheckedCode(type)) {
    case kHalf:
      return "64511";
    case kBFloat:
      return "65407";
    case kFloat:
      return PrintfDouble(-FLT_MAX) + "f";
    case kDouble:
      return PrintfDouble(-DBL_MAX);
    case kInt8:
      return "-128";
    case kInt16:
      return "-32768";
    case kInt32:
      return "-2147483648";
    case kInt64:
      return "-9223372036854775808ll";
    case kUInt8:
    case kUInt16:
      return "0";
    case kUInt32:
      return "0u";
    case kUInt64:
      return "0ull";
    case kFloat8_e4m3fn:
      return "254";
    case kFloat8_e5m2:
      return "251";
    default:
      return "0";  // kBool
  }
}

// Small types widen so that sums have headroom: kInt8 and kUInt8 go to kInt32, kInt32 and kUInt32
// to kInt64. The 64-bit types and kFloat stay as they are.
DataType TypeTraitsHelper::GetAccumType(DataType type) {
  static constexpr DataType kAccum[kNumDataTypes] = {kFloat, kFloat,  kFloat, kDouble, kInt32,
                                                     kInt32, kInt64,  kInt64, kInt32,  kInt32,
                                                     kInt64, kUInt64, kFloat, kFloat,  kInt32};
  return kAccum[CheckedCode(type)];
}

DataType TypePromote(DataType a, DataType b) {
  static const std::map<DataType, uint64_t> kMathTypesOrder = {
      {kInt8, 1},         {kUInt8, 2},  {kBool, 3},    {kInt16, 4},  {kUInt16, 5},
      {kInt32, 6},        {kUInt32, 7}, {kInt64, 8},   {kUInt64, 9}, {kFloat8_e4m3fn, 10},
      {kFloat8_e5m2, 11}, {kHalf, 12},  {kBFloat, 13}, {kFloat, 14}, {kDouble, 15}};
  auto rank = [](DataType t) {
    auto it = kMathTypesOrder.find(t);
    if (it == kMathTypesOrder.end()) {
      throw std::invalid_argument("Str unsupport data type: " +
                                  std::to_string(static_cast<int>(t)));
    }
    return it->second;
  };
  const uint64_t ra = rank(a);
  const uint64_t rb = rank(b);
  // Ranks 1 to 6 end at kInt32, so two operands from that group compute in kInt32, even kInt8 with
  // kInt8.
  if (std::max(ra, rb) < 7) return kInt32;
  // Otherwise the higher rank wins: kInt32 with kUInt32 gives kUInt32, kInt64 with kHalf gives
  // kHalf. Ranks are unique, so a tie means that a and b are the same type.
  return ra > rb ? a : b;
}

}  // namespace mblas
