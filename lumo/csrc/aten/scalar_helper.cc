/*
 * Turns a scalar into the raw bits of one element of a given dtype, and tells whether a value fits
 * that dtype. The Scalar overload of cast_scalar_to_raw sorts its input into double, bool or
 * int64_t, and each of those ends in CastTo, which switches on the dtype, converts through
 * ConvertTo and packs the bits with copy_raw. This path does not check for overflow, so a caller
 * that must refuse it runs check_fits or check_fill_fits first.
 */
#include "aten/scalar_helper.h"

#include <ATen/Dispatch.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace at_mira {
namespace scalar_helper {
namespace {

// Narrowing to a small integer goes through a 32-bit integer and keeps its low bits, so that the
// result does not depend on how the host converts out-of-range floats to 8 or 16 bits.
template <typename T, typename V>
T ConvertTo(V value) {
  if constexpr (std::is_floating_point_v<V> && std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                sizeof(T) < sizeof(int32_t)) {
    // 300.0 to uint8_t becomes 300 (0x12C) and keeps 0x2C, which is 44; -1.0 becomes 255.
    return static_cast<T>(static_cast<int32_t>(value));
  } else if constexpr (std::is_same_v<T, c10::Half> || std::is_same_v<T, c10::BFloat16>) {
    // Both 16-bit float types are built from a float, so a double can be rounded twice on the way:
    // to float, then to 16 bits.
    return T(static_cast<float>(value));
  } else {
    return static_cast<T>(value);
  }
}

template <typename V>
RawElement CastTo(V value, c10::ScalarType type) {
  const uint64_t size = c10::elementSize(type);
  switch (type) {
    case c10::ScalarType::Byte:
      return {copy_raw(ConvertTo<uint8_t>(value)), size};
    case c10::ScalarType::Char:
      return {copy_raw(ConvertTo<int8_t>(value)), size};
    case c10::ScalarType::Short:
      return {copy_raw(ConvertTo<int16_t>(value)), size};
    case c10::ScalarType::Int:
      return {copy_raw(ConvertTo<int32_t>(value)), size};
    case c10::ScalarType::Long:
      return {copy_raw(ConvertTo<int64_t>(value)), size};
    case c10::ScalarType::Half:
      return {copy_raw(ConvertTo<c10::Half>(value)), size};
    case c10::ScalarType::Float:
      return {copy_raw(ConvertTo<float>(value)), size};
    case c10::ScalarType::Double:
      return {copy_raw(ConvertTo<double>(value)), size};
    // A nonzero value, 0.5 included, converts to true, not to its truncated integer.
    case c10::ScalarType::Bool:
      return {copy_raw(ConvertTo<bool>(value)), size};
    case c10::ScalarType::BFloat16:
      return {copy_raw(ConvertTo<c10::BFloat16>(value)), size};
    default:
      TORCH_CHECK(false, "Mira don't support type '", type, "'.");
  }
}

}  // namespace

RawElement cast_scalar_to_raw(c10::Scalar scalar, c10::ScalarType type) {
  if (scalar.isFloatingPoint()) return cast_scalar_to_raw(scalar.toDouble(), type);
  if (scalar.isBoolean()) return cast_scalar_to_raw(scalar.toBool(), type);
  // Booleans were taken above, and a complex scalar matches none of the three tests and reaches
  // the failure below.
  if (scalar.isIntegral(/*includeBool=*/false)) return cast_scalar_to_raw(scalar.toLong(), type);
  TORCH_CHECK(false, "Not support cast '", scalar.type(), "' scalar type.");
}

// The value converts straight to the target type: a detour through float would hand a Double
// tensor 0.10000000149 for 0.1.
RawElement cast_scalar_to_raw(double value, c10::ScalarType type) { return CastTo(value, type); }

RawElement cast_scalar_to_raw(bool value, c10::ScalarType type) {
  // true enters CastTo as the integer 1, so a Float target gets the bits of 1.0f, 0x3F800000.
  return CastTo(static_cast<int32_t>(value), type);
}

RawElement cast_scalar_to_raw(int64_t value, c10::ScalarType type) { return CastTo(value, type); }

void check_fits(const c10::Scalar& scalar, c10::ScalarType type) {
  // The converted value is dropped: to() is called only because it throws on overflow.
  AT_DISPATCH_ALL_TYPES_AND3(at::kHalf, at::kBFloat16, at::kBool, type, "check_fits",
                             [&] { (void)scalar.to<scalar_t>(); });
}

void check_fill_fits(const c10::Scalar& scalar, c10::ScalarType type, int64_t numel) {
  if (numel == 1 && (type == c10::ScalarType::Half || type == c10::ScalarType::BFloat16)) return;
  check_fits(scalar, type);
}

bool exact_through_float(const c10::Scalar& scalar, c10::ScalarType type) {
  // A complex scalar leaves here, before float_record would ask it for a double.
  if (!scalar.isFloatingPoint() && !scalar.isIntegral(/*includeBool=*/true)) return false;
  const RawElement direct = cast_scalar_to_raw(scalar, type);
  const RawElement narrowed = cast_scalar_to_raw(static_cast<double>(float_record(scalar)), type);
  // For 0.1 and Double the words differ, because the float detour changes the low bits; for 0.1
  // and Float they match. The integer 16777217 with Int gives false, since float rounds it to
  // 16777216.
  return direct == narrowed;
}

float float_record(const c10::Scalar& scalar) {
  if (scalar.isBoolean()) return scalar.toBool() ? 1.0f : 0.0f;
  if (scalar.isIntegral(/*includeBool=*/false)) return static_cast<float>(scalar.toLong());
  const double value = scalar.toDouble();
  // Converting a finite double beyond float's range is undefined in C++: saturate explicitly.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    // 1e300 gives infinity and -1e300 gives minus infinity; NaN and infinite inputs skip this
    // branch and convert as they are.
    return std::copysign(std::numeric_limits<float>::infinity(), value);
  }
  return static_cast<float>(value);
}

}  // namespace scalar_helper
}  // namespace at_mira
