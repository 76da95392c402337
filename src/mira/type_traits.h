#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace mira {

// Element types. The codes are a contract with callers and with the kernels' build definitions.
enum class DataType : int32_t {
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

// Static facts of an element type; every function refuses codes outside its table.
struct TypeTraitsHelper {
  static int64_t GetSize(DataType type);
  static int64_t GetBits(DataType type) { return 8 * GetSize(type); }
  static std::string Str(DataType type);
  static bool IsIntegral(DataType type, bool include_bool);
  static bool IsFloattingPoint(DataType type) { return !IsIntegral(type, true); }
  static bool IsSigned(DataType type);
  // Limits as OpenCL C literals for build definitions; 16- and 8-bit floats give bit patterns.
  static std::string GetMaxValueStr(DataType type);
  static std::string GetMinValueStr(DataType type);
  static DataType TypePromote(DataType a, DataType b);
  static DataType GetAccumType(DataType type);
};

std::ostream& operator<<(std::ostream& os, DataType type);

}  // namespace mira
