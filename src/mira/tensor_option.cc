#include "mira/tensor_option.h"

#include <stdexcept>

#include "mira/util.h"

namespace mira {

int64_t TensorOption::bytes() const {
  int64_t n = shape_.size();
  int64_t bytes = 0;
  if (__builtin_mul_overflow(n, TypeTraitsHelper::GetSize(data_type_), &bytes)) {
    throw std::overflow_error(MakeMessage("Byte size of sizes ", shape_.dims(), " overflows int64"));
  }
  return bytes;
}

std::vector<long> TensorOption::GetStrideInBytes() const {
  int64_t item = TypeTraitsHelper::GetSize(data_type_);
  std::vector<long> out;
  out.reserve(shape_.ndim());
  for (long s : shape_.strides()) out.push_back(s * item);
  return out;
}

}  // namespace mira
