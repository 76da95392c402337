/*
 * Declares a tensor type whose copies stay of that type: the overrides replace the base class's
 * copying, so a detached tensor is again a MiraTensorImpl on the same storage.
 */
#pragma once

#include <c10/core/Storage.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/intrusive_ptr.h>

namespace torch {
namespace mira {

// The tensor object of "nyx" tensors, with the keys {PrivateUse1, AutogradPrivateUse1}.
class MiraTensorImpl : public c10::TensorImpl {
 public:
  MiraTensorImpl(c10::Storage&& storage, const caffe2::TypeMeta& data_type);

  void shallow_copy_from(const c10::intrusive_ptr<c10::TensorImpl>& impl) override;
  c10::intrusive_ptr<c10::TensorImpl> shallow_copy_and_detach(
      const c10::VariableVersion& version_counter,
      bool allow_tensor_metadata_change) const override;
  c10::intrusive_ptr<c10::TensorImpl> shallow_copy_and_detach(
      c10::VariableVersion&& version_counter, bool allow_tensor_metadata_change) const override;

 private:
  // The forwarding reference lets one body serve both overloads: an lvalue counter is copied, an
  // rvalue moved.
  template <typename VariableVersion>
  c10::intrusive_ptr<c10::TensorImpl> detached_copy(VariableVersion&& version_counter,
                                                    bool allow_tensor_metadata_change) const;
};

}  // namespace mira
}  // namespace torch
