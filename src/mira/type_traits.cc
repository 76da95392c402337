/*
 * Fixed facts of the element types, kept in tables indexed by the enum's integer value, so the
 * tables and DataType must stay in the same order. Functions taking a type first turn it into a
 * code and throw std::invalid_argument when it is out of range, mostly through CheckedCode.
 * GetSize and Str test the range themselves, as one admits kUnknown and the other has its own
 * message. TypePromote differs: it compares ranks from a map, because the enum order is not the
 * promotion order.
 */
#include "mira/type_traits.h"

#include <cfloat>
#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>

namespace mira {
namespace {

// Codes run from 0 to 14. A table with too few entries still compiles and is filled with zeros or
// null pointers, so a new type needs an entry in each one.
constexpr int kNumTypes = 15;

int Code(DataType type) { return static_cast<int>(type); }

// Refuses kUnknown and anything outside 0..14.
int CheckedCode(DataType type) {
  int code = Code(type);
  if (code < 0 || code >= kNumTypes) {
    throw std::invalid_argument("Unsupport data type: " + std::to_string(code));
  }
  return code;
}

std::string PrintfDouble(double value) {
  // "%f" writes DBL_MAX with 309 integer digits, a point and 6 decimals; with a minus sign that is
  // 317 characters, so the text is not cut.
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", value);
  return buf;
}

}  // namespace

int64_t TypeTraitsHelper::GetSize(DataType type) {
  // Indexed by code + 1 so that kUnknown has a slot.
  static constexpr int64_t kSizes[kNumTypes + 1] = {0, 2, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 1};
  int code = Code(type);
  // kUnknown passes this test and reads slot 0, so its size is 0 instead of an error. kFloat, code
  // 2, reads slot 3 and gives 4 bytes.
  if (code < -1 || code >= kNumTypes) {
    throw std::invalid_argument("Unsupport data type: " + std::to_string(code));
  }
  return kSizes[code + 1];
}

std::string TypeTraitsHelper::Str(DataType type) {
  static const char* const kNames[kNumTypes] = {
      "kHalf",  "kBFloat", "kFloat",  "kDouble", "kInt8",           "kInt16",         "kInt32", "kInt64",
      "kUInt8", "kUInt16", "kUInt32", "kUInt64", "kFloat8_e4m3fn", "kFloat8_e5m2", "kBool"};
  int code = Code(type);
  // Unlike GetSize, this refuses kUnknown, which has no entry in the name table.
  if (code < 0 || code >= kNumTypes) {
    throw std::invalid_argument("Str unsupport data type: " + std::to_string(code));
  }
  return std::string("DataType::") + kNames[code];
}

bool TypeTraitsHelper::IsIntegral(DataType type, bool include_bool) {
  int code = CheckedCode(type);
  // kBool has code 14, outside the integer range 4..11 tested next, so the caller's choice has to
  // be applied first.
  if (type == DataType::kBool) return include_bool;
  return code >= Code(DataType::kInt8) && code <= Code(DataType::kUInt64);
}

bool TypeTraitsHelper::IsSigned(DataType type) {
  // Bit per code: floats, signed integers and bool are signed.
  constexpr uint32_t kSignedMask = 0b111000011111111u;
  // The checked code keeps the shift within 0..14. kUInt8 shifts by 8 and finds a clear bit; kBool
  // shifts by 14 and finds a set one.
  return (kSignedMask >> CheckedCode(type)) & 1u;
}

std::string TypeTraitsHelper::GetMaxValueStr(DataType type) {
  switch (static_cast<DataType>(CheckedCode(type))) {
    case DataType::kHalf: return "31743";          // 0x7BFF
    case DataType::kBFloat: return "32639";        // 0x7F7F
    // FLT_MAX widens to double without loss, and the suffix makes the literal a float again.
    case DataType::kFloat: return PrintfDouble(FLT_MAX) + "f";
    case DataType::kDouble: return PrintfDouble(DBL_MAX);
    case DataType::kInt8: return "127";
    case DataType::kInt16: return "32767";
    case DataType::kInt32: return "2147483647";
    case DataType::kInt64: return "9223372036854775807ll";
    case DataType::kUInt8: return "255";
    case DataType::kUInt16: return "65535";
    case DataType::kUInt32: return "4294967295u";
    case DataType::kUInt64: return "18446744073709551615ull";
    case DataType::kFloat8_e4m3fn: return "126";   // 0x7E
    case DataType::kFloat8_e5m2: return "123";     // 0x7B
    case DataType::kBool: return "1";
    default: break;
  }
  return "";  // unreachable: CheckedCode refused the code
}

std::string TypeTraitsHelper::GetMinValueStr(DataType type) {
  switch (static_cast<DataType>(CheckedCode(type))) {
    // Each small float's lowest value is its maximum pattern with the sign bit set: 31743 + 32768
    // = 64511 here, and 126 + 128 = 254 for kFloat8_e4m3fn.
    case DataType::kHalf: return "64511";          // 0xFBFF
    case DataType::kBFloat: return "65407";        // 0xFF7F
    case DataType::kFloat: return PrintfDouble(-FLT_MAX) + "f";
    case DataType::kDouble: return PrintfDouble(-DBL_MAX);
    case DataType::kInt8: return "-128";
    case DataType::kInt16: return "-32768";
    case DataType::kInt32: return "-2147483648";
    case DataType::kInt64: return "-9223372036854775808ll";
    case DataType::kUInt8: return "0";
    case DataType::kUInt16: return "0";
    case DataType::kUInt32: return "0u";
    case DataType::kUInt64: return "0ull";
    case DataType::kFloat8_e4m3fn: return "254";   // 0xFE
    case DataType::kFloat8_e5m2: return "251";     // 0xFB
    case DataType::kBool: return "0";
    default: break;
  }
  return "";
}

DataType TypeTraitsHelper::TypePromote(DataType a, DataType b) {
  // Floating-point types rank above all integers, whatever their width, so kInt64 with kHalf gives
  // kHalf.
  static const std::map<DataType, uint64_t> kMathTypesOrder = {
      {DataType::kBool, 1},          {DataType::kInt8, 2},         {DataType::kUInt8, 3},
      {DataType::kInt16, 4},         {DataType::kUInt16, 5},       {DataType::kInt32, 6},
      {DataType::kUInt32, 7},        {DataType::kInt64, 8},        {DataType::kUInt64, 9},
      {DataType::kFloat8_e4m3fn, 10}, {DataType::kFloat8_e5m2, 11}, {DataType::kHalf, 12},
      {DataType::kBFloat, 13},       {DataType::kFloat, 14},       {DataType::kDouble, 15}};
  auto rank = [&](DataType t) {
    auto it = kMathTypesOrder.find(t);
    if (it == kMathTypesOrder.end()) {
      throw std::runtime_error("Math binary type conversion don't support type " + Str(t));
    }
    return it->second;
  };
  uint64_t ra = rank(a);
  uint64_t rb = rank(b);
  // Ranks 1 to 6 are bool and the integers up to kInt32. Two of these always give kInt32, even
  // when equal: kInt8 with kInt8 does not stay kInt8.
  if (std::max(ra, rb) < 7) return DataType::kInt32;
  return ra >= rb ? a : b;
}

DataType TypeTraitsHelper::GetAccumType(DataType type) {
  // Indexed by code. Narrow types widen, for example kInt8 to kInt32, kInt32 to kInt64 and kHalf
  // to kFloat; the 64-bit types stay as they are.
  static constexpr DataType kAccum[kNumTypes] = {
      DataType::kFloat, DataType::kFloat, DataType::kFloat,  DataType::kDouble, DataType::kInt32,
      DataType::kInt32, DataType::kInt64, DataType::kInt64,  DataType::kInt32,  DataType::kInt32,
      DataType::kInt64, DataType::kUInt64, DataType::kFloat, DataType::kFloat,  DataType::kInt32};
  return kAccum[CheckedCode(type)];
}

std::ostream& operator<<(std::ostream& os, DataType type) {
  return os << TypeTraitsHelper::Str(type);
}

}  // namespace mira
