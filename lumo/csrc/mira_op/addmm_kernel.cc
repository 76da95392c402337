// addmm: beta * self + alpha * (mat1 * mat2) through the libmira "Gemm" kernel, self broadcast
// to the product's shape.
#include <ATen/Dispatch.h>
#include <ATen/ExpandUtils.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/TypeProperties.h>
#include <ATen/ops/result_type_native.h>
#include <c10/core/Scalar.h>

#include <cmath>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
#include "mira_op/dtype_check.h"
#include "mira_op/mm_kernel.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The added term alone, beta * self in the output's dtype, as the framework gives it when there
// is no product; with beta zero the input is not read at all (NaN or inf in it does not come
// through).
at::Tensor& added_only(const at::Tensor& self, const at::Scalar& beta, at::Tensor& out) {
  if (beta.toComplexDouble() == 0.0) return out.zero_();
  return out.copy_(at::mul(self, beta).expand_as(out));
}

// A floating value as `type` holds it, saturating; other values unchanged.
at::Scalar rounded_to(const at::Scalar& value, c10::ScalarType type) {
  const float narrow = scalar_helper::float_record(value);
  switch (type) {
    case at::kFloat:
      return at::Scalar(static_cast<double>(narrow));
    case at::kHalf:
      return at::Scalar(static_cast<double>(static_cast<float>(c10::Half(narrow))));
    case at::kBFloat16:
      return at::Scalar(static_cast<double>(static_cast<float>(c10::BFloat16(narrow))));
    default:
      return value;
  }
}

// The framework has no Bool product, even one that alpha zero leaves unread; only an empty result
// or one without products takes Bool.
void refuse_bool_product(const at::Tensor& out, const at::Tensor& mat1) {
  if (out.numel() == 0 || mat1.size(1) == 0) return;
  RefuseDtypeUnless(out.scalar_type() != at::kBool, "addmm_impl_cpu_", out.scalar_type());
}

// With beta zero a zero stands in for the input, keeping the kernel's form that scales the
// product by alpha. The kernel takes alpha and beta as floats: a double result whose alpha or beta
// float would change (0.1, 1e300) scales the plain product in double instead.
at::Tensor& addmm_out_nocheck(const at::Tensor& self, const at::Tensor& mat1,
                              const at::Tensor& mat2, const at::Scalar& given_beta,
                              const at::Scalar& given_alpha, at::Tensor& out) {
  // Without products the framework scales the input by beta in the output's own arithmetic (an
  // int64 input exactly), beta first rounded to a floating output's dtype (1e300 to a float inf):
  // neither is refused for its range.
  if (mat1.size(1) == 0) return added_only(self, rounded_to(given_beta, out.scalar_type()), out);
  // An integral product takes alpha and beta in its own type, as the framework converts them
  // (checked, fractions truncated: beta 0.5 is 0); alpha 0 then skips the product below.
  at::Scalar alpha = given_alpha;
  at::Scalar beta = given_beta;
  if (c10::isIntegralType(out.scalar_type(), /*includeBool=*/false)) {
    AT_DISPATCH_INTEGRAL_TYPES(out.scalar_type(), "addmm_nyx", [&] {
      alpha = at::Scalar(static_cast<int64_t>(given_alpha.to<scalar_t>()));
      beta = at::Scalar(static_cast<int64_t>(given_beta.to<scalar_t>()));
    });
  }
  const c10::ScalarType scale_type = out.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  refuse_bool_product(out, mat1);
  // The framework converts alpha and beta to the computation's type first: a float result
  // refuses 1e300.
  scalar_helper::check_fits(alpha, scale_type);
  scalar_helper::check_fits(beta, scale_type);
  // As the framework's float and double products: alpha zero leaves the matrices unread (0 * inf
  // is not added). Its half and bfloat16 products still add 0 * (mat1 * mat2), as the kernel does.
  if (alpha.toComplexDouble() == 0.0 && !c10::isReducedFloatingType(out.scalar_type())) {
    return added_only(self, beta, out);
  }
  // A float or double product scaled down (|alpha| < 1) takes alpha into mat2 first, as the
  // framework's own product scales each term: a sum past the range whose scaled value is within
  // it then stays finite.
  at::Tensor scaled_mat2;
  const c10::ScalarType type = out.scalar_type();
  if ((type == at::kFloat || type == at::kDouble) && std::abs(alpha.toDouble()) < 1.0) {
    scaled_mat2 = at::mul(mat2, alpha);
    alpha = at::Scalar(1.0);
  }
  const at::Tensor& right = scaled_mat2.defined() ? scaled_mat2 : mat2;
  const matmul::Operand a{mat1, OpUtils::is_transposed_2d(mat1)};
  const matmul::Operand b{right, OpUtils::is_transposed_2d(right)};
  const bool reads_self = beta.toComplexDouble() != 0.0;
  if (!scalar_helper::exact_through_float(alpha, scale_type) ||
      (reads_self && !scalar_helper::exact_through_float(beta, scale_type))) {
    at::Tensor product = native::TensorFactories::empty(out.sizes(), out.options());
    matmul::MatMulOutNocheck(a, b, {1, 0}, at::Tensor(), 1.0f, 1.0f, product);
    product.mul_(alpha);
    if (reads_self) product.add_(self, beta);
    return out.copy_(product);
  }
  const at::Tensor added =
      reads_self ? self : native::TensorFactories::scalar_tensor(0, out.options());
  return matmul::MatMulOutNocheck(a, b, {1, 0}, added, scalar_helper::float_record(alpha),
                                  reads_self ? scalar_helper::float_record(beta) : 0.0f, out);
}

// The framework refuses mixed dtypes before it looks at the shapes or the dtype itself.
void check_same_dtypes(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(self.scalar_type() == mat2.scalar_type(),
              "self and mat2 must have the same dtype, but got ", self.scalar_type(), " and ",
              mat2.scalar_type());
  TORCH_CHECK(mat1.scalar_type() == mat2.scalar_type(),
              "mat1 and mat2 must have the same dtype, but got ", mat1.scalar_type(), " and ",
              mat2.scalar_type());
}

void check_matrices(const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(mat1.dim() == 2, "mat1 must be a matrix, got ", mat1.dim(), "-D tensor");
  TORCH_CHECK(mat2.dim() == 2, "mat2 must be a matrix, got ", mat2.dim(), "-D tensor");
  TORCH_CHECK(mat1.size(1) == mat2.size(0), "mat1 and mat2 shapes cannot be multiplied (",
              mat1.size(0), "x", mat1.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
}

// self must expand to the product's shape (a 3-D self does not, even with a leading 1); the
// framework's own expand gives the message.
void check_self_expands(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2) {
  (void)self.expand({mat1.size(0), mat2.size(1)});
}

}  // namespace

at::Tensor addmm(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                 const at::Scalar& beta, const at::Scalar& alpha) {
  check_same_dtypes(self, mat1, mat2);
  check_matrices(mat1, mat2);
  check_self_expands(self, mat1, mat2);
  at::Tensor out =
      native::TensorFactories::empty({mat1.size(0), mat2.size(1)}, self.options());
  return addmm_out(self, mat1, mat2, beta, alpha, out);
}

// A non-contiguous out goes through the executor's own contiguous temporary.
at::Tensor& addmm_out(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                      const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  check_same_dtypes(self, mat1, mat2);
  check_matrices(mat1, mat2);
  OpUtils::check_out_dtype(out, self.scalar_type());
  // Without products the framework scales the input by beta in the output's dtype; an empty
  // result returns before that scaling, so its dtype is not checked.
  if (mat1.size(1) == 0 && mat1.size(0) != 0 && mat2.size(1) != 0 &&
      beta.toComplexDouble() != 0.0) {
    const c10::ScalarType scaled = at::native::result_type(self, beta);
    TORCH_CHECK(c10::canCast(scaled, out.scalar_type()), "result type ", scaled,
                " can't be cast to the desired output type ", out.scalar_type());
  }
  const bool adds_self = out.numel() != 0 && beta.toComplexDouble() != 0.0;
  if (!out.is_same(self)) {
    OpUtils::resize_out({self, mat1, mat2}, out, {mat1.size(0), mat2.size(1)});
    // The framework copies self into out first when it adds it, which refuses an out that
    // overlaps itself before the dtype.
    if (adds_self) at::assert_no_internal_overlap(out);
  }
  // After the resize, as the framework refuses it.
  check_self_expands(self, mat1, mat2);
  if (!adds_self || out.is_same(self)) return addmm_out_nocheck(self, mat1, mat2, beta, alpha, out);
  // The framework's copy of self, expanded to the product, into out refuses an out that shares
  // part of self's memory; one that its check cannot judge (a broadcast self) reads self as it
  // was, which a copy of self gives here.
  const at::Tensor expanded = self.expand({mat1.size(0), mat2.size(1)});
  at::assert_no_partial_overlap(out, expanded);
  const bool same_data = out.is_alias_of(self) && out.storage_offset() == self.storage_offset() &&
                         out.sizes() == self.sizes() && out.strides() == self.strides();
  if (!same_data && at::get_overlap_status(out, self) != at::MemOverlapStatus::No) {
    return addmm_out_nocheck(self.clone(), mat1, mat2, beta, alpha, out);
  }
  return addmm_out_nocheck(self, mat1, mat2, beta, alpha, out);
}

at::Tensor& addmm_(at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                   const at::Scalar& beta, const at::Scalar& alpha) {
  // In place, self is the output: it must have the product's shape (no broadcasting).
  check_same_dtypes(self, mat1, mat2);
  check_matrices(mat1, mat2);
  const std::vector<int64_t> shape{mat1.size(0), mat2.size(1)};
  TORCH_CHECK(self.sizes() == c10::IntArrayRef(shape), "Bad in-place call: input tensor size ",
              self.sizes(), " and output tensor size ", c10::IntArrayRef(shape), " should match");
  // Nothing added and no products: the framework zeroes self, even one overlapping itself.
  if (mat1.size(1) == 0 && beta.toComplexDouble() == 0.0) {
    self.zero_();
    return self;
  }
  // The dtype before the overlap, as the framework.
  refuse_bool_product(self, mat1);
  OpUtils::check_memory_overlaps({self, mat1, mat2}, {self});
  // self is both the added input and the output.
  return op_scheme::WriteThroughContiguous(
      self, [&](at::Tensor& target) { addmm_out(target, mat1, mat2, beta, alpha, target); });
}

}  // namespace op
}  // namespace at_mira
