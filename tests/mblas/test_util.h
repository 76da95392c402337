#pragma once

// Coordinate helpers and byte-level comparisons for the matrix library's tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "mblas/matrix.h"

namespace mblas::testing {

using Dims = std::vector<int64_t>;

inline int64_t Count(const Dims& d) {
  return std::accumulate(d.begin(), d.end(), int64_t{1}, std::multiplies<int64_t>());
}

inline Dims Unravel(int64_t i, const Dims& dims) {
  Dims c(dims.size());
  for (size_t k = dims.size(); k-- > 0;) {
    c[k] = i % dims[k];
    i /= dims[k];
  }
  return c;
}

inline int64_t Ravel(const Dims& c, const Dims& dims) {
  int64_t i = 0;
  for (size_t k = 0; k < dims.size(); ++k) i = i * dims[k] + c[k];
  return i;
}

// A matrix whose bytes are all different from one seed to the next.
inline Matrix Random(const Dims& dims, DataType type, unsigned seed = 1) {
  Matrix m = Empty(Shape(dims), type);
  std::mt19937 gen(seed);
  for (size_t i = 0; i < m.nbytes(); ++i) m.data<uint8_t>()[i] = static_cast<uint8_t>(gen());
  return m;
}

// Compares element i of out with element j of in, byte for byte.
inline bool SameElement(const Matrix& out, int64_t i, const Matrix& in, int64_t j) {
  const size_t w = TypeTraitsHelper::GetSize(in.dtype());
  return std::memcmp(out.data<uint8_t>() + i * w, in.data<uint8_t>() + j * w, w) == 0;
}

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string Printed(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace mblas::testing
