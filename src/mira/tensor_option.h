#pragma once

#include <cstdint>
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
  int64_t bytes() const;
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
