#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mira/shape.h"
#include "mira/type_signature.h"
#include "mira/type_traits.h"

namespace mira {

// Description of a tensor: sizes, element strides and element type.
class TensorOption {
 public:
  TensorOption() = default;
  TensorOption(const Shape& shape, DataType type) : shape_(shape), data_type_(type) {}

  int64_t size() const { return shape_.size(); }
  size_t ndim() const { return shape_.ndim(); }
  size_t item_size() const { return static_cast<size_t>(TypeTraitsHelper::GetSize(data_type_)); }
  // Refuses a negative size rather than give a byte count that compares as small.
  int64_t bytes() const;
  // The bytes the elements occupy, from the lowest to one past the highest, relative to the
  // first byte of element 0 (strides may be negative); {0, 0} for no element. Wide, so that no
  // stride product wraps. Sizes must not be negative.
  std::pair<__int128, __int128> ByteSpan() const;
  std::vector<long> GetStrideInBytes() const;
  bool IsEmpty() const { return data_type_ == DataType::kUnknown || bytes() == 0; }

  Shape shape_;
  DataType data_type_ = DataType::kUnknown;
};

template <>
struct TypeSignature<TensorOption> {
  static constexpr const char* kStr = "TensorOption";
};

}  // namespace mira
