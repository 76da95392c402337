#pragma once

#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/OptionalArrayRef.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace at_mira {

// Checks and small tensor services shared by the device operators.
class OpUtils {
 public:
  static bool IsScalar(const at::Tensor& t) { return t.dim() == 0; }
  static bool IsCpuScalar(const at::Tensor& t);
  static int64_t GetScalarSize(const c10::Scalar& s) { return c10::elementSize(s.type()); }
  static int64_t GetScalarSize(const at::Tensor& t) { return c10::elementSize(t.scalar_type()); }

  static std::vector<int64_t> BroadcastShape(const at::Tensor& a, const at::Tensor& b);
  // Undefined entries stay undefined; the others are expanded to the common shape.
  static std::vector<at::Tensor> BroadcastTensors(const std::vector<at::Tensor>& tensors);

  // Makes `index` a contiguous Int64 tensor on `self`'s device, in the caller's variable.
  static at::Tensor cast_index(const at::Tensor& self, at::Tensor& index);
  static std::vector<at::Tensor> cast_indices(const at::Tensor& self,
                                              const std::vector<at::Tensor>& indices);

  // An out= tensor must be a device tensor: every out= overload checks this first.
  static void check_out_device(const at::Tensor& output);
  // Checks overlap, device and dtype of an out= tensor, then resizes it to `shape` (with the
  // framework's warning when it had elements); an input given as the output must have `shape`.
  static void check_and_resize_out(const std::initializer_list<at::Tensor>& inputs,
                                   at::Tensor& output, c10::ScalarType dtype,
                                   c10::IntArrayRef shape);
  static void check_and_resize_out(const std::initializer_list<at::Tensor>& inputs,
                                   at::Tensor& output, const at::Tensor& dtype_like,
                                   c10::IntArrayRef shape);
  static void check_and_resize_out(const std::initializer_list<at::Tensor>& inputs,
                                   at::Tensor& output, const at::Tensor& like);
  // The outs of an operator with several (values and indices), each with its dtype: all are
  // checked before any is resized.
  struct Out {
    at::Tensor& tensor;
    c10::ScalarType dtype;
  };
  static void check_and_resize_outs(const std::initializer_list<at::Tensor>& inputs,
                                    const std::initializer_list<Out>& outputs,
                                    c10::IntArrayRef shape);
  // The element-wise rule: any output dtype that a result of `result_dtype` can be cast to.
  static void check_and_resize_cast_out(const std::initializer_list<at::Tensor>& inputs,
                                        at::Tensor& output, c10::ScalarType result_dtype,
                                        c10::IntArrayRef shape);
  // An out= tensor of another dtype than the result's is refused, as the framework does.
  static void check_out_dtype(const at::Tensor& out, c10::ScalarType dtype);
  // The device inputs must be on out's device (host zero-dimensional operands may take part).
  static void check_same_device(c10::ArrayRef<at::Tensor> inputs, const at::Tensor& output);
  // The one resize of an out= tensor, after its device checks; every other check of the operator
  // comes before it, so that a refused call leaves out as it was.
  static void resize_out(c10::ArrayRef<at::Tensor> inputs, at::Tensor& output,
                         c10::IntArrayRef shape);
  static void check_memory_overlaps(const c10::ArrayRef<at::Tensor>& inputs,
                                    const c10::ArrayRef<at::Tensor>& outputs);
  static void check_memory_overlaps(const std::initializer_list<at::Tensor>& inputs,
                                    const std::initializer_list<at::Tensor>& outputs);

  static at::Tensor copy_scalar_to_device(const c10::Scalar& value, c10::ScalarType type);
  // A copy of the host tensor on the current device, complete when this returns.
  static at::Tensor copy_tensor_to_device(const at::Tensor& t);

  static std::vector<int> get_reduce_axes(at::OptionalIntArrayRef dims, int64_t ndim);
  // The generator's current (seed, offset); its offset moves on by `increment`.
  static std::pair<uint64_t, uint64_t> get_generator_or_default_param(
      std::optional<at::Generator> gen, uint64_t increment);
  // A 2-D tensor laid out as the transpose of a contiguous matrix.
  static bool is_transposed_2d(const at::Tensor& t);
  // `sizes` with the range [from, to) merged into one extent.
  static std::vector<int64_t> coalesce_dims(c10::IntArrayRef sizes, int64_t from, int64_t to);
  static bool is_integral(const at::Tensor& t, bool include_bool) {
    return c10::isIntegralType(t.scalar_type(), include_bool);
  }

  // Contiguous temporaries. CL-contiguous: contiguous and at storage offset 0, so that the
  // storage buffer from its first byte holds exactly the tensor's elements in order; only such a
  // tensor reaches a kernel as its plain buffer.
  static bool IsClContiguous(const at::Tensor& t);
  // `t` itself when CL-contiguous, else CopyContiguous(t).
  static at::Tensor TryCopyContiguous(const at::Tensor& t);
  // A new CL-contiguous device tensor with t's sizes, dtype, device and values; the device work
  // is complete when it returns.
  static at::Tensor CopyContiguous(const at::Tensor& t);
  // `input`, or a contiguous copy of it where one of `outputs` may share bytes with it: for the
  // kernels that read an input across elements and so cannot write over it, while the framework
  // takes an out= that is an input.
  static at::Tensor ApartFrom(const at::Tensor& input,
                              const std::initializer_list<at::Tensor>& outputs);
  // Writes `src` into the elements that `dst` addresses, blocking.
  static void FreshView(at::Tensor& dst, const at::Tensor& src);
};

}  // namespace at_mira
