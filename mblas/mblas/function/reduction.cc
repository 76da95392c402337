/*
 * Collapses a matrix along one axis, or completely, into sums, maxima, means and standard
 * deviations. Sum and Max first create the result, then have MakeRuns lay the input out as
 * back-to-back runs, and finally dispatch on the element type to a kernel that turns run i into
 * result i. The result has to exist before MakeRuns is called, because its size sets the number of
 * runs. Mean divides a Sum by the reduced count, and Std combines Mean, Sum and elementwise
 * functions. The Matrix members at the end only forward.
 */
#include "mblas/function/reduction.h"

#include <type_traits>
#include <vector>

#include "mblas/conversion.h"
#include "mblas/function/transpose.h"
#include "mblas/function/unary.h"

namespace mblas {
namespace {

// The runs of a reduction, each `length` contiguous elements of `data`, `count` of them.
struct Runs {
  Matrix data;
  int64_t length = 0;
  int64_t count = 0;
};

// Callers index dims() with the returned value, so an axis outside the shape has to be stopped
// here.
int CheckedAxis(const Shape& shape, int axis) {
  const int r = GetRealAxis(axis, shape.ndim());
  MBLAS_CHECK_OR_THROW(r >= 0 && static_cast<size_t>(r) < shape.ndim());
  return r;
}

// A [2, 3, 4] input reduced along axis 1 has 8 results, so it becomes 8 runs of length 3 in a
// transposed copy. Without an axis the 24 elements form one run and their order is left alone.
Runs MakeRuns(const Matrix& in, std::optional<int> axis, const Matrix& out) {
  MBLAS_CHECK_OR_THROW(in.HoldsElements());
  Runs runs;
  if (!axis.has_value()) {
    runs.data = in;
    runs.length = in.size();
    // A result without elements gets no run, so the kernels write nothing to it.
    runs.count = out.size() > 0 ? 1 : 0;
    return runs;
  }
  const int r = CheckedAxis(in.shape(), *axis);
  runs.length = in.shape().dims()[r];
  runs.count = out.size();
  // Runs along the last axis are contiguous already.
  runs.data = static_cast<size_t>(r) + 1 == in.ndim() ? in : TransposeReductionMatrix(in, r);
  return runs;
}

// Integer sums wrap in the element's width, narrow floats add in float, bool counts.
template <DataType E>
void SumRuns(const Runs& runs, Matrix& out) {
  using T = Underlying<E>;
  const T* src = runs.data.data<T>();
  T* dst = out.data<T>();
  const int64_t length = runs.length;
  for (int64_t i = 0; i < runs.count; ++i) {
    const T* run = src + i * length;
    if constexpr (detail::kIsNarrowFloat<E>) {
      float acc = 0.0f;
      for (int64_t k = 0; k < length; ++k) acc += detail::FloatValue<E>(run[k]);
      dst[i] = ConvertElement<kFloat, E>(acc);
    } else if constexpr (E == kFloat || E == kDouble) {
      T acc = 0;
      for (int64_t k = 0; k < length; ++k) acc += run[k];
      dst[i] = acc;
    } else if constexpr (E == kBool) {
      // Counting in 64 bits keeps 256 true values from wrapping to 0 in a byte before the test
      // against zero.
      int64_t acc = 0;
      for (int64_t k = 0; k < length; ++k) acc += run[k];
      dst[i] = acc != 0 ? 1 : 0;
    } else {
      using U =
          std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;
      // Unsigned arithmetic makes the wrap well defined: the int8 values 100 and 100 add up to
      // 200, which is stored as -56. Types narrower than unsigned accumulate in unsigned itself,
      // so no sum is formed in a promoted signed int.
      U acc = 0;
      for (int64_t k = 0; k < length; ++k) acc += static_cast<U>(run[k]);
      dst[i] = static_cast<T>(acc);
    }
  }
}

// Each result divided by `count`, the number of elements summed into it: in float for the narrow
// formats, in the type for float and double, truncated toward zero for the integers.
void DivideByCount(Matrix& s, int64_t count) {
  DispatchDataType(s.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    using T = Underlying<E>;
    T* p = s.data<T>();
    const int64_t n = s.size();
    if constexpr (detail::kIsNarrowFloat<E>) {
      for (int64_t i = 0; i < n; ++i) {
        p[i] = ConvertElement<kFloat, E>(detail::FloatValue<E>(p[i]) / static_cast<float>(count));
      }
    } else if constexpr (E == kFloat || E == kDouble) {
      // A zero count is let through here: the sum of an empty run is 0, and 0 / 0 gives NaN.
      for (int64_t i = 0; i < n; ++i) p[i] = p[i] / static_cast<T>(count);
    } else {
      // Integers have no NaN to return, and dividing them by zero is undefined, so a zero count
      // throws unless there is nothing to divide.
      if (n > 0 && count == 0) throw std::invalid_argument("Integer division by zero");
      for (int64_t i = 0; i < n; ++i) {
        // A uint64 value of 2^63 or more would turn negative in the int64 division used for the
        // other integer types.
        if constexpr (E == kUInt64) {
          p[i] = p[i] / static_cast<uint64_t>(count);
        } else {
          const T q = static_cast<T>(static_cast<int64_t>(p[i]) / count);
          p[i] = E == kBool ? (q != 0 ? 1 : 0) : q;
        }
      }
    }
  });
}

// For a [2, 3, 4] input this is 3 along axis 1 and 24 without an axis, matching the run length
// that MakeRuns chooses.
int64_t ReducedCount(const Matrix& in, std::optional<int> axis) {
  return axis.has_value() ? in.shape().dims()[CheckedAxis(in.shape(), *axis)] : in.size();
}

}  // namespace

// For shape [2, 3, 4] and axis 1 the result is [2, 1, 4] with keepdim and [2, 4] without; with no
// axis it is [1, 1, 1] or [1].
Matrix CreateReductionMatrix(const Shape& shape, DataType dtype, std::optional<int> axis,
                             bool keepdim) {
  std::vector<int64_t> dims = shape.dims();
  if (axis.has_value()) {
    const int r = CheckedAxis(shape, *axis);
    // The only dim of a matrix stays: a matrix without dims holds no element.
    if (keepdim || dims.size() == 1) {
      dims[r] = 1;
    } else {
      dims.erase(dims.begin() + r);
    }
  } else if (keepdim) {
    dims.assign(dims.size(), 1);
  } else {
    dims = {1};
  }
  return Matrix(Shape(dims), dtype);
}

// Axis 1 of three dims gives the order {0, 2, 1}. The other axes keep their relative order, so run
// i still belongs to element i of the result.
Matrix TransposeReductionMatrix(const Matrix& in, int axis) {
  const int r = CheckedAxis(in.shape(), axis);
  std::vector<int> order;
  for (int i = 0; i < static_cast<int>(in.ndim()); ++i) {
    if (i != r) order.push_back(i);
  }
  order.push_back(r);
  return Transpose(in, order);
}

Matrix Sum(const Matrix& in, std::optional<int> axis, bool keepdim) {
  Matrix out = CreateReductionMatrix(in.shape(), in.dtype(), axis, keepdim);
  const Runs runs = MakeRuns(in, axis, out);
  DispatchDataType(in.dtype(), [&](auto tag) { SumRuns<decltype(tag)::value>(runs, out); });
  return out;
}

template <DataType E>
void MaxImpl(const Matrix& in, int64_t run_length, int64_t run_stride, Matrix& out) {
  using T = Underlying<E>;
  const int64_t count = out.size();
  if (count <= 0) return;
  // A run without elements has no maximum.
  MBLAS_CHECK_OR_THROW(run_length > 0);
  // The last run must end inside the input: 3 runs of 4 elements starting 4 apart need 2 * 4 + 4 =
  // 12 elements.
  MBLAS_CHECK_OR_THROW((count - 1) * run_stride + run_length <= in.size() && in.HoldsElements());
  const T* src = in.data<T>();
  T* dst = out.data<T>();
  for (int64_t i = 0; i < count; ++i) {
    const T* run = src + i * run_stride;
    if constexpr (detail::kIsNarrowFloat<E>) {
      float best = detail::FloatValue<E>(run[0]);
      // A comparison with NaN is false and so takes the newer value: 5, NaN, 2 goes from 5 to NaN
      // and then to 2.
      for (int64_t k = 1; k < run_length; ++k) {
        const float x = detail::FloatValue<E>(run[k]);
        best = best > x ? best : x;
      }
      dst[i] = ConvertElement<kFloat, E>(best);
    } else {
      // The later of two equal values wins, and a NaN stands until a number follows it.
      T best = run[0];
      for (int64_t k = 1; k < run_length; ++k) best = best > run[k] ? best : run[k];
      dst[i] = best;
    }
  }
}

Matrix Max(const Matrix& in, std::optional<int> axis, bool keepdim) {
  Matrix out = CreateReductionMatrix(in.shape(), in.dtype(), axis, keepdim);
  const Runs runs = MakeRuns(in, axis, out);
  DispatchDataType(in.dtype(), [&](auto tag) {
    // Runs lie back to back, so the stride equals the length.
    MaxImpl<decltype(tag)::value>(runs.data, runs.length, runs.length, out);
  });
  return out;
}

Matrix Mean(const Matrix& in, std::optional<int> axis, bool keepdim) {
  Matrix s = Sum(in, axis, keepdim);
  DivideByCount(s, ReducedCount(in, axis));
  return s;
}

// For the elements 1 and 3 the mean is 2, the squared differences are 1 and 1, their sum 2 divided
// by 2 is 1, and the root is 1.
Matrix Std(const Matrix& in, std::optional<int> axis, bool keepdim) {
  // The mean keeps the reduced dim so that it lines up with the input's other dims.
  const Matrix m = Mean(in, axis, true);
  Matrix d = in - m;
  d.Pow_(2.0f);
  d = Sum(d, axis, keepdim);
  DivideByCount(d, ReducedCount(in, axis));
  return d.Sqrt();
}

Matrix Matrix::Sum(std::optional<int> axis, bool keepdim) const {
  return mblas::Sum(*this, axis, keepdim);
}
Matrix Matrix::Max(std::optional<int> axis, bool keepdim) const {
  return mblas::Max(*this, axis, keepdim);
}
Matrix Matrix::Mean(std::optional<int> axis) const { return mblas::Mean(*this, axis, false); }
Matrix Matrix::Std(std::optional<int> axis) const { return mblas::Std(*this, axis, false); }

}  // namespace mblas
