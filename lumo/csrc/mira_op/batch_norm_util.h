#pragma once

#include <ATen/core/Tensor.h>

#include <initializer_list>
#include <optional>

// The stand-ins of the batch normalisation operators for absent per-channel tensors.
namespace at_mira {
namespace batch_norm {

// The type the device computes batch normalisation of `input` in: double for double, else float.
c10::ScalarType ComputeType(const at::Tensor& input);

// The given tensor in ComputeType(input), else one of that type of [input.size(1)] on input's
// device filled with `fill` (ones for weight and running variance, zeros for bias and running
// mean).
enum class Fill { kZeros, kOnes };
at::Tensor ValueOr(const std::optional<at::Tensor>& given, const at::Tensor& input, Fill fill);

// The framework's dtype rule for a normalisation's parameters (weight, bias, statistics; absent
// ones skipped), shared by the norm operators: all of the input's dtype, or, when the first
// differs, all float with a float or reduced-precision input.
void CheckParameterTypes(const at::Tensor& input, std::initializer_list<at::Tensor> params);

}  // namespace batch_norm
}  // namespace at_mira
