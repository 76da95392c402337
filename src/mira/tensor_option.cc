/*
 * Converts element-based layouts into byte counts, byte ranges and byte strides, using the size of
 * the element type.
 */
#include "mira/tensor_option.h"

#include <stdexcept>

#include "mira/util.h"

namespace mira {

int64_t TensorOption::bytes() const {
  // Checked before multiplying, because two negative sizes such as {-2,-3} would give a plausible
  // count of 6.
  for (long d : shape_.dims()) {
    if (d < 0) {
      throw std::invalid_argument(MakeMessage("Byte size of sizes ", shape_.dims(),
                                              " is refused: a size is negative"));
    }
  }
  int64_t n = shape_.size();
  int64_t bytes = 0;
  if (__builtin_mul_overflow(n, TypeTraitsHelper::GetSize(data_type_), &bytes)) {
    throw std::overflow_error(MakeMessage("Byte size of sizes ", shape_.dims(), " overflows int64"));
  }
  return bytes;
}

std::pair<__int128, __int128> TensorOption::ByteSpan() const {
  // A shape without dimensions holds no element either.
  if (shape_.ndim() == 0) return {0, 0};
  for (long d : shape_.dims()) {
    if (d == 0) return {0, 0};
  }
  const __int128 item = TypeTraitsHelper::GetSize(data_type_);
  __int128 lo = 0;
  // Element 0 itself takes one item; each dimension then extends one end only, by the sign of its
  // stride. Size 3 with stride -2 and 4-byte items reaches -16, giving {-16, 4}.
  __int128 hi = item;
  for (size_t i = 0; i < shape_.ndim(); ++i) {
    const __int128 reach = static_cast<__int128>(shape_.dims()[i] - 1) * shape_.strides()[i] * item;
    (reach < 0 ? lo : hi) += reach;
  }
  return {lo, hi};
}

std::vector<long> TensorOption::GetStrideInBytes() const {
  int64_t item = TypeTraitsHelper::GetSize(data_type_);
  std::vector<long> out;
  out.reserve(shape_.ndim());
  for (long s : shape_.strides()) out.push_back(s * item);
  return out;
}

}  // namespace mira
