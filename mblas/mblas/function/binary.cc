/*
 * Sends the four arithmetic operations through the broadcast engine. Each entry point fixes a
 * BinaryOp at compile time; Run turns out's run-time type into a constant E and hands the matching
 * kernel to BroadcastElementWise. The two-argument functions and the plain operators create their
 * output first and then take the same path. The compound operators pass the matrix itself as
 * output, so its shape and type stay as they are.
 */
#include "mblas/function/binary.h"

#include "mblas/function/helper.h"

namespace mblas {
namespace {

enum class BinaryOp { kAdd, kSub, kMul, kDiv };

template <BinaryOp kOp>
void Run(const Matrix& a, const Matrix& b, Matrix& out) {
  // An output of no valid type (an empty matrix) receives nothing.
  DispatchDataType(out.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    using T = Underlying<E>;
    if constexpr (kOp == BinaryOp::kAdd) {
      BroadcastElementWise<E>(a, b, out, [](T x, T y) { return AddImpl<E>(x, y); });
    } else if constexpr (kOp == BinaryOp::kSub) {
      BroadcastElementWise<E>(a, b, out, [](T x, T y) { return SubImpl<E>(x, y); });
    } else if constexpr (kOp == BinaryOp::kMul) {
      BroadcastElementWise<E>(a, b, out, [](T x, T y) { return MulImpl<E>(x, y); });
    } else if constexpr (detail::kIsFloating<E>) {
      BroadcastElementWise<E>(a, b, out, [](T x, T y) { return DivImpl<E>(x, y); });
    } else {
      // The check sees the divisor after conversion to E, so a value that becomes 0 in the
      // conversion is refused too. Floating types skip it because their division by zero has a
      // result, infinity or NaN.
      BroadcastElementWise<E>(
          a, b, out, [](T x, T y) { return DivImpl<E>(x, y); },
          [](const Matrix&, const Matrix& divisor) { detail::CheckNoZeroDivisor(divisor); });
    }
  });
}

template <BinaryOp kOp>
Matrix RunNew(const Matrix& a, const Matrix& b) {
  // Shapes {2, 1} and {3} give {2, 3}, for example.
  const Shape shape = BroadcastShape(a.shape(), b.shape());
  Matrix out = Empty(shape, TypePromote(a.dtype(), b.dtype()));
  Run<kOp>(a, b, out);
  return out;
}

}  // namespace

void Add(const Matrix& a, const Matrix& b, Matrix& out) { Run<BinaryOp::kAdd>(a, b, out); }
void Sub(const Matrix& a, const Matrix& b, Matrix& out) { Run<BinaryOp::kSub>(a, b, out); }
void Mul(const Matrix& a, const Matrix& b, Matrix& out) { Run<BinaryOp::kMul>(a, b, out); }
void Div(const Matrix& a, const Matrix& b, Matrix& out) { Run<BinaryOp::kDiv>(a, b, out); }
Matrix Add(const Matrix& a, const Matrix& b) { return RunNew<BinaryOp::kAdd>(a, b); }
Matrix Sub(const Matrix& a, const Matrix& b) { return RunNew<BinaryOp::kSub>(a, b); }
Matrix Mul(const Matrix& a, const Matrix& b) { return RunNew<BinaryOp::kMul>(a, b); }
Matrix Div(const Matrix& a, const Matrix& b) { return RunNew<BinaryOp::kDiv>(a, b); }

Matrix Matrix::operator+(const Matrix& other) const { return Add(*this, other); }
Matrix Matrix::operator-(const Matrix& other) const { return Sub(*this, other); }
Matrix Matrix::operator*(const Matrix& other) const { return Mul(*this, other); }
Matrix Matrix::operator/(const Matrix& other) const { return Div(*this, other); }

// Using *this as both operand and output works because the engine reads both elements before it
// writes the result.
Matrix& Matrix::operator+=(const Matrix& other) {
  Add(*this, other, *this);
  return *this;
}
Matrix& Matrix::operator-=(const Matrix& other) {
  Sub(*this, other, *this);
  return *this;
}
Matrix& Matrix::operator*=(const Matrix& other) {
  Mul(*this, other, *this);
  return *this;
}
// A zero integer divisor throws before the first write, which leaves this matrix unchanged.
Matrix& Matrix::operator/=(const Matrix& other) {
  Div(*this, other, *this);
  return *this;
}

}  // namespace mblas
