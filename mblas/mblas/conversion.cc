/*
 * Converts whole matrices between element types. Two nested dispatches turn the runtime types of
 * source and destination into template arguments, and one typed loop then converts element by
 * element. A cast with a requested dtype runs this twice, through a temporary matrix.
 */
#include "mblas/conversion.h"

#include "mblas/matrix.h"

namespace mblas {
namespace {

template <DataType E1>
void CastMatrixFrom(const Matrix& in, Matrix& out) {
  DispatchDataType(out.dtype(), [&](auto e2) { CastMatrix<E1, decltype(e2)::value>(in, out); });
}

void CastMatrixAny(const Matrix& in, Matrix& out) {
  DispatchDataType(in.dtype(), [&](auto e1) { CastMatrixFrom<decltype(e1)::value>(in, out); });
}

}  // namespace

template <DataType E1, DataType E2>
void CastMatrix(const Matrix& mat1, Matrix& mat2) {
  const int64_t size1 = mat1.size();
  // Only the element counts are compared, so the shapes may differ.
  MBLAS_CHECK(mat1.size() == mat2.size());
  MBLAS_CHECK(mat1.dtype() == E1);
  MBLAS_CHECK(mat2.dtype() == E2);
  const int64_t n = size1;
  if (n <= 0) return;
  // After the checks' lines: a destination (or a storage) too small for the walk is refused.
  CheckStorage(mat1, n, sizeof(Underlying<E1>));
  CheckStorage(mat2, n, sizeof(Underlying<E2>));
  const Underlying<E1>* src = mat1.data<Underlying<E1>>();
  Underlying<E2>* dst = mat2.data<Underlying<E2>>();
  for (int64_t i = 0; i < n; ++i) dst[i] = ConvertElement<E1, E2>(src[i]);
}

Matrix CastMatrix(const Matrix& in, DataType dtype) {
  Matrix out = Empty(in.shape(), dtype);
  CastMatrix(in, dtype, out);
  return out;
}

void CastMatrix(const Matrix& in, DataType dtype, Matrix& out) {
  // The temporary's type depends on in and dtype, not on out, whose own type matters only in the
  // second step.
  const DataType promoted = TypePromote(in.dtype(), dtype);
  Matrix tmp = Empty(in.shape(), promoted);
  CastMatrixAny(in, tmp);
  CastMatrixAny(tmp, out);
}

// The template is defined in this source file, so callers elsewhere link only against the pairs
// instantiated here.
#define MBLAS_INSTANTIATE_CAST(E1, E2) template void CastMatrix<E1, E2>(const Matrix&, Matrix&);
#define MBLAS_INSTANTIATE_CAST_FROM(E1) MBLAS_FOR_EACH_DATA_TYPE_WITH(MBLAS_INSTANTIATE_CAST, E1)
MBLAS_FOR_EACH_DATA_TYPE(MBLAS_INSTANTIATE_CAST_FROM)

}  // namespace mblas
