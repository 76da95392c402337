/*
 * Allocates tensors on the nyx device, makes views over existing storage, resizes tensors in place
 * and reads a scalar back. A new tensor comes from empty, which pairs a resizable storage with the
 * caching allocator; empty_strided starts from a zero-size one and lets resize_impl grow it. Views
 * share the storage of their source and differ in sizes, strides and offset, so they copy no data.
 * Resizing goes through resize_impl, which first grows the storage and then writes the geometry,
 * in that order, so a failure in between leaves the tensor usable.
 */
#include "aten/mira_native_functions.h"

#include <ATen/EmptyTensor.h>
#include <ATen/InferSize.h>
#include <ATen/TensorUtils.h>
#include <ATen/core/TensorBase.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/cat.h>
#include <ATen/record_function.h>
#include <c10/core/Storage.h>
#include <c10/core/TensorOptions.h>
#include <c10/core/WrapDimMinimal.h>
#include <c10/util/Exception.h>
#include <c10/util/accumulate.h>

#include <algorithm>
#include <vector>

#include "aten/mira_executor.h"
#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_caching_allocator.h"
#include "core/mira/mira_exception.h"
#include "core/mira_storage_impl.h"
#include "core/mira_stream.h"
#include "core/mira_tensor_impl.h"
#include "profiler/mira_record_function.h"
#include "utils/lazy_init.h"

namespace at_mira {
namespace native {
namespace {

// Replaces the storage's buffer by one of `nbytes` bytes holding the old bytes first. The copy
// is only enqueued: the device's in-order queue orders every later use after it, and OpenCL
// keeps the old buffer alive until the copy has read it.
void resize_storage(c10::TensorImpl* self, size_t nbytes) {
  const c10::Storage& storage = self->unsafe_storage();
  TORCH_CHECK(storage, "Try to resize a tensor with null storage");
  // Large enough storage returns before the resizable and allocator checks, so storage that cannot
  // grow is still accepted when the new geometry fits into it.
  if (storage.nbytes() >= nbytes) return;
  TORCH_CHECK(storage.resizable(), "Trying to resize storage that is not resizable");
  c10::Allocator* allocator = storage.allocator();
  TORCH_CHECK(allocator != nullptr, "Trying to resize storage without an allocator");
  // Selects the storage's device for the rest of the function: allocate receives just a byte count
  // and the stream lookup names no device, so both depend on the current one.
  c10::mira::MiraGuard guard(storage.device().index());
  c10::DataPtr data = allocator->allocate(nbytes);
  // Storage that never held a buffer has nothing to carry over. Otherwise the old size is what
  // gets copied, and the bytes beyond it stay uninitialized.
  if (storage.data() != nullptr) {
    MIRA_CHECK_ERROR(c10::mira::cl::MiraMemcpyAsync(data.get(), storage.data(),
                                                    std::min(storage.nbytes(), nbytes),
                                                    c10::mira::cl::MiraMemcpyMode::kDeviceToDevice,
                                                    c10::mira::getCurrentMiraStream(-1).stream()));
  }
  c10::StorageImpl* impl = storage.unsafeGetStorageImpl();
  // Installed after the copy has taken the old pointer, because replacing the data pointer gives
  // up the old buffer. The StorageImpl stays the same object, so other tensors sharing it see the
  // new buffer and size too.
  impl->set_data_ptr_noswap(std::move(data));
  impl->set_nbytes(nbytes);
}

// A new tensor object over self's storage, dispatching like self.
at::Tensor MakeView(const at::Tensor& self) {
  return at::detail::make_tensor<c10::TensorImpl>(
      c10::TensorImpl::VIEW, c10::Storage(self.storage()), self.key_set(), self.dtype());
}

// Writes the geometry without checking it against the storage size, so callers must pass sizes and
// strides that stay within self's bytes. as_strided goes through setStrided instead, which does
// check.
at::Tensor AliasWithSizesAndStrides(const at::Tensor& self, c10::IntArrayRef sizes,
                                    c10::IntArrayRef strides) {
  at::Tensor view = MakeView(self);
  c10::TensorImpl* impl = view.unsafeGetTensorImpl();
  impl->set_storage_offset(self.storage_offset());
  impl->set_sizes_and_strides(sizes, strides);
  return view;
}

}  // namespace

at::Tensor NYXNativeFunctions::empty(c10::IntArrayRef size, std::optional<c10::ScalarType> dtype,
                                     std::optional<c10::Layout> /*layout*/,
                                     std::optional<c10::Device> device,
                                     std::optional<bool> pin_memory,
                                     std::optional<c10::MemoryFormat> memory_format) {
  torch::mira::profiler::MiraRecordFunction profile_function(false);
  at::RecordFunction record(at::RecordScope::FUNCTION);
  if (record.isActive()) record.before("empty_tensor");

  const c10::Device device_ = c10::device_or_default(device);
  // A missing device resolves to CPU on the line above, so a call without a device fails here
  // instead of allocating.
  TORCH_INTERNAL_ASSERT(device_.type() == c10::DeviceType::PrivateUse1);
  torch::mira::utils::maybe_initialize_mira(device_);
  TORCH_CHECK(!c10::pinned_memory_or_default(pin_memory), "Only dense CPU tensors can be pinned");
  const c10::ScalarType scalar_type = c10::dtype_or_default(dtype);
  TORCH_CHECK(!c10::isComplexType(scalar_type),
              "Complex dtypes are not supported on the nyx device (got torch.",
              c10::getDtypeNames(scalar_type).first, ")");
  at::detail::check_size_nonnegative(size);

  // Must precede allocate, which is given a byte count and no device.
  c10::mira::MiraGuard guard(device_);
  c10::Allocator* allocator = c10::mira::CachingAllocator::get();
  const caffe2::TypeMeta meta = c10::scalarTypeToTypeMeta(scalar_type);
  // Checked against overflow, unlike a plain product.
  const size_t nbytes = at::detail::computeStorageNbytesContiguous(size, meta.itemsize());
  // The storage keeps its allocator and is marked resizable; resize_storage refuses to grow it
  // without both.
  auto storage = c10::make_intrusive<torch::mira::MiraStorageImpl>(
      c10::StorageImpl::use_byte_size_t(), nbytes, allocator->allocate(nbytes), allocator,
      /*resizable=*/true);
  at::Tensor tensor =
      at::detail::make_tensor<torch::mira::MiraTensorImpl>(c10::Storage(std::move(storage)), meta);
  // A fresh TensorImpl already has the sizes {0}, so that case needs no work. An empty size list
  // is different: it describes a zero-dimensional tensor of one element and takes the branch.
  if (!(size.size() == 1 && size[0] == 0)) {
    tensor.unsafeGetTensorImpl()->set_sizes_contiguous(size);
  }
  // A dense layout of another order (channels last) takes the same bytes; kernels read such a
  // tensor through the executor's contiguous temporaries.
  tensor.unsafeGetTensorImpl()->empty_tensor_restride(
      memory_format.value_or(c10::MemoryFormat::Contiguous));
  return tensor;
}

at::Tensor NYXNativeFunctions::empty_strided(c10::IntArrayRef size, c10::IntArrayRef stride,
                                             std::optional<c10::ScalarType> dtype,
                                             std::optional<c10::Layout> layout,
                                             std::optional<c10::Device> device,
                                             std::optional<bool> pin_memory) {
  at::detail::check_size_nonnegative(size);
  // A negative stride would let kernels address bytes before the buffer.
  at::native::checkAsStridedArgs(size, stride, int64_t{0});
  // Starts with zero bytes; resize_impl then grows the storage to the span of the strides, not to
  // the element count. For float with size {2, 3} and stride {4, 1} the span is 1 + 1*4 + 2*1 = 7
  // elements, or 28 bytes.
  at::Tensor tensor = empty({0}, dtype, layout, device, pin_memory, std::nullopt);
  c10::mira::MiraGuard guard(c10::device_or_default(device));
  resize_impl(tensor.unsafeGetTensorImpl(), size, stride);
  return tensor;
}

c10::TensorImpl* resize_impl(c10::TensorImpl* self, c10::IntArrayRef size,
                             std::optional<c10::IntArrayRef> stride) {
  // Without a requested stride, equal sizes are enough to return, so a transposed or expanded
  // tensor resized to its own size keeps its strides.
  if (self->sizes() == size && (!stride || self->strides() == *stride)) return self;
  at::detail::check_size_nonnegative(size);
  const size_t itemsize = self->dtype().itemsize();
  const int64_t offset = self->storage_offset();
  // The byte count runs from the start of the storage and so includes the offset: a float tensor
  // of size {2, 3} at offset 4 needs (4 + 6) * 4 = 40 bytes.
  const size_t nbytes = stride ? at::detail::computeStorageNbytes(size, *stride, itemsize, offset)
                               : at::detail::computeStorageNbytesContiguous(size, itemsize, offset);
  // Grow before the geometry changes, so that a failed growth leaves the tensor as it was.
  if (c10::multiply_integers(size) != 0) resize_storage(self, nbytes);
  if (stride) {
    self->set_sizes_and_strides(size, *stride);
  } else {
    self->set_sizes_contiguous(size);
  }
  return self;
}

const at::Tensor& NYXNativeFunctions::resize_(const at::Tensor& self, c10::IntArrayRef size,
                                              std::optional<c10::MemoryFormat> memory_format) {
  // Checked first, so that a refused format leaves the tensor as it was.
  TORCH_CHECK(memory_format != c10::MemoryFormat::Preserve, "Unsupported memory format",
              c10::MemoryFormat::Preserve);
  c10::TensorImpl* impl = self.unsafeGetTensorImpl();
  resize_impl(impl, size, std::nullopt);
  if (memory_format.has_value()) {
    // Another order of the same sizes takes the contiguous bytes, which a tensor left at its
    // size (an expanded one) may not hold yet: reserved before the strides change.
    if (c10::multiply_integers(size) != 0) {
      // Does nothing when resize_impl already made room. It matters where resize_impl returned
      // early: {1, 3, 4, 4} floats expanded to {2, 3, 4, 4} hold 48 elements (192 bytes), while a
      // dense layout needs 96 (384 bytes).
      resize_storage(impl, at::detail::computeStorageNbytesContiguous(
                               size, impl->dtype().itemsize(), impl->storage_offset()));
    }
    // Derives strides from the current sizes, so it has to follow resize_impl.
    impl->empty_tensor_restride(*memory_format);
  }
  return self;
}

const at::Tensor& NYXNativeFunctions::resize_as_(const at::Tensor& self,
                                                 const at::Tensor& the_template,
                                                 std::optional<c10::MemoryFormat> memory_format) {
  TORCH_CHECK(!(self.is_sparse() || the_template.is_sparse()),
              "NPU does not support sparse tensors.");
  std::optional<c10::MemoryFormat> format = memory_format;
  // Preserve is turned into the template's own layout here because resize_ refuses it. An absent
  // format stays absent.
  if (format == c10::MemoryFormat::Preserve) format = the_template.suggest_memory_format();
  return self.resize_(the_template.sizes(), format);
}

at::Tensor NYXNativeFunctions::view(const at::Tensor& self, c10::IntArrayRef size) {
  // Resolves a -1 entry from the element count: 12 elements viewed as {3, -1} become {3, 4}.
  at::DimVector inferred = at::infer_size_dv(size, self.numel());
  // Yields no strides when the new shape would need a copy. A {2, 3} tensor transposed to {3, 2}
  // has strides {1, 3} and cannot be viewed as {6}.
  std::optional<at::DimVector> stride =
      at::detail::computeStride(self.sizes(), self.strides(), inferred);
  TORCH_CHECK(stride.has_value(),
              "view size is not compatible with input tensor's size and stride (at least one "
              "dimension spans across two contiguous subspaces). Use .reshape(...) instead.");
  return AliasWithSizesAndStrides(self, inferred, *stride);
}

// The caller computed the strides (the framework's reshape of a viewable tensor): they are taken as
// given, as the CPU does, not recomputed from the self's own strides.
at::Tensor NYXNativeFunctions::_reshape_alias(const at::Tensor& self, c10::IntArrayRef sizes,
                                              c10::IntArrayRef strides) {
  return AliasWithSizesAndStrides(self, sizes, strides);
}

at::Tensor NYXNativeFunctions::unsqueeze(const at::Tensor& self, int64_t dim) {
  // The result has one more dimension, so valid positions run from -(n + 1) to n, and -1 appends
  // at the end.
  dim = c10::maybe_wrap_dim(dim, self.dim() + 1);
  std::vector<int64_t> sizes = self.sizes().vec();
  std::vector<int64_t> strides = self.strides().vec();
  // Read before the inserts below shift the entries. Sizes {2, 3} with strides {3, 1} and dim 0
  // give the new dimension stride 2 * 3 = 6; at the end there is no dimension to span, so it is 1.
  const int64_t new_stride = dim >= self.dim() ? 1 : sizes[dim] * strides[dim];
  sizes.insert(sizes.begin() + dim, 1);
  strides.insert(strides.begin() + dim, new_stride);
  return self.as_strided(sizes, strides);
}

at::Tensor NYXNativeFunctions::squeeze(const at::Tensor& self) {
  std::vector<int64_t> sizes;
  std::vector<int64_t> strides;
  for (int64_t d = 0; d < self.dim(); ++d) {
    // Dropping a dimension of size 1 moves no element, since its stride is never stepped over. If
    // all dimensions go, the result is zero-dimensional.
    if (self.size(d) == 1) continue;
    sizes.push_back(self.size(d));
    strides.push_back(self.stride(d));
  }
  return self.as_strided(sizes, strides);
}

at::Tensor NYXNativeFunctions::squeeze(const at::Tensor& self, int64_t dim) {
  dim = c10::maybe_wrap_dim(dim, self.dim());
  // The zero-dimensional test comes first because size(dim) would throw there. With nothing to
  // remove, the caller still gets a new view, not self.
  if (self.dim() == 0 || self.size(dim) != 1) return self.as_strided(self.sizes(), self.strides());
  std::vector<int64_t> sizes = self.sizes().vec();
  std::vector<int64_t> strides = self.strides().vec();
  sizes.erase(sizes.begin() + dim);
  strides.erase(strides.begin() + dim);
  return self.as_strided(sizes, strides);
}

at::Tensor NYXNativeFunctions::as_strided(const at::Tensor& self, c10::IntArrayRef size,
                                          c10::IntArrayRef stride,
                                          std::optional<int64_t> storage_offset) {
  // The geometry is set on the new object, so a size or stride that setStrided rejects leaves self
  // unchanged.
  at::Tensor view = MakeView(self);
  at::native::setStrided(view, size, stride, storage_offset.value_or(self.storage_offset()));
  return view;
}

const at::Tensor& NYXNativeFunctions::as_strided__symint(
    const at::Tensor& self, c10::SymIntArrayRef size, c10::SymIntArrayRef stride,
    std::optional<c10::SymInt> storage_offset) {
  // Works in place: self takes the new geometry, and symbolic sizes are passed on without being
  // made concrete.
  at::native::setStrided(self, size, stride, storage_offset.value_or(self.sym_storage_offset()));
  return self;
}

at::Tensor NYXNativeFunctions::flatten_dense_tensors(c10::ArrayRef<at::Tensor> tensors) {
  // view({-1}) needs one contiguous run, hence contiguous() first, which copies only if the layout
  // requires it. For a single tensor the result may therefore share storage with the input, while
  // at::cat below writes a new one.
  auto flatten = [](const at::Tensor& t) { return t.contiguous().view({-1}); };
  if (tensors.size() == 1) return flatten(tensors[0]);
  std::vector<at::Tensor> flat;
  flat.reserve(tensors.size());
  for (const at::Tensor& t : tensors) flat.push_back(flatten(t));
  return at::cat(flat, 0);
}

c10::Scalar NYXNativeFunctions::_local_scalar_dense(const at::Tensor& self) {
  return MiraReadScalar(self);
}

bool NYXNativeFunctions::_has_compatible_shallow_copy_type(const at::Tensor& self,
                                                           const at::Tensor& from) {
  // The framework's rule lists only its built-in dense backends. A dense device tensor keeps
  // the same metadata as theirs, so it is as interchangeable with them as CPU is with CUDA:
  // parameters then stay the same objects across Module.to.
  if (self.unsafeGetTensorImpl()->has_compatible_shallow_copy_type(from.key_set())) return true;
  auto is_dense = [](c10::DispatchKeySet keys) {
    constexpr auto backends = c10::DispatchKeySet(
        {c10::BackendComponent::PrivateUse1Bit, c10::BackendComponent::CPUBit,
         c10::BackendComponent::CUDABit, c10::BackendComponent::MPSBit,
         c10::BackendComponent::HIPBit, c10::BackendComponent::XPUBit,
         c10::BackendComponent::HPUBit, c10::BackendComponent::MTIABit});
    return keys.has_any(c10::DispatchKeySet(c10::DispatchKey::Dense)) && keys.has_any(backends);
  };
  // Both sides must be dense, but their backends may differ: a CPU tensor and a device tensor
  // match, a sparse one on either side does not.
  return is_dense(self.key_set()) && is_dense(from.key_set());
}

}  // namespace native
}  // namespace at_mira
