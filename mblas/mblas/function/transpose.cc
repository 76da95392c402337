/*
 * Permutes the dims of a matrix into a separate output of the same element type. The form that
 * returns a matrix derives the output shape from the order and allocates it, then calls the
 * filling form, which dispatches on the input's type to TransposeImpl. There the order is
 * validated in full before the output is written row by row from gathered input elements.
 */
#include "mblas/function/transpose.h"

#include <stdexcept>

namespace mblas {

// The two matrices must not share storage: the output is written in sequence while the input is
// read in permuted order, so elements still to be read would be overwritten.
template <DataType E>
void TransposeImpl(const Matrix& mat, const std::vector<int>& order, Matrix& out_mat) {
  MBLAS_CHECK(mat.ndim() == order.size());
  MBLAS_CHECK(mat.ndim() == out_mat.ndim());
  MBLAS_CHECK(mat.dtype() == out_mat.dtype());
  MBLAS_CHECK(mat.dtype() == E);
  const int64_t n = mat.size();
  if (n == 0) return;
  const size_t r = mat.ndim();
  // The walk gathers through every axis of the order and writes out_mat densely: the order must be
  // a permutation of mat's axes and out_mat must have the permuted dims.
  if (order.size() != r || out_mat.ndim() != r) {
    throw std::invalid_argument("Invalid transpose order " + VectorToString(order) +
                                " with shape " + mat.shape().Str() + " into " +
                                out_mat.shape().Str());
  }
  const std::vector<int> axes = GetRealAxes(order, r);
  std::vector<char> seen(r, 0);
  for (size_t j = 0; j < r; ++j) {
    const int a = axes[j];
    // The range tests come first because a is then used as an index into seen and into the input's
    // dims. A repeated axis is caught by seen.
    if (a < 0 || static_cast<size_t>(a) >= r || seen[a] ||
        out_mat.shape().dims()[j] != mat.shape().dims()[a]) {
      throw std::invalid_argument("Invalid transpose order " + VectorToString(order) +
                                  " with shape " + mat.shape().Str() + " into " +
                                  out_mat.shape().Str());
    }
    seen[a] = 1;
  }
  using T = Underlying<E>;
  CheckStorage(mat, n, sizeof(T));
  CheckStorage(out_mat, n, sizeof(T));

  const T* src = mat.data<T>();
  T* dst = out_mat.data<T>();
  const std::vector<int64_t> s_in = mat.shape().strides();
  const std::vector<int64_t>& out_dims = out_mat.shape().dims();
  // Input stride of each output dim; the output is written in order, the input gathered.
  std::vector<int64_t> gather(r);
  // For a [2, 3] input and order {1, 0}, the strides {3, 1} become {1, 3}. The [3, 2] output then
  // reads offsets 0, 3, then 1, 4, then 2, 5.
  for (size_t j = 0; j < r; ++j) gather[j] = s_in[axes[j]];
  std::vector<int64_t> c(r, 0);
  const int64_t row = out_dims[r - 1];
  const int64_t row_stride = gather[r - 1];
  int64_t i = 0;
  while (i < n) {
    int64_t offset = 0;
    for (size_t j = 0; j + 1 < r; ++j) offset += c[j] * gather[j];
    for (int64_t k = 0; k < row; ++k) dst[i + k] = src[offset + k * row_stride];
    i += row;
    // Carries from the second-last dim towards the first; the last dim is covered by the row loop.
    for (size_t j = r - 1; j-- > 0;) {
      if (++c[j] < out_dims[j]) break;
      c[j] = 0;
    }
  }
}

void Transpose(const Matrix& in, const std::vector<int>& order, Matrix& out) {
  DispatchDataType(in.dtype(), [&](auto e) { TransposeImpl<decltype(e)::value>(in, order, out); });
}

Matrix Transpose(const Matrix& in, const std::vector<int>& order) {
  Matrix out = Empty(in.shape().Transpose(order), in.dtype());
  Transpose(in, order, out);
  return out;
}

#define MBLAS_INSTANTIATE_TRANSPOSE(E) \
  template void TransposeImpl<E>(const Matrix&, const std::vector<int>&, Matrix&);
MBLAS_FOR_EACH_DATA_TYPE(MBLAS_INSTANTIATE_TRANSPOSE)

}  // namespace mblas
