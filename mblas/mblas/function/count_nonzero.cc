#include "mblas/function/count_nonzero.h"

#include <algorithm>
#include <cstdint>

#include "mblas/conversion.h"
#include "mblas/function/copy.h"
#include "mblas/function/reduction.h"

namespace mblas {
namespace {

// Non-zero by value for the float types (NaN counts, -0 does not), by bits for the others.
template <DataType E>
inline bool IsNonzero(Underlying<E> x) {
  if constexpr (E == kDouble)
    return x != 0.0;
  else if constexpr (detail::kIsFloating<E>)
    return detail::FloatValue<E>(x) != 0.0f;
  else
    return x != 0;
}

// An element of a later pass: a count of the pass before, read back as an integer.
template <DataType E>
inline int64_t CountValue(Underlying<E> x) {
  return ConvertElement<E, kInt64>(x);
}

// out[j] = the count (or sum) of line j, stored by the element conversion from kInt64.
void StoreCounts(const std::vector<int64_t>& counts, Matrix& out) {
  DispatchDataType(out.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    Underlying<E>* dst = out.data<Underlying<E>>();
    for (size_t j = 0; j < counts.size(); ++j) dst[j] = ConvertElement<kInt64, E>(counts[j]);
  });
}

// The result of one pass: the axis kept with extent 1, or removed (a matrix of one dim keeps it).
struct Pass {
  int axis;
  bool keep;
};

// The passes for real axes in their order of use, and the dims of the last result.
std::vector<Pass> PlanPasses(const Shape& shape, const std::vector<int>& axes, bool keepdim,
                             std::vector<int64_t>* dims) {
  std::vector<Pass> passes;
  *dims = shape.dims();
  bool keep = keepdim;
  for (size_t i = 0; i < axes.size(); ++i) {
    // Earlier passes that dropped their dim shifted this one down.
    const int axis = keep ? axes[i] : axes[i] - static_cast<int>(i);
    keep = keep || dims->size() == 1;
    passes.push_back({axis, keep});
    if (keep) {
      (*dims)[axis] = 1;
    } else {
      dims->erase(dims->begin() + axis);
    }
  }
  return passes;
}

std::vector<int64_t> NoAxesDims(const Shape& shape, bool keepdim) {
  return keepdim ? std::vector<int64_t>(shape.ndim(), 1) : std::vector<int64_t>{1};
}

// Real axes, checked to name dims of in.
std::vector<int> RealAxes(const Matrix& in, const std::vector<int>& axes) {
  const std::vector<int> real = GetRealAxes(axes, in.ndim());
  for (int r : real) MBLAS_CHECK_OR_THROW(r >= 0 && static_cast<size_t>(r) < in.ndim());
  return real;
}

}  // namespace

void CountNonzero(const Matrix& in, std::optional<int> axis, unsigned long pass, Matrix& out) {
  const int r = axis.value();
  if (in.dtype() < 0 || in.dtype() >= kNumDataTypes) return;
  MBLAS_CHECK_OR_THROW(r >= 0 && static_cast<size_t>(r) < in.ndim());
  MBLAS_CHECK_OR_THROW(in.HoldsElements() && out.HoldsElements());
  const int64_t n = in.shape().dims()[r];
  const int64_t s = in.shape().strides()[r];
  const int64_t lines = n == 0 ? in.shape().Erase(r).size() : in.size() / n;
  MBLAS_CHECK_OR_THROW(out.size() == lines);
  std::vector<int64_t> counts;
  counts.reserve(static_cast<size_t>(lines));
  DispatchDataType(in.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    const Underlying<E>* src = in.data<Underlying<E>>();
    if (n == 0) {
      counts.assign(static_cast<size_t>(lines), 0);
      return;
    }
    // Blocks of n * s elements; line j of a block holds the n elements j, j + s, j + 2s, ...
    for (int64_t line = 0; line < lines; ++line) {
      const Underlying<E>* first = src + (line / s) * n * s + line % s;
      int64_t acc = 0;
      for (int64_t k = 0; k < n; ++k) {
        acc += pass == 0 ? static_cast<int64_t>(IsNonzero<E>(first[k * s]))
                         : CountValue<E>(first[k * s]);
      }
      counts.push_back(acc);
    }
  });
  StoreCounts(counts, out);
}

void CountNonzero(const Matrix& in, Matrix& out, const std::vector<int>& axes, bool keepdim) {
  if (in.dtype() < 0 || in.dtype() >= kNumDataTypes) return;
  const std::vector<int> real = RealAxes(in, axes);
  // Each pass shifts the axes after it; a repeated axis would reduce another dim.
  for (size_t i = 1; i < real.size(); ++i) MBLAS_CHECK_OR_THROW(real[i - 1] < real[i]);
  std::vector<int64_t> dims;
  const std::vector<Pass> passes = PlanPasses(in.shape(), real, keepdim, &dims);
  if (real.empty()) dims = NoAxesDims(in.shape(), keepdim);
  MBLAS_CHECK_OR_THROW(out.shape().dims() == dims);
  if (real.empty()) {
    MBLAS_CHECK_OR_THROW(in.HoldsElements());
    int64_t count = 0;
    DispatchDataType(in.dtype(), [&](auto tag) {
      constexpr DataType E = decltype(tag)::value;
      const Underlying<E>* src = in.data<Underlying<E>>();
      for (int64_t i = 0; i < in.size(); ++i) count += IsNonzero<E>(src[i]);
    });
    if (out.size() > 0) StoreCounts({count}, out);
    return;
  }
  // Intermediate counts are exact 64-bit integers; only the last copy converts them.
  Matrix current = in;
  std::vector<int64_t> current_dims = in.shape().dims();
  for (size_t i = 0; i < passes.size(); ++i) {
    if (passes[i].keep) {
      current_dims[passes[i].axis] = 1;
    } else {
      current_dims.erase(current_dims.begin() + passes[i].axis);
    }
    Matrix next(Shape(current_dims), kInt64);
    CountNonzero(current, passes[i].axis, i, next);
    current = next;
  }
  if (out.size() > 0) {
    Copy(current, std::vector<int64_t>(dims.size(), 0), std::vector<int64_t>(dims.size(), 0), dims,
         out);
  }
}

Matrix CountNonzero(const Matrix& in, const std::vector<int>& axes, bool keepdim) {
  std::vector<int> sorted = RealAxes(in, axes);
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) MBLAS_CHECK_OR_THROW(sorted[i - 1] < sorted[i]);
  std::vector<int64_t> dims;
  PlanPasses(in.shape(), sorted, keepdim, &dims);
  if (sorted.empty()) dims = NoAxesDims(in.shape(), keepdim);
  Matrix out(Shape(dims), in.dtype());
  CountNonzero(in, out, sorted, keepdim);
  return out;
}

Matrix Matrix::CountNonzero(const Matrix& in, const std::vector<int>& axes, bool keepdim) const {
  return mblas::CountNonzero(in, axes, keepdim);
}

}  // namespace mblas
