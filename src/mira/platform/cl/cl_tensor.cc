/*
 * Turns a tensor or a raw buffer with a shape into the values a kernel takes: extents, byte
 * strides, per-axis steps and a first element offset. Sizes are worked out in 64 bits with
 * overflow checks and narrowed to uint only at the end, so a layout that is too large throws
 * instead of addressing wrong memory. The axes may be stored reversed, innermost first, and later
 * calls that transpose or broadcast count axes in that stored order. A separate check compares a
 * tensor's described size with its buffer.
 */
#include "mira/platform/cl/cl_tensor.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "mira/buffer.h"
#include "mira/tensor.h"
#include "mira/tensor_option.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

constexpr int64_t kMax32 = std::numeric_limits<uint32_t>::max();

// The kernel arguments are uint: a value outside their range is refused, never wrapped.
uint32_t Fit32(int64_t value, const char* what, const Shape& shape) {
  // Both ends of the range are accepted: 0 and 4294967295 pass, 4294967296 throws.
  if (value < 0 || value > kMax32) {
    throw std::runtime_error(MakeMessage("ClTensor ", what, " ", value,
                                         " does not fit the 32-bit kernel arguments, shape ",
                                         shape.dims()));
  }
  return static_cast<uint32_t>(value);
}

int64_t Product(int64_t a, int64_t b, const char* what, const Shape& shape) {
  int64_t out = 0;
  // The builtin returns true when the exact product does not fit in int64, so the signed overflow
  // itself never happens.
  if (__builtin_mul_overflow(a, b, &out)) {
    throw std::runtime_error(
        MakeMessage("ClTensor ", what, " overflows int64, shape ", shape.dims()));
  }
  return out;
}

// Every argument of the tensor constructor goes through this, whichever is evaluated first.
const Tensor& Defined(const Tensor& tensor) {
  if (!tensor.defined()) throw std::runtime_error("Cannot convert undefined tensor to cltensor.");
  return tensor;
}

}  // namespace

ClTensor::ClTensor(const Shape& shape, DataType type, const Buffer& buffer,
                   const std::vector<uint32_t>& vector_sizes, int64_t first_element_offset,
                   bool reverse, const std::optional<ArrayRef<long>>& byte_strides)
    : data_type(type),
      mem(static_cast<cl_mem>(buffer.UnsafeGetPtr())),
      shape(shape),
      first_element_offset(Fit32(first_element_offset, "first element offset", shape)),
      reversed(reverse) {
  std::vector<int64_t> wide;  // Byte strides in stored order.
  if (byte_strides) {
    wide.assign(byte_strides->begin(), byte_strides->end());
    if (reverse) std::reverse(wide.begin(), wide.end());
  } else {
    // Without given strides the layout is packed. Rank 0 is refused because the index n - 1 below
    // would wrap around.
    size_t n = shape.ndim();
    if (n == 0) {
      throw std::runtime_error("ClTensor needs at least one dimension for a contiguous layout");
    }
    // Natural order: the innermost stride is the element size.
    wide.resize(n);
    wide[n - 1] = TypeTraitsHelper::GetSize(type);
    // Shape {2, 3, 4} with 4-byte elements gives strides {48, 16, 4}, stored as {4, 16, 48} when
    // reversed.
    for (size_t i = n - 1; i > 0; --i) {
      wide[i - 1] = Product(wide[i], shape.dims()[i], "stride", shape);
    }
    if (reverse) std::reverse(wide.begin(), wide.end());
  }
  // Reverses the member, not the parameter of the same name, so that extents and strides line up
  // while error messages still show the caller's order.
  if (reverse) this->shape.Reverse_();

  strides.reserve(wide.size());
  steps.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    strides.push_back(Fit32(wide[i], "byte stride", shape));
    // Vector sizes follow the stored order, and axes past the end of the list count as 1. For
    // stored strides {4, 16, 48} and sizes {8}, the steps are {32, 16, 48}.
    int64_t vec = i < vector_sizes.size() ? vector_sizes[i] : 1;
    steps.push_back(Fit32(Product(wide[i], vec, "step", shape), "step", shape));
  }
}

ClTensor::ClTensor(const Tensor& tensor, uint32_t vector_size, bool reverse)
    : ClTensor(Defined(tensor).option().shape_, Defined(tensor).option().data_type_,
               Defined(tensor).storage(), {vector_size}, Defined(tensor).storage_offset(), reverse,
               ArrayRef<long>(Defined(tensor).strides_in_bytes())) {}

ClTensor& ClTensor::Transpose_(const std::vector<int>& order) {
  size_t n = strides.size();
  if (order.size() > n) {
    throw std::runtime_error(MakeMessage("Invalid transpose order ", order, " with max dim ", n));
  }
  // Both results are made before either is stored, so a bad axis leaves the view unchanged.
  std::vector<uint32_t> moved = strides;
  // An order shorter than the rank rearranges only the last k strides; the leading ones keep their
  // copied values. With strides {4, 16, 48}, order {1, 0, 2} gives {16, 4, 48}.
  size_t k = order.size();
  for (size_t i = 0; i < k; ++i) moved[n - k + i] = strides[GetRealAxis(order[i], n)];
  Shape transposed = shape.Transpose(order);
  strides = std::move(moved);
  shape = std::move(transposed);
  return *this;
}

ClTensor& ClTensor::SetBroadcastDims(const std::vector<int>& axes) {
  // A stride of 0 makes every index along the axis address the same element.
  for (int axis : axes) strides[GetRealAxis(axis, strides.size())] = 0;
  return *this;
}

ClTensor& ClTensor::SetBroadcastDims(const ClTensor& other) {
  const std::vector<long>& theirs = other.shape.dims();
  for (size_t i = 0; i < theirs.size(); ++i) {
    // An axis is broadcast only where the other extent exceeds 1 and this one is 1. Against {8,
    // 16}, a {1, 16} view gets stride and step 0 on axis 0 and keeps axis 1; its own extent stays
    // 1.
    if (theirs[i] <= 1) continue;
    if (shape.dims()[GetRealAxis(static_cast<int32_t>(i), shape.ndim())] != 1) continue;
    strides.at(i) = 0;
    steps.at(i) = 0;
  }
  return *this;
}

template <>
void ErrorOnInvalidTensor<false>(const TensorOption& option, const Buffer& buffer,
                                 const std::string& name) {
  // A tensor of zero bytes is refused here too, not only one of unknown type.
  if (option.data_type_ == DataType::kUnknown || option.bytes() == 0) {
    throw std::runtime_error(MakeMessage("Tensor ", name, " option is empty!"));
  }
  if (buffer.IsEmpty()) throw std::runtime_error(MakeMessage("Tensor ", name, " buffer is empty!"));
  int64_t bytes = option.bytes();
  int64_t size = buffer.size();
  // The buffer may be larger than the tensor: 96 bytes in a buffer of 128 pass.
  if (bytes > size) {
    throw std::runtime_error(MakeMessage(
        "Tensor ", name, " tensor size greater than buffer size: ", bytes, " vs ", size));
  }
}

}  // namespace cl
}  // namespace mira
