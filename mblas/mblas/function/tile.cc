#include "mblas/function/tile.h"

#include <algorithm>
#include <stdexcept>

namespace mblas {

template <DataType E>
void TileImpl(const Matrix& in, Matrix& out) {
  using T = Underlying<E>;
  const int64_t n = out.size();
  if (n <= 0) return;
  CheckStorage(out, n, sizeof(T));
  T* dst = out.data<T>();
  if (in.ndim() == 0) {
    // The element at the data pointer stands for the whole input (caller memory over a scalar);
    // owned storage without dims holds no element to give.
    const T* one = in.data<T>();
    if (one == nullptr) {
      throw std::invalid_argument("Tile of a matrix without dims or element into " +
                                  out.shape().Str());
    }
    std::fill_n(dst, n, *one);
    return;
  }
  const size_t r = in.ndim();
  const size_t ro = out.ndim();
  // Each of in's dims is aligned with one of out's trailing dims.
  if (ro < r) {
    throw std::invalid_argument("Tile of " + in.shape().Str() + " into " + out.shape().Str() +
                                ": the output has fewer dims than the input");
  }
  CheckStorage(in, in.size(), sizeof(T));
  if (in.size() == 0) {
    throw std::invalid_argument("Tile of the empty " + in.shape().Str() + " into " +
                                out.shape().Str());
  }
  const T* src = in.data<T>();
  const std::vector<int64_t>& in_dims = in.shape().dims();
  const std::vector<int64_t>& out_dims = out.shape().dims();
  const std::vector<int64_t> in_strides = in.shape().strides();
  // Odometer over out's trailing r dims (the leading ones only repeat the block).
  std::vector<int64_t> c(r, 0);   // out coordinate in each aligned dim
  std::vector<int64_t> ci(r, 0);  // the same coordinate modulo in's dim
  const size_t lead = ro - r;
  const int64_t row = out_dims[ro - 1];
  const int64_t in_row = in_dims[r - 1];
  const int64_t block = n;  // every element of out is visited once
  for (int64_t i = 0; i < block; i += row) {
    int64_t offset = 0;
    for (size_t k = 0; k + 1 < r; ++k) offset += ci[k] * in_strides[k];
    const T* line = src + offset;
    int64_t j = 0;
    for (int64_t k = 0; k < row; ++k) {
      dst[i + k] = line[j];
      if (++j == in_row) j = 0;
    }
    for (size_t k = r - 1; k-- > 0;) {
      ++c[k];
      if (++ci[k] == in_dims[k]) ci[k] = 0;
      if (c[k] < out_dims[lead + k]) break;
      c[k] = 0;
      ci[k] = 0;
    }
  }
}

void Tile(const Matrix& in, Matrix& out) {
  DispatchDataType(out.dtype(), [&](auto e) { TileImpl<decltype(e)::value>(in, out); });
}

Matrix Tile(const Matrix& in, const std::vector<int64_t>& dims) {
  // With fewer repeat counts than dims the tiled shape names no count for some dim.
  MBLAS_CHECK_OR_THROW(dims.size() >= in.ndim());
  const size_t repeats = dims.size() - in.ndim();
  std::vector<int64_t> tiled(dims.size());
  for (size_t i = 0; i < repeats; ++i) tiled[i] = dims[i];
  for (size_t i = 0; i < in.ndim(); ++i) {
    MBLAS_CHECK(dims[repeats + i] > 0);
    tiled[repeats + i] = in.shape().dims()[i] * dims[repeats + i];
  }
  for (int64_t d : tiled) {
    if (d < 0) {
      throw std::invalid_argument("Tile of " + in.shape().Str() + " with negative repeat counts " +
                                  VectorToString(dims));
    }
  }
  Matrix out = Empty(Shape(tiled), in.dtype());
  Tile(in, out);
  return out;
}

#define MBLAS_INSTANTIATE_TILE(E) template void TileImpl<E>(const Matrix&, Matrix&);
MBLAS_FOR_EACH_DATA_TYPE(MBLAS_INSTANTIATE_TILE)

}  // namespace mblas
