#include "mblas/function/broadcast_to.h"

#include "mblas/function/binary.h"

namespace mblas {

void BroadcastTo(const Matrix& in, Matrix& out) {
  MBLAS_CHECK(CanBroadcastShape(in.shape(), out.shape()));
  // One element of one broadcasts like a whole matrix of ones, without allocating one.
  const Matrix one = Ones(Shape({1}), out.dtype());
  Mul(in, one, out);
}

Matrix BroadcastTo(const Matrix& in, const std::vector<int64_t>& dims) {
  Matrix out = Empty(Shape(dims), in.dtype());
  BroadcastTo(in, out);
  return out;
}

Matrix Matrix::BroadcastTo(const std::vector<int64_t>& dims) const {
  return mblas::BroadcastTo(*this, dims);
}

}  // namespace mblas
