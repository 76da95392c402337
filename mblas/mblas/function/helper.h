#pragma once

// The broadcast element-wise engine: combines two matrices element by element into a third, with
// numpy-style broadcasting. One instance per output element type E; the per-element kernel Fn
// takes and returns E's storage type.

#include <cstdint>
#include <vector>

#include "mblas/conversion.h"
#include "mblas/matrix.h"

namespace mblas {

namespace detail {

// The output walked as rows of its last (coalesced) dim; each operand advances by its own
// stride per dim, 0 along a broadcast dim.
struct BroadcastWalk {
  std::vector<int64_t> dims;       // output dims, adjacent dims merged where every operand allows
  std::vector<int64_t> a_strides;  // per dim of `dims`
  std::vector<int64_t> b_strides;
};

// Refuses (after the log line) operands whose reads would leave their storage, and builds the
// walk. Only called for an output with elements.
BroadcastWalk MakeBroadcastWalk(const Matrix& a, const Matrix& b, const Matrix& out);

// The type in which a, b and out meet: their common type, else the promotion of a and b.
DataType BroadcastConvertType(const Matrix& a, const Matrix& b, const Matrix& out);

// x in type E: x itself, or a converted copy (of its one element when it has no dims).
Matrix AsType(const Matrix& x, DataType type);

// Zero divisors of an integer division are refused before anything is written.
void CheckNoZeroDivisor(const Matrix& divisor);

struct NoOperandCheck {
  void operator()(const Matrix& /*a*/, const Matrix& /*b*/) const {}
};

template <DataType E, typename Fn>
void RunBroadcast(const BroadcastWalk& walk, const Matrix& a, const Matrix& b, Matrix& out, Fn fn) {
  using T = Underlying<E>;
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  T* po = out.data<T>();
  const size_t n = walk.dims.size();
  const int64_t inner = walk.dims[n - 1];
  const int64_t sa = walk.a_strides[n - 1];
  const int64_t sb = walk.b_strides[n - 1];
  const int64_t rows = out.size() / inner;
  std::vector<int64_t> coord(n, 0);
  int64_t oa = 0;
  int64_t ob = 0;
  for (int64_t row = 0; row < rows; ++row) {
    const T* ra = pa + oa;
    const T* rb = pb + ob;
    T* ro = po + row * inner;
    // Both reads of an element come before its write, so out may alias an input of its shape.
    if (sa == 1 && sb == 1) {
      for (int64_t i = 0; i < inner; ++i) ro[i] = fn(ra[i], rb[i]);
    } else if (sa == 1 && sb == 0) {
      const T y = rb[0];
      for (int64_t i = 0; i < inner; ++i) ro[i] = fn(ra[i], y);
    } else if (sa == 0 && sb == 1) {
      const T x = ra[0];
      for (int64_t i = 0; i < inner; ++i) ro[i] = fn(x, rb[i]);
    } else {
      for (int64_t i = 0; i < inner; ++i) ro[i] = fn(ra[i * sa], rb[i * sb]);
    }
    // Next row: advance the coordinates of the outer dims like an odometer.
    for (size_t d = n - 1; d-- > 0;) {
      oa += walk.a_strides[d];
      ob += walk.b_strides[d];
      if (++coord[d] < walk.dims[d]) break;
      oa -= walk.a_strides[d] * walk.dims[d];
      ob -= walk.b_strides[d] * walk.dims[d];
      coord[d] = 0;
    }
  }
}

}  // namespace detail

// The inner loop: a and b already hold elements of E.
template <DataType E, typename Fn>
void BroadcastElementWiseImpl(const Matrix& a, const Matrix& b, Matrix& out, Fn fn) {
  if (out.size() <= 0) return;
  detail::RunBroadcast<E>(detail::MakeBroadcastWalk(a, b, out), a, b, out, fn);
}

// Converts the inputs to the type the three matrices meet in and runs the inner loop. `check`
// sees the converted inputs before anything is written.
template <DataType E, typename Fn, typename Check = detail::NoOperandCheck>
void BroadcastElementWise(const Matrix& a, const Matrix& b, Matrix& out, Fn fn,
                          Check check = Check()) {
  const DataType convert_type = detail::BroadcastConvertType(a, b, out);
  MBLAS_CHECK(out.dtype() == convert_type);
  if (out.size() <= 0) return;
  // Checked on the caller's matrices, before any of them is read.
  const detail::BroadcastWalk walk = detail::MakeBroadcastWalk(a, b, out);
  // The kernel works in out's type (which is convert_type unless the check above failed);
  // inputs of another type are read as converted copies.
  const Matrix ca = detail::AsType(a, E);
  const Matrix cb = detail::AsType(b, E);
  check(ca, cb);
  detail::RunBroadcast<E>(walk, ca, cb, out, fn);
}

}  // namespace mblas
