#include <ATen/ExpandUtils.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_native_functions.h"
#include "aten/row_copies.h"
#include "aten/tensor_helper.h"
#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira/mira_host_allocator.h"
#include "core/mira/mira_host_transfer.h"
#include "core/mira_stream.h"
#include "mira/kernel/base/data_movement.h"
#include "mira_op/op_utils.h"

// copy_ for the "nyx" device. Contiguous same-dtype copies are OpenCL buffer transfers; strided
// copies and dtype conversions run libmira's copy kernels.
namespace at_mira {
namespace native {
namespace {

enum class CopyKind : int32_t {
  kHostToHost = 0,
  kHostToDevice = 1,
  kDeviceToHost = 2,
  kDeviceToDevice = 3,
};

::cl::CommandQueue CurrentQueue() { return c10::mira::getCurrentMiraStream(-1).stream(); }

void* DeviceBuffer(const at::Tensor& t) { return t.storage().mutable_data(); }

// Host-device transfer between two contiguous tensors. A transfer stays asynchronous only for
// pinned host memory, whose storage is then held until the device is done with it. Pageable
// memory is transferred at once, as other devices do: the caller may free or reuse it as soon as
// the copy returns, and a staging tensor made here dies on return.
void copy_between_host_and_device(const at::Tensor& dst, const at::Tensor& src, CopyKind kind,
                                  bool non_blocking) {
  ::cl::CommandQueue queue = CurrentQueue();
  TORCH_CHECK(dst.is_contiguous(), "Not support copy between to host dst(strided).");
  int status = 0;
  ::cl::Event event;
  at::Tensor host;
  if (kind == CopyKind::kHostToDevice) {
    host = src.contiguous();
    const bool async = non_blocking && c10::mira::isPinnedHostPtr(host.const_data_ptr());
    status = c10::mira::cl::ClWrite(
        queue, DeviceBuffer(dst), host.const_data_ptr(), get_storage_offset_in_bytes(dst),
        static_cast<int64_t>(dst.nbytes()), async, async ? &event : nullptr);
  } else if (kind == CopyKind::kDeviceToHost) {
    host = dst;
    const bool async = non_blocking && c10::mira::isPinnedHostPtr(host.const_data_ptr());
    at::Tensor dev = src.is_contiguous() ? src : OpUtils::CopyContiguous(src);
    status = c10::mira::cl::ClRead(
        queue, dst.mutable_data_ptr(), DeviceBuffer(dev), get_storage_offset_in_bytes(dev),
        static_cast<int64_t>(dst.nbytes()), async, async ? &event : nullptr);
  }
  MIRA_CHECK_ERROR(status);
  if (event() != nullptr) c10::mira::RecordHostTransfer(event, host.storage());
}

// Converts the CL-contiguous `src` into the CL-contiguous `dst` of another dtype.
void CastInto(const at::Tensor& src, at::Tensor& dst) {
  MiraExecutor executor(
      [](const mira::Queue& queue, const std::vector<MiraExecutorParam>& inputs,
         std::vector<MiraExecutorParam>& outputs) {
        queue.Submit<mira::Cast>(inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                                 outputs[0].buffer());
      },
      /*allow_input_view=*/false, /*allow_output_view=*/false);
  executor.AddInput(src).AddOutput(dst).Submit();
}

// Same dtype and sizes, one device. Like every device operator it returns once the copy is
// queued, whatever `non_blocking` says: the device's one in-order queue orders it before any
// later use, and every host read waits.
void CopySameDtype(at::Tensor& self, const at::Tensor& src) {
  if (self.is_same(src)) return;
  if (self.is_contiguous() && src.is_contiguous()) {
    MIRA_CHECK_ERROR(c10::mira::cl::ClCopy(
        CurrentQueue(), DeviceBuffer(self), src.storage().data(), get_storage_offset_in_bytes(self),
        get_storage_offset_in_bytes(src), static_cast<int64_t>(self.nbytes()),
        /*non_blocking=*/true));
    return;
  }
  if (const std::optional<RowRuns> runs = AsRowRuns(self, src)) {
    CopyRowRuns(self, get_storage_offset_in_bytes(self), src, *runs);
    return;
  }
  // Both operands stay views: the kernel reads and writes them through strides and offsets (an
  // empty output stride list means a contiguous output from the buffer's first element).
  mira::CopyOption option(
      GetStorageStride<int32_t>(src), static_cast<uint64_t>(src.storage_offset()),
      OpUtils::IsClContiguous(self) ? std::vector<int32_t>{} : GetStorageStride<int32_t>(self),
      static_cast<uint64_t>(self.storage_offset()));
  MiraExecutor executor(
      [&option](const mira::Queue& queue, const std::vector<MiraExecutorParam>& inputs,
                std::vector<MiraExecutorParam>& outputs) {
        queue.Submit<mira::Copy>(option, inputs[0].option(), inputs[0].buffer(),
                                 outputs[0].option(), outputs[0].buffer());
      },
      /*allow_input_view=*/true, /*allow_output_view=*/true);
  executor.AddInput(src).AddOutput(self).Submit();
}

void CopyDeviceToDevice(at::Tensor& self, const at::Tensor& src_in) {
  c10::mira::MiraGuard guard(src_in.device());
  TORCH_CHECK(self.device().index() == src_in.device().index(),
              "Not implement copy buffer between different device.");
  // Checked before the broadcast, as the framework does: an expanded source has zero strides,
  // whose overlap with self would no longer be told.
  at::assert_no_partial_overlap(self, src_in);
  // A smaller source broadcasts to self, as copy_ promises.
  const at::Tensor src = src_in.sizes().equals(self.sizes()) ? src_in : src_in.expand_as(self);
  // The same elements in the same layout: nothing to move, and OpenCL refuses such a copy.
  if (at::get_overlap_status(self, src) == at::MemOverlapStatus::Full &&
      self.scalar_type() == src.scalar_type()) {
    return;
  }
  if (self.scalar_type() != src.scalar_type()) {
    at::Tensor csrc = OpUtils::TryCopyContiguous(src);
    if (OpUtils::IsClContiguous(self)) {
      CastInto(csrc, self);
      return;
    }
    // Every element is overwritten by the cast, so the temporary needs no values of self.
    at::Tensor tmp = TensorFactories::empty_like(self);
    CastInto(csrc, tmp);
    OpUtils::FreshView(self, tmp);
    return;
  }
  CopySameDtype(self, src);
}

void CopyHostToDevice(at::Tensor& self, const at::Tensor& src, bool non_blocking) {
  c10::mira::MiraGuard guard(self.device());
  const bool same_dtype = src.scalar_type() == self.scalar_type();
  if (same_dtype && src.sizes().equals(self.sizes()) && self.is_contiguous()) {
    copy_between_host_and_device(self, src, CopyKind::kHostToDevice, non_blocking);
    return;
  }
  at::Tensor contiguous_dst = self.is_contiguous() ? self : TensorFactories::empty_like(self);
  // The dtype conversion runs on the host, into a tensor that dies with this call.
  at::Tensor expand_src = (same_dtype ? src : src.to(self.scalar_type())).expand_as(self);
  TORCH_INTERNAL_ASSERT(contiguous_dst.sizes().equals(expand_src.sizes()));
  TORCH_INTERNAL_ASSERT(contiguous_dst.scalar_type() == expand_src.scalar_type());
  copy_between_host_and_device(contiguous_dst, expand_src, CopyKind::kHostToDevice, non_blocking);
  if (contiguous_dst.is_same(self)) return;
  TORCH_INTERNAL_ASSERT(contiguous_dst.device() == self.device());
  CopySameDtype(self, contiguous_dst);
}

void CopyDeviceToHost(at::Tensor& self, const at::Tensor& src, bool non_blocking) {
  c10::mira::MiraGuard guard(src.device());
  if (src.scalar_type() == self.scalar_type() && src.sizes().equals(self.sizes()) &&
      self.is_contiguous()) {
    copy_between_host_and_device(self, src, CopyKind::kDeviceToHost, non_blocking);
    return;
  }
  at::Tensor contiguous_dst = self;
  if (!self.is_contiguous() || src.scalar_type() != self.scalar_type()) {
    contiguous_dst = at::empty(self.sizes(), self.options().dtype(src.scalar_type()));
  }
  at::Tensor expand_src = src.expand_as(self);
  TORCH_INTERNAL_ASSERT(contiguous_dst.sizes().equals(expand_src.sizes()));
  TORCH_INTERNAL_ASSERT(contiguous_dst.scalar_type() == expand_src.scalar_type());
  // A staged read must be complete before the staging tensor is copied on.
  const bool staged = !contiguous_dst.is_same(self);
  copy_between_host_and_device(contiguous_dst, expand_src, CopyKind::kDeviceToHost,
                               non_blocking && !staged);
  if (staged) self.copy_(contiguous_dst, non_blocking);
}

}  // namespace

at::Tensor& NYXNativeFunctions::copy_(at::Tensor& self, const at::Tensor& src, bool non_blocking) {
  // Before anything of the parent's is touched (see ClCheckNotInBadFork).
  c10::mira::cl::ClCheckNotInBadFork();
  // As the framework: the same view is left alone; any other self that overlaps itself is
  // refused first, whatever device the source is on.
  const bool same_view = self.is_alias_of(src) && self.storage_offset() == src.storage_offset() &&
                         self.strides().equals(src.strides()) &&
                         self.sizes().equals(src.sizes()) &&
                         self.scalar_type() == src.scalar_type();
  if (same_view) return self;
  at::assert_no_internal_overlap(self);
  if (self.numel() == 0) {
    // Nothing to write, but a source that does not broadcast to self is still refused.
    const std::vector<int64_t> shape = at::infer_size(self.sizes(), src.sizes());
    TORCH_CHECK(self.sizes().equals(shape), "output with shape ", self.sizes(),
                " doesn't match the broadcast shape ", at::IntArrayRef(shape));
    return self;
  }
  const bool self_on_device = torch::mira::utils::is_mira(self);
  const bool src_on_device = torch::mira::utils::is_mira(src);
  // Buffer transfers too would read or write past a storage shrunk under its view.
  if (self_on_device) CheckStorageExtent(self);
  if (src_on_device) CheckStorageExtent(src);
  if (self_on_device && src_on_device) {
    CopyDeviceToDevice(self, src);
  } else if (self_on_device) {
    CopyHostToDevice(self, src, non_blocking);
  } else if (src_on_device) {
    CopyDeviceToHost(self, src, non_blocking);
  }
  return self;
}

at::Tensor NYXNativeFunctions::_copy_from_and_resize(const at::Tensor& self,
                                                     const at::Tensor& dst) {
  TORCH_CHECK(self.sizes().equals(dst.sizes()),
              "_copy_from_and_resize now only support copy with same size!");
  const bool host_to_device = self.is_cpu() && torch::mira::utils::is_mira(dst);
  const bool device_to_host = torch::mira::utils::is_mira(self) && dst.is_cpu();
  TORCH_CHECK(host_to_device || device_to_host,
              "_copy_from_and_resize now only support copy from cpu tensor to mira tensor, but "
              "got src tensor device is ",
              self.device(), " and dst device is ", dst.device());
  dst.copy_(self, false);
  return dst;
}

}  // namespace native
}  // namespace at_mira
