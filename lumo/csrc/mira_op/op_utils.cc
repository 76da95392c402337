/*
 * Supplies the checks and copies that kernels run around their device work. The out= checks go in
 * a fixed order: memory overlap, device, dtype, in-place shape, and the resize last, so a refused
 * call leaves the output's sizes alone. The contiguity helpers form a pair: CopyContiguous gives a
 * dense tensor at offset 0 for a kernel to use, and FreshView writes such a tensor back through
 * the original's strides. The rest prepares arguments, such as index tensors, reduction axes, host
 * scalars moved to the device and random generator state.
 */
#include "mira_op/op_utils.h"

#include <ATen/ExpandUtils.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/broadcast_to.h>
#include <ATen/ops/scalar_tensor.h>
#include <c10/core/WrapDimMinimal.h>
#include <c10/util/Exception.h>

#include <mutex>

#include "aten/mira_executor.h"
#include "aten/mira_generator_impl.h"
#include "aten/tensor_helper.h"
#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira_stream.h"
#include "mira/kernel/base/data_movement.h"

namespace at_mira {

// The test is for a tensor outside this backend, so the CPU is not named as such. A one-element
// tensor of shape (1) does not count, as it has a dimension.
bool OpUtils::IsCpuScalar(const at::Tensor& t) {
  return t.dim() == 0 && !torch::mira::utils::is_mira(t);
}

std::vector<int64_t> OpUtils::BroadcastShape(const at::Tensor& a, const at::Tensor& b) {
  return at::infer_size(a.sizes(), b.sizes());
}

// Undefined entries keep their position and take no part in the shape. The others come back as
// they are or as expanded views, which share storage and must not be written through.
std::vector<at::Tensor> OpUtils::BroadcastTensors(const std::vector<at::Tensor>& tensors) {
  std::optional<std::vector<int64_t>> shape;
  for (const at::Tensor& t : tensors) {
    if (!t.defined()) continue;
    shape = shape ? at::infer_size(*shape, t.sizes()) : t.sizes().vec();
  }
  std::vector<at::Tensor> result;
  result.reserve(tensors.size());
  for (const at::Tensor& t : tensors) {
    // If no tensor is defined, shape stays empty; the defined() test comes first so that it is not
    // dereferenced then.
    if (!t.defined() || t.sizes().equals(*shape)) {
      result.push_back(t);
    } else {
      result.push_back(at::broadcast_to(t, *shape));
    }
  }
  return result;
}

// Rebinds the caller's index as well as returning it. The contiguous copy comes last because
// CopyContiguous runs on the index's own device, which must be self's by then. A dense index with
// a storage offset is left as it is.
at::Tensor OpUtils::cast_index(const at::Tensor& self, at::Tensor& index) {
  if (index.scalar_type() != at::kLong) index = index.to(at::kLong);
  if (index.device() != self.device()) index = index.to(self.device());
  if (!index.is_contiguous()) index = CopyContiguous(index);
  return index;
}

std::vector<at::Tensor> OpUtils::cast_indices(const at::Tensor& self,
                                              const std::vector<at::Tensor>& indices) {
  std::vector<at::Tensor> result(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    if (!indices[i].defined()) continue;
    // A second handle, since cast_index rebinds its argument and the caller's list must stay
    // unchanged.
    at::Tensor index = indices[i];
    result[i] = cast_index(self, index);
  }
  return result;
}

namespace {

// The checks of an out= tensor after its overlaps with the inputs.
void CheckDtypeAndShape(const std::initializer_list<at::Tensor>& inputs, const at::Tensor& output,
                        c10::ScalarType dtype, c10::IntArrayRef shape) {
  OpUtils::check_out_device(output);
  OpUtils::check_same_device(inputs, output);
  TORCH_CHECK(output.scalar_type() == dtype, "Excepted dtype ", dtype, " but got dtype ",
              output.scalar_type());
  // An output that is also an input cannot be resized without changing that input: writing a (2,
  // 3) result into an operand of shape (3) is refused here.
  bool is_inplace = false;
  for (const at::Tensor& input : inputs) is_inplace = is_inplace || input.is_same(output);
  TORCH_CHECK(!is_inplace || output.sizes().equals(shape), "Output with shape ", output.sizes(),
              " doesn't match the broadcast shape ", shape);
}

void CheckDtypeAndResize(const std::initializer_list<at::Tensor>& inputs, at::Tensor& output,
                         c10::ScalarType dtype, c10::IntArrayRef shape) {
  CheckDtypeAndShape(inputs, output, dtype, shape);
  if (!output.sizes().equals(shape)) OpUtils::resize_out(inputs, output, shape);
}

}  // namespace

void OpUtils::check_out_device(const at::Tensor& output) {
  TORCH_CHECK(torch::mira::utils::is_mira(output), "Output with device ", output.device(),
              " doesn't match the desired device NYX");
}

void OpUtils::check_same_device(c10::ArrayRef<at::Tensor> inputs, const at::Tensor& output) {
  for (const at::Tensor& input : inputs) {
    // Undefined inputs and those outside the backend, such as host scalars, are exempt; only
    // device tensors must match the output's device.
    if (!input.defined() || !torch::mira::utils::is_mira(input)) continue;
    TORCH_CHECK(input.device() == output.device(),
                "Expected all tensors to be on the same device, but found at least two devices, ",
                input.device(), " and ", output.device(), "!");
  }
}

void OpUtils::resize_out(c10::ArrayRef<at::Tensor> inputs, at::Tensor& output,
                         c10::IntArrayRef shape) {
  check_out_device(output);
  check_same_device(inputs, output);
  at::native::resize_output(output, shape);
}

void OpUtils::check_and_resize_out(const std::initializer_list<at::Tensor>& inputs,
                                   at::Tensor& output, c10::ScalarType dtype,
                                   c10::IntArrayRef shape) {
  check_memory_overlaps(inputs, {output});
  CheckDtypeAndResize(inputs, output, dtype, shape);
}

void OpUtils::check_and_resize_outs(const std::initializer_list<at::Tensor>& inputs,
                                    const std::initializer_list<Out>& outputs,
                                    c10::IntArrayRef shape) {
  // Every output passes its checks before the first resize, so a wrong dtype in the second output
  // leaves the first one's sizes untouched.
  for (const Out& out : outputs) {
    check_memory_overlaps(inputs, {out.tensor});
    CheckDtypeAndShape(inputs, out.tensor, out.dtype, shape);
  }
  for (const Out& out : outputs) CheckDtypeAndResize(inputs, out.tensor, out.dtype, shape);
}

void OpUtils::check_and_resize_cast_out(const std::initializer_list<at::Tensor>& inputs,
                                        at::Tensor& output, c10::ScalarType result_dtype,
                                        c10::IntArrayRef shape) {
  // Overlap first, as the framework finds it before the dtypes.
  check_memory_overlaps(inputs, {output});
  TORCH_CHECK(c10::canCast(result_dtype, output.scalar_type()), "result type ", result_dtype,
              " can't be cast to the desired output type ", output.scalar_type());
  // The output's own dtype is passed, so the equality check inside holds; the cast check above is
  // the one that decides.
  CheckDtypeAndResize(inputs, output, output.scalar_type(), shape);
}

void OpUtils::check_and_resize_out(const std::initializer_list<at::Tensor>& inputs,
                                   at::Tensor& output, const at::Tensor& dtype_like,
                                   c10::IntArrayRef shape) {
  check_and_resize_out(inputs, output, dtype_like.scalar_type(), shape);
}

void OpUtils::check_and_resize_out(const std::initializer_list<at::Tensor>& inputs,
                                   at::Tensor& output, const at::Tensor& like) {
  check_and_resize_out(inputs, output, like.scalar_type(), like.sizes());
}

void OpUtils::check_out_dtype(const at::Tensor& out, c10::ScalarType dtype) {
  TORCH_CHECK(out.scalar_type() == dtype, "Expected out tensor to have dtype ",
              c10::scalarTypeToTypeMeta(dtype), ", but got ", out.dtype(), " instead");
}

void OpUtils::check_memory_overlaps(const c10::ArrayRef<at::Tensor>& inputs,
                                    const c10::ArrayRef<at::Tensor>& outputs) {
  for (const at::Tensor& output : outputs) {
    if (!output.defined()) continue;
    // Refuses an output whose elements share memory, such as an expanded tensor with stride 0. The
    // check against inputs still lets an exact full overlap pass, which is what in-place calls
    // rely on.
    at::assert_no_internal_overlap(output);
    for (const at::Tensor& input : inputs) at::assert_no_partial_overlap(output, input);
  }
}

void OpUtils::check_memory_overlaps(const std::initializer_list<at::Tensor>& inputs,
                                    const std::initializer_list<at::Tensor>& outputs) {
  check_memory_overlaps(c10::ArrayRef<at::Tensor>(inputs), c10::ArrayRef<at::Tensor>(outputs));
}

at::Tensor OpUtils::copy_scalar_to_device(const c10::Scalar& value, c10::ScalarType type) {
  // The scalar is first stored in its own type and then cast as a tensor, so an out-of-range value
  // follows the cast: an integer 300 becomes 44 in uint8 instead of being refused.
  at::Tensor host = at::scalar_tensor(value, at::device(c10::kCPU).dtype(value.type()));
  return copy_tensor_to_device(host.to(type));
}

at::Tensor OpUtils::copy_tensor_to_device(const at::Tensor& t) {
  c10::DeviceIndex index = -1;
  MIRA_CHECK_ERROR(c10::mira::GetDevice(&index));
  // Blocking: the host bytes are often a temporary of the caller (a scalar made into a tensor),
  // which an asynchronous transfer could outlive.
  return t.to(c10::Device(c10::DeviceType::PrivateUse1, index), t.scalar_type(),
              /*non_blocking=*/false, /*copy=*/true);
}

// Negative dimensions are wrapped, so -1 of 4 dimensions gives 3, and one out of range raises an
// error. Absent dims give an empty list, not a list of every axis.
std::vector<int> OpUtils::get_reduce_axes(at::OptionalIntArrayRef dims, int64_t ndim) {
  std::vector<int> axes;
  if (!dims.has_value()) return axes;
  for (int64_t dim : *dims) axes.push_back(static_cast<int>(c10::maybe_wrap_dim(dim, ndim)));
  return axes;
}

std::pair<uint64_t, uint64_t> OpUtils::get_generator_or_default_param(
    std::optional<at::Generator> gen, uint64_t increment) {
  // A forked child never takes a generator's lock: a thread that did not come along may hold it.
  c10::mira::cl::ClCheckNotInBadFork();
  // Checked: a generator of another device has another implementation behind the same handle.
  auto* generator =
      at::get_generator_or_default<MiraGeneratorImpl>(gen, detail::get_default_mira_generator(-1));
  // Held until the inputs are returned, so threads drawing from one generator take turns.
  std::lock_guard<std::mutex> lock(generator->mutex_);
  return generator->philox_engine_inputs(increment);
}

// True for strides of an exactly dense column-major matrix: sizes (3, 4) with strides (1, 3) pass,
// while padded strides (1, 5) do not.
bool OpUtils::is_transposed_2d(const at::Tensor& t) {
  return t.dim() == 2 && t.stride(0) == 1 && t.stride(1) == t.size(0);
}

// Multiplies the sizes from `from` up to but not including `to`: (2, 3, 4, 5) with 1 and 3 gives
// (2, 12, 5). Both ends are wrapped as dimensions, so -1 as `to` means the last dimension, which
// is kept. An equal pair merges nothing and inserts a 1.
std::vector<int64_t> OpUtils::coalesce_dims(c10::IntArrayRef sizes, int64_t from, int64_t to) {
  const int64_t ndim = static_cast<int64_t>(sizes.size());
  from = c10::maybe_wrap_dim(from, ndim);
  to = c10::maybe_wrap_dim(to, ndim);
  std::vector<int64_t> result(sizes.begin(), sizes.begin() + from);
  int64_t merged = 1;
  for (int64_t i = from; i < to; ++i) merged *= sizes[i];
  result.push_back(merged);
  result.insert(result.end(), sizes.begin() + std::max(from, to), sizes.end());
  return result;
}

bool OpUtils::IsClContiguous(const at::Tensor& t) {
  // Dense strides are not enough: a slice that skips the first rows is contiguous but starts at a
  // nonzero offset.
  return t.is_contiguous() && t.storage_offset() == 0;
}

at::Tensor OpUtils::TryCopyContiguous(const at::Tensor& t) {
  return IsClContiguous(t) ? t : CopyContiguous(t);
}

// Stricter than check_memory_overlaps, which accepts a full overlap: here an input that is the
// output itself is copied too, so the kernel can write the output without changing what it still
// has to read.
at::Tensor OpUtils::ApartFrom(const at::Tensor& input,
                              const std::initializer_list<at::Tensor>& outputs) {
  for (const at::Tensor& output : outputs) {
    // Views whose overlap the framework cannot tell are taken to share bytes.
    if (output.defined() && at::get_overlap_status(output, input) != at::MemOverlapStatus::No) {
      return CopyContiguous(input);
    }
  }
  return input;
}

at::Tensor OpUtils::CopyContiguous(const at::Tensor& t) {
  CheckStorageExtent(t);
  // Makes t's device current for this scope, so that the stream requested with -1 below belongs to
  // it.
  c10::mira::MiraGuard guard(t.device());
  at::Tensor out = native::TensorFactories::empty(t.sizes(), t.options().dtype(t.scalar_type()));
  if (t.numel() == 0) return out;
  if (t.is_contiguous()) {
    // Only the offset is in the way: one buffer copy, no kernel.
    ::cl::CommandQueue queue = c10::mira::getCurrentMiraStream(-1).stream();
    // The source offset is in bytes, unlike storage_offset(): a float tensor starting at element 6
    // is read from byte 24. The length is that of out, so the rest of t's storage is not copied.
    MIRA_CHECK_ERROR(c10::mira::cl::ClCopy(queue, out.storage().mutable_data(), t.storage().data(),
                                           0, get_storage_offset_in_bytes(t),
                                           static_cast<int64_t>(out.nbytes()),
                                           /*non_blocking=*/true));
    return out;
  }
  mira::CopyOption option(GetStorageStride<int32_t>(t), static_cast<uint64_t>(t.storage_offset()),
                          {}, 0);
  // Input views are allowed here because t reaches this point with non-contiguous strides, which
  // the option describes. out was just allocated dense, so it needs no such allowance.
  MiraExecutor executor(
      [&option](const mira::Queue& queue, const std::vector<MiraExecutorParam>& inputs,
                std::vector<MiraExecutorParam>& outputs) {
        queue.Submit<mira::Copy>(option, inputs[0].option(), inputs[0].buffer(),
                                 outputs[0].option(), outputs[0].buffer());
      },
      /*allow_input_view=*/true, /*allow_output_view=*/false);
  executor.AddInput(t).AddOutput(out).Submit();
  return out;
}

// dst keeps its storage and strides and receives only values, so other views of that storage see
// the result. copy_ also converts to dst's dtype when the two differ.
void OpUtils::FreshView(at::Tensor& dst, const at::Tensor& src) {
  dst.copy_(src, /*non_blocking=*/false);
}

}  // namespace at_mira
