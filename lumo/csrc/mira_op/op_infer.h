#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/DimVector.h>
#include <c10/util/OptionalArrayRef.h>

#include <cstdint>
#include <vector>

namespace at_mira {

// Output sizes of the operators whose result is not simply the broadcast of their inputs. Only
// sizes and scalars are read: no tensor data, no device.
class OpInfer {
 public:
  // Indexing self with `indices`, an undefined entry standing for a full slice.
  static c10::DimVector SizeIndex(const at::Tensor& self, const at::TensorList& indices);
  // The framework's reduction shape; no dims means every dimension, an empty input included.
  static c10::DimVector size_reduction(const at::Tensor& src, at::OptionalIntArrayRef dims,
                                       bool keepdim);
  // src's sizes with its trailing perm.size() dimensions replaced by src.size(perm[k]).
  static std::vector<int64_t> size_permute(const at::Tensor& src, at::IntArrayRef perm);
};

}  // namespace at_mira
