#pragma once

// Element-wise addition, subtraction, multiplication and division with broadcasting and type
// promotion. The three-argument forms fill a given output (its shape and type decide); the
// two-argument forms make an output of the broadcast shape and promoted type.

#include <type_traits>

#include "mblas/conversion.h"
#include "mblas/matrix.h"

namespace mblas {

void Add(const Matrix& a, const Matrix& b, Matrix& out);
void Sub(const Matrix& a, const Matrix& b, Matrix& out);
void Mul(const Matrix& a, const Matrix& b, Matrix& out);
void Div(const Matrix& a, const Matrix& b, Matrix& out);
Matrix Add(const Matrix& a, const Matrix& b);
Matrix Sub(const Matrix& a, const Matrix& b);
Matrix Mul(const Matrix& a, const Matrix& b);
Matrix Div(const Matrix& a, const Matrix& b);

// Per-element kernels on E's storage type. Integers wrap modulo 2^width; the 16- and 8-bit float
// formats compute in float; bool gives 0 or 1.
namespace detail {

// Unsigned arithmetic at least as wide as unsigned int wraps without undefined behaviour (narrower
// types would be promoted to a signed int, whose products can overflow).
template <typename T>
using Unsigned =
    std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <DataType E, typename Op>
inline Underlying<E> Arithmetic(Underlying<E> x, Underlying<E> y, Op op) {
  using T = Underlying<E>;
  if constexpr (kIsNarrowFloat<E>) {
    return ConvertElement<kFloat, E>(op(FloatValue<E>(x), FloatValue<E>(y)));
  } else if constexpr (E == kFloat || E == kDouble) {
    return op(x, y);
  } else {
    return static_cast<T>(op(static_cast<Unsigned<T>>(x), static_cast<Unsigned<T>>(y)));
  }
}

}  // namespace detail

template <DataType E>
inline Underlying<E> AddImpl(Underlying<E> x, Underlying<E> y) {
  if constexpr (E == kBool)
    return static_cast<int>(x) + static_cast<int>(y) != 0;
  else
    return detail::Arithmetic<E>(x, y, [](auto p, auto q) { return p + q; });
}

template <DataType E>
inline Underlying<E> SubImpl(Underlying<E> x, Underlying<E> y) {
  if constexpr (E == kBool)
    return x != y;
  else
    return detail::Arithmetic<E>(x, y, [](auto p, auto q) { return p - q; });
}

template <DataType E>
inline Underlying<E> MulImpl(Underlying<E> x, Underlying<E> y) {
  if constexpr (E == kBool)
    return x != 0 && y != 0;
  else
    return detail::Arithmetic<E>(x, y, [](auto p, auto q) { return p * q; });
}

// Integer quotients truncate toward zero; the minimum divided by -1 wraps to the minimum. Zero
// integer divisors are refused before the loop runs.
template <DataType E>
inline Underlying<E> DivImpl(Underlying<E> x, Underlying<E> y) {
  using T = Underlying<E>;
  if constexpr (E == kBool) {
    return static_cast<int>(x) / static_cast<int>(y) != 0;
  } else if constexpr (detail::kIsFloating<E>) {
    return detail::Arithmetic<E>(x, y, [](auto p, auto q) { return p / q; });
  } else if constexpr (std::is_signed_v<T>) {
    if (y == -1)
      return static_cast<T>(static_cast<detail::Unsigned<T>>(0) -
                            static_cast<detail::Unsigned<T>>(x));
    return static_cast<T>(x / y);
  } else {
    return static_cast<T>(x / y);
  }
}

}  // namespace mblas
