/*
 * Makes tensors that share a storage while each holds its own metadata. Both
 * shallow_copy_and_detach overloads end in detached_copy, which builds a new object;
 * shallow_copy_from overwrites the existing one. Either way the element count and contiguity flags
 * are refreshed last, since they derive from the sizes and strides just copied.
 */
#include "core/mira_tensor_impl.h"

#include <utility>

namespace torch {
namespace mira {

MiraTensorImpl::MiraTensorImpl(c10::Storage&& storage, const caffe2::TypeMeta& data_type)
    : c10::TensorImpl(
          std::move(storage),
          c10::DispatchKeySet{c10::DispatchKey::PrivateUse1, c10::DispatchKey::AutogradPrivateUse1},
          data_type) {
  is_non_overlapping_and_dense_ = false;
}

void MiraTensorImpl::shallow_copy_from(const c10::intrusive_ptr<c10::TensorImpl>& impl) {
  // Passing this tensor's own version counter and change flag keeps both across the copy.
  copy_tensor_metadata(impl.get(), this, version_counter(), allow_tensor_metadata_change());
  refresh_numel();
  refresh_contiguous();
}

template <typename VariableVersion>
c10::intrusive_ptr<c10::TensorImpl> MiraTensorImpl::detached_copy(
    VariableVersion&& version_counter, bool allow_tensor_metadata_change) const {
  // Copies the storage handle, not the bytes: a write through either tensor shows in the other.
  auto impl = c10::make_intrusive<MiraTensorImpl>(c10::Storage(storage()), data_type_);
  copy_tensor_metadata(this, impl.get(), std::forward<VariableVersion>(version_counter),
                       allow_tensor_metadata_change);
  impl->refresh_numel();
  impl->refresh_contiguous();
  return impl;
}

c10::intrusive_ptr<c10::TensorImpl> MiraTensorImpl::shallow_copy_and_detach(
    const c10::VariableVersion& version_counter, bool allow_tensor_metadata_change) const {
  return detached_copy(version_counter, allow_tensor_metadata_change);
}

c10::intrusive_ptr<c10::TensorImpl> MiraTensorImpl::shallow_copy_and_detach(
    c10::VariableVersion&& version_counter, bool allow_tensor_metadata_change) const {
  return detached_copy(std::move(version_counter), allow_tensor_metadata_change);
}

}  // namespace mira
}  // namespace torch
