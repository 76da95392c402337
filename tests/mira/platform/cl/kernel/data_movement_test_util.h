#pragma once

// Values and index arithmetic shared by the data movement kernel tests.

#include <cstddef>
#include <vector>

#include "kernel_test_util.h"
#include "mira/platform/cl/platform_layer.h"

namespace mira::testing {

// `count` distinct-looking values that `type` holds exactly (bool: 0 and 1).
inline std::vector<double> MovementValues(DataType type, size_t count) {
  std::vector<double> values(count);
  const bool fractions = TypeTraitsHelper::IsFloattingPoint(type);
  for (size_t i = 0; i < count; ++i) {
    double v = type == DataType::kBool ? static_cast<double>(i % 3 == 1)
                                       : static_cast<double>(i % 97) - 40;
    if (fractions) v += 0.5;
    values[i] = CastTo(type, v);
  }
  return values;
}

// Row lengths that reach every leftover of the vector widths (1 to 9), a prime, and each CPU
// work-group size minus one, itself and plus one: a row's last vector, which moves back over its
// neighbour, and a launch's rounded-up tail, which must write nothing, are both exercised.
inline std::vector<long> TailLengths() {
  std::vector<long> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 61};
  for (size_t group : cl::kCpuGroupSizes) {
    for (long delta : {-1, 0, 1}) lengths.push_back(static_cast<long>(group) + delta);
  }
  return lengths;
}

// The coordinates (outermost first) of flat index `flat` in `dims`.
inline std::vector<long> Coordinates(const std::vector<long>& dims, size_t flat) {
  std::vector<long> c(dims.size());
  for (size_t j = dims.size(); j-- > 0;) {
    c[j] = static_cast<long>(flat % static_cast<size_t>(dims[j]));
    flat /= static_cast<size_t>(dims[j]);
  }
  return c;
}

// The flat index of coordinates `c` in dense `dims`.
inline size_t FlatIndex(const std::vector<long>& dims, const std::vector<long>& c) {
  size_t index = 0;
  for (size_t j = 0; j < dims.size(); ++j) index = index * dims[j] + c[j];
  return index;
}

}  // namespace mira::testing
