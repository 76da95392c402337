#pragma once

#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <cstring>
#include <utility>

// One element of a device dtype as raw bits, for fills that repeat it over a buffer.
namespace at_mira {
namespace scalar_helper {

// (raw bits, element size in bytes): the element's bytes are the low-order bytes of the first
// word in host order, every other byte zero.
using RawElement = std::pair<uint64_t, uint64_t>;

template <typename T>
uint64_t copy_raw(T value) {
  static_assert(sizeof(T) <= sizeof(uint64_t), "an element must fit one word");
  uint64_t raw = 0;
  std::memcpy(&raw, &value, sizeof(T));
  return raw;
}

RawElement cast_scalar_to_raw(c10::Scalar scalar, c10::ScalarType type);

// Refuses a value that overflows `type`, as the host fill and masked fill refuse it ("value
// cannot be converted to type ... without overflow").
void check_fits(const c10::Scalar& scalar, c10::ScalarType type);
// The check of a fill of `numel` elements, as the host's fill makes it: one element of half or
// bfloat16 takes an overflowing value as an infinity (a scalar tensor of 1e6), more are checked.
void check_fill_fits(const c10::Scalar& scalar, c10::ScalarType type, int64_t numel);

// True when `scalar` reaches an element of `type` unchanged through a 32-bit float (the value
// record of kernels that take their value as a float).
bool exact_through_float(const c10::Scalar& scalar, c10::ScalarType type);
// The value as a kernel's 32-bit float record holds it, without the framework's overflow check: a
// value beyond float's range gives an infinity of its sign. For records that a double result
// never reads unchanged (exact_through_float tells), so a float64 operand is not refused for a
// value float cannot hold.
float float_record(const c10::Scalar& scalar);
// Each value converts straight to the target type (unchecked, as the framework converts a
// wrapped scalar operand); the fill operator checks for overflow before it asks for the bits.
RawElement cast_scalar_to_raw(double value, c10::ScalarType type);
RawElement cast_scalar_to_raw(bool value, c10::ScalarType type);
RawElement cast_scalar_to_raw(int64_t value, c10::ScalarType type);

}  // namespace scalar_helper
}  // namespace at_mira
