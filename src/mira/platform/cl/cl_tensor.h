#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mira/array_ref.h"
#include "mira/shape.h"
#include "mira/type_traits.h"

// The OpenCL memory handle, declared as cl.h does, so that views stay light to include.
typedef struct _cl_mem* cl_mem;

namespace mira {
class Buffer;
class Tensor;
class TensorOption;

namespace cl {

// One tensor operand as kernel arguments: the buffer handle, then a byte stride and a step per
// stored dimension, then the byte offset of the first element (DECL_TENSOR1D..4D of common.h).
// Built reversed, dimension 0 is the innermost (the kernel's x); otherwise the outermost.
// The view does not own the buffer: the caller keeps it alive while the view is bound.
// Every stride, step and offset must fit the 32-bit kernel arguments: an operand whose layout
// does not is refused with std::runtime_error, never wrapped.
class ClTensor {
 public:
  // `vector_sizes` multiply the strides into steps, one per stored dimension (1 past the list).
  // `byte_strides` are given outermost first; absent, the layout is contiguous.
  ClTensor(const Shape& shape, DataType type, const Buffer& buffer,
           const std::vector<uint32_t>& vector_sizes, int64_t first_element_offset, bool reverse,
           const std::optional<ArrayRef<long>>& byte_strides = std::nullopt);
  // The tensor's own byte strides and storage offset; `vector_size` applies to stored dim 0.
  ClTensor(const Tensor& tensor, uint32_t vector_size, bool reverse);

  // Permutes the trailing dimensions by `order` (negative axes count from the end); steps stay.
  ClTensor& Transpose_(const std::vector<int>& order);
  // Reads the given dimensions as broadcast: their strides become 0.
  ClTensor& SetBroadcastDims(const std::vector<int>& axes);
  // Broadcasts every dimension of size 1 here whose size in `other` is above 1.
  ClTensor& SetBroadcastDims(const ClTensor& other);

  DataType data_type;
  cl_mem mem;
  Shape shape;
  std::vector<uint32_t> strides;
  std::vector<uint32_t> steps;
  uint32_t first_element_offset;
  bool reversed;
};

// Refuses an operand that a kernel cannot use: empty option, empty buffer, or a buffer smaller
// than the option's bytes. `name` only labels the message.
template <bool kFlag>
void ErrorOnInvalidTensor(const TensorOption& option, const Buffer& buffer,
                          const std::string& name);
template <>
void ErrorOnInvalidTensor<false>(const TensorOption& option, const Buffer& buffer,
                                 const std::string& name);

}  // namespace cl
}  // namespace mira
