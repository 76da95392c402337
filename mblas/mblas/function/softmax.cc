#include "mblas/function/binary.h"
#include "mblas/function/reduction.h"

namespace mblas {

void Softmax(const Matrix& in, int axis, Matrix& out) {
  const Matrix mx = in.Max(axis, true);
  const Matrix e = (in - mx).Exp();
  const Matrix s = e.Sum(axis, true);
  // out is written only here, after the last read of in: it may be in itself.
  Div(e, s, out);
}

Matrix Softmax(const Matrix& in, int axis) {
  const DataType type = TypeTraitsHelper::IsFloattingPoint(in.dtype()) ? in.dtype() : kFloat;
  Matrix out = Empty(in.shape(), type);
  Softmax(in, axis, out);
  return out;
}

Matrix Matrix::Softmax(int axis) const { return mblas::Softmax(*this, axis); }

Matrix& Matrix::Softmax_(int axis) {
  mblas::Softmax(*this, axis, *this);
  return *this;
}

}  // namespace mblas
