/*
 * Copies a strided block of one matrix into another, converting element types on the way. The form
 * that returns a matrix works out the extent of each dim and allocates, then calls the form that
 * fills a given output. That one checks the bounds and dispatches twice, on the input type and
 * then on the output type, to reach SliceImpl. The output's dims, not the ends, decide how many
 * elements SliceImpl reads, so it tests every index range itself before touching memory.
 */
#include "mblas/function/slice.h"

#include <algorithm>
#include <stdexcept>

#include "mblas/conversion.h"

namespace mblas {

// For a [4, 6] input with starts {1, 0}, steps {2, 3} and a [2, 2] output, the strides {6, 1} give
// a base of 6 and offset steps {12, 3}. The elements read are then 6, 9, 18 and 21.
template <DataType E1, DataType E2>
void SliceImpl(const Matrix& in, const std::vector<int64_t>& starts,
               const std::vector<int64_t>& steps, Matrix& out) {
  const int64_t n = out.size();
  if (n <= 0) return;
  const size_t r = out.ndim();
  // The walk reads starts[d] + k * steps[d] in every dim d of out: it needs an entry per dim, no
  // more dims than in, and every index inside in's dim.
  if (starts.size() < r || steps.size() < r || in.ndim() < r) {
    throw std::invalid_argument("Slice of " + in.shape().Str() + " into " + out.shape().Str() +
                                " with starts " + VectorToString(starts) + " and steps " +
                                VectorToString(steps));
  }
  const std::vector<int64_t>& in_dims = in.shape().dims();
  const std::vector<int64_t>& out_dims = out.shape().dims();
  for (size_t d = 0; d < r; ++d) {
    const int64_t first = starts[d];
    // Indices change evenly along a dim, so checking the first and last covers those between.
    // Start 1, step 2 and extent 3 end at index 5; taking min and max makes the test hold for
    // either sign of step.
    const int64_t last = starts[d] + (out_dims[d] - 1) * steps[d];
    if (std::min(first, last) < 0 || std::max(first, last) >= in_dims[d]) {
      throw std::invalid_argument("Slice index outside dim " + std::to_string(d) + " of " +
                                  in.shape().Str() + ": starts " + VectorToString(starts) +
                                  ", steps " + VectorToString(steps) + ", out " +
                                  out.shape().Str());
    }
  }
  using T1 = Underlying<E1>;
  using T2 = Underlying<E2>;
  // Both storages are checked against their element widths before the first raw access, as the two
  // types may differ in size.
  CheckStorage(in, in.size(), sizeof(T1));
  CheckStorage(out, n, sizeof(T2));

  const T1* src = in.data<T1>();
  T2* dst = out.data<T2>();
  const std::vector<int64_t> in_strides = in.shape().strides();
  // Input offset step per output dim; in's dims past out's rank are read at index 0.
  std::vector<int64_t> step(r);
  int64_t base = 0;
  for (size_t d = 0; d < r; ++d) {
    step[d] = steps[d] * in_strides[d];
    base += starts[d] * in_strides[d];
  }
  std::vector<int64_t> c(r, 0);
  const int64_t row = out_dims[r - 1];
  const int64_t row_step = step[r - 1];
  // Each pass writes one full output row. The row length cannot be 0 here because n is positive,
  // so the loop advances.
  for (int64_t i = 0; i < n; i += row) {
    int64_t offset = base;
    for (size_t d = 0; d + 1 < r; ++d) offset += c[d] * step[d];
    for (int64_t k = 0; k < row; ++k)
      dst[i + k] = ConvertElement<E1, E2>(src[offset + k * row_step]);
    // Advances the coordinates of the outer dims like an odometer: a dim that reaches its extent
    // returns to 0 and carries into the one before it. With a single dim there is nothing to
    // advance.
    for (size_t d = r - 1; d-- > 0;) {
      if (++c[d] < out_dims[d]) break;
      c[d] = 0;
    }
  }
}

// Second half of the type dispatch: E1 is already fixed, and the output's type selects E2.
template <DataType E1>
void SliceWithInDtype(const Matrix& in, const std::vector<int64_t>& starts,
                      const std::vector<int64_t>& steps, Matrix& out) {
  DispatchDataType(out.dtype(),
                   [&](auto e) { SliceImpl<E1, decltype(e)::value>(in, starts, steps, out); });
}

// The ends take part only in these checks; the number of elements copied comes from out's dims.
void Slice(const Matrix& in, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
           const std::vector<int64_t>& steps, Matrix& out) {
  MBLAS_CHECK(in.ndim() == out.ndim());
  MBLAS_CHECK(starts.size() == in.ndim());
  MBLAS_CHECK(starts.size() == ends.size());
  MBLAS_CHECK(starts.size() == steps.size());
  MBLAS_CHECK(starts.size() == in.ndim());
  // The per-dim checks read ends and steps at every index of starts.
  const size_t m = std::min({starts.size(), ends.size(), steps.size()});
  for (size_t i = 0; i < m; ++i) {
    MBLAS_CHECK(starts[i] < ends[i]);
    MBLAS_CHECK(ends[i] - starts[i] >= steps[i]);
  }
  DispatchDataType(in.dtype(),
                   [&](auto e) { SliceWithInDtype<decltype(e)::value>(in, starts, steps, out); });
}

Matrix Slice(const Matrix& in, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
             const std::vector<int64_t>& steps) {
  MBLAS_CHECK(starts.size() == ends.size());
  MBLAS_CHECK(starts.size() == steps.size());
  MBLAS_CHECK(starts.size() == in.ndim());
  // The extent formula reads in's dim, the end and the step of every start.
  MBLAS_CHECK_OR_THROW(starts.size() <= std::min({ends.size(), steps.size(), in.ndim()}));
  std::vector<int64_t> dims(starts.size());
  for (size_t d = 0; d < starts.size(); ++d) {
    const int64_t s = starts[d], t = steps[d];
    if (s < 0 || t < 1) {
      throw std::invalid_argument("Slice of " + in.shape().Str() +
                                  " needs starts >= 0 and steps >= 1: starts " +
                                  VectorToString(starts) + ", steps " + VectorToString(steps));
    }
    // An end beyond the dim is clipped to it. With dim 10, start 1, end 20 and step 4 the extent
    // is (10 + 4 - 1 - 1) / 4 = 3, for the indices 1, 5 and 9.
    const int64_t end = std::min(in.shape().dims()[d], ends[d]);
    // A start at or past the end gives an empty extent.
    dims[d] = end > s ? (end + t - s - 1) / t : 0;
  }
  Matrix out = Empty(Shape(dims), in.dtype());
  Slice(in, starts, ends, steps, out);
  return out;
}

#define MBLAS_INSTANTIATE_SLICE(E1, E2)                                       \
  template void SliceImpl<E1, E2>(const Matrix&, const std::vector<int64_t>&, \
                                  const std::vector<int64_t>&, Matrix&);
// The outer macro fixes the input type and the inner one runs through the output types, so each
// pair gets an instantiation. The header only declares these templates, so callers elsewhere link
// against the ones made here.
#define MBLAS_INSTANTIATE_SLICE_FROM(E1)                                         \
  MBLAS_FOR_EACH_DATA_TYPE_WITH(MBLAS_INSTANTIATE_SLICE, E1)                     \
  template void SliceWithInDtype<E1>(const Matrix&, const std::vector<int64_t>&, \
                                     const std::vector<int64_t>&, Matrix&);
MBLAS_FOR_EACH_DATA_TYPE(MBLAS_INSTANTIATE_SLICE_FROM)

}  // namespace mblas
