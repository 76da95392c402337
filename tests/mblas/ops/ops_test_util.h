#pragma once

// Matrices from host values and back, and a double-precision view of any element type.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mblas/conversion.h"
#include "mblas/matrix.h"
#include "mblas/test_util.h"

namespace mblas::testing {

// A matrix of `type` holding `values` (as raw storage values of that type).
template <typename T>
Matrix Make(const Shape& shape, DataType type, const std::vector<T>& values) {
  Matrix m(shape, type);
  EXPECT_EQ(static_cast<size_t>(m.size()) * sizeof(T), m.nbytes());
  if (!values.empty()) std::memcpy(m.data(), values.data(), values.size() * sizeof(T));
  return m;
}

inline Matrix Floats(const Shape& shape, const std::vector<float>& values) {
  return Make(shape, kFloat, values);
}

// The elements in storage order as T.
template <typename T>
std::vector<T> Values(const Matrix& m) {
  const T* p = m.data<T>();
  return std::vector<T>(p, p + m.size());
}

// Every element as a double: the exact value of its type.
inline std::vector<double> AsDoubles(const Matrix& m) {
  std::vector<double> out;
  DispatchDataType(m.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    const Underlying<E>* p = m.data<Underlying<E>>();
    for (int64_t i = 0; i < m.size(); ++i) {
      if constexpr (E == kDouble)
        out.push_back(p[i]);
      else if constexpr (detail::kIsFloating<E>)
        out.push_back(detail::FloatValue<E>(p[i]));
      else
        out.push_back(static_cast<double>(p[i]));
    }
  });
  return out;
}

// Runs f, which must throw E, and returns what it printed before.
template <typename E, typename F>
std::string PrintedBeforeThrow(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (const E&) {
    return ::testing::internal::GetCapturedStdout();
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ADD_FAILURE() << "expected an exception";
  return printed;
}

// The one line a failed check prints, without its time stamp.
inline std::string CheckLine(const std::string& condition) {
  return "[E] [MBLAS] Check '" + condition + "' fail!\n";
}

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace mblas::testing
