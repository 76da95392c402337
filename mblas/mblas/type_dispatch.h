/*
 * Turns a runtime element-type code into a compile-time constant, so that one generic callable can
 * serve the fifteen types. The switch and the two macros spell out the same codes, so a new type
 * has to be added to each of them. DataType is not declared here: type_traits.h includes this
 * header at its end, once the enum exists.
 */
#pragma once

#include <type_traits>

namespace mblas {

template <DataType E>
using DataTypeConstant = std::integral_constant<DataType, E>;

// The body of fn is compiled for all fifteen codes though at most one call runs, so it must be
// valid for each. What fn returns is dropped; results have to leave through its captures.
template <typename Fn>
bool DispatchDataType(DataType type, Fn&& fn) {
  switch (type) {
    case kHalf:
      fn(DataTypeConstant<kHalf>{});
      return true;
    case kBFloat:
      fn(DataTypeConstant<kBFloat>{});
      return true;
    case kFloat:
      fn(DataTypeConstant<kFloat>{});
      return true;
    case kDouble:
      fn(DataTypeConstant<kDouble>{});
      return true;
    case kInt8:
      fn(DataTypeConstant<kInt8>{});
      return true;
    case kInt16:
      fn(DataTypeConstant<kInt16>{});
      return true;
    case kInt32:
      fn(DataTypeConstant<kInt32>{});
      return true;
    case kInt64:
      fn(DataTypeConstant<kInt64>{});
      return true;
    case kUInt8:
      fn(DataTypeConstant<kUInt8>{});
      return true;
    case kUInt16:
      fn(DataTypeConstant<kUInt16>{});
      return true;
    case kUInt32:
      fn(DataTypeConstant<kUInt32>{});
      return true;
    case kUInt64:
      fn(DataTypeConstant<kUInt64>{});
      return true;
    case kFloat8_e4m3fn:
      fn(DataTypeConstant<kFloat8_e4m3fn>{});
      return true;
    case kFloat8_e5m2:
      fn(DataTypeConstant<kFloat8_e5m2>{});
      return true;
    case kBool:
      fn(DataTypeConstant<kBool>{});
      return true;
    // kUnknown ends here without an exception, so callers must look at the result.
    default:
      return false;
  }
}

}  // namespace mblas

// X-macros over the fifteen codes, for explicit instantiation of the per-type function families.
#define MBLAS_FOR_EACH_DATA_TYPE(X)                                                           \
  X(kHalf)                                                                                    \
  X(kBFloat) X(kFloat) X(kDouble) X(kInt8) X(kInt16) X(kInt32) X(kInt64) X(kUInt8) X(kUInt16) \
      X(kUInt32) X(kUInt64) X(kFloat8_e4m3fn) X(kFloat8_e5m2) X(kBool)
// Passes A ahead of each code, as in X(A, kHalf). Nothing separates the expansions, so X has to
// bring its own semicolons.
#define MBLAS_FOR_EACH_DATA_TYPE_WITH(X, A)                                                   \
  X(A, kHalf)                                                                                 \
  X(A, kBFloat) X(A, kFloat) X(A, kDouble) X(A, kInt8) X(A, kInt16) X(A, kInt32) X(A, kInt64) \
      X(A, kUInt8) X(A, kUInt16) X(A, kUInt32) X(A, kUInt64) X(A, kFloat8_e4m3fn)             \
          X(A, kFloat8_e5m2) X(A, kBool)
