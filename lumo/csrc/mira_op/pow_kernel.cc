// pow: one libmira Binary (kPow, base first) per call. A scalar exponent of exactly 0 or 1 never
// reaches the kernel: the output is filled with 1 or receives a copy of the base; exponents of
// 0.5, -0.5, -1, 2, 3 and -2 of float and double bases are square roots, reciprocals and
// products, as on the host.
#include <ATen/ExpandUtils.h>
#include <ATen/ops/result_type_native.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <cmath>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// A host zero-dimensional base or exponent is a number, as on other devices.
const op_scheme::BinarySpec kPowSpec = {mira::BinaryOption::kPow, 1.0f,
                                        op_scheme::HostScalarFirst::kSelf,
                                        op_scheme::HostScalarLike::kOut};

// `out` has the computed dtype: Bool has no power on the host (a Bool tensor to the power 0 or 1
// never gets here).
at::Tensor& pow_out_nocheck(const at::Tensor& self, const at::Tensor& exponent, at::Tensor& out) {
  TORCH_CHECK_NOT_IMPLEMENTED(out.scalar_type() != at::kBool, "\"pow\" not implemented for 'Bool'");
  return op_scheme::BinaryNocheck(kPowSpec, self, exponent, out);
}

// Checked on the base's dtype before any out is resized, as the framework does.
void check_integer_power(const at::Tensor& self, const c10::Scalar& exponent) {
  TORCH_CHECK(!(c10::isIntegralType(self.scalar_type(), /*includeBool=*/true) &&
                exponent.isIntegral(/*includeBool=*/true) && exponent.toLong() < 0),
              "Integers to negative integer powers are not allowed.");
}

at::Tensor& pow_out_nocheck(const at::Tensor& self, const c10::Scalar& exponent, at::Tensor& out) {
  // Compared after narrowing, so an exponent that rounds to 0.0f or 1.0f takes these paths; a
  // double beyond the float range narrows to an infinity, as the host's float power reads it.
  const float e = static_cast<float>(exponent.toDouble());
  if (e == 0.0f) return op::fill_(out, c10::Scalar(int64_t{1}));
  if (e == 1.0f) return out.copy_(self);
  // Powers of float and double that the host computes otherwise, and so must we to give its
  // results: square roots (pow(-0, 0.5) is +0 but sqrt(-0) is -0; pow(-inf, 0.5) is +inf,
  // sqrt(-inf) NaN), reciprocals and products. They are also far cheaper than a general power.
  // Half takes the general power on the host too.
  const c10::ScalarType type = out.scalar_type();
  if ((type == at::kFloat || type == at::kDouble) && self.scalar_type() == type &&
      !exponent.isComplex()) {
    const double d = exponent.toDouble();
    if (d == 0.5) return op::sqrt_out(self, out);
    if (d == -0.5) return op::rsqrt_out(self, out);
    if (d == -1.0) return op::reciprocal_out(self, out);
    if (d == 2.0) return op::mul_out(self, self, out);
    if (d == 3.0 || d == -2.0) {
      // The square first, then a product or reciprocal that reads self (which out may be) once.
      at::Tensor square = op::mul(self, self);
      return d == 3.0 ? op::mul_out(square, self, out) : op::reciprocal_out(square, out);
    }
  }
  // An odd integer exponent that float rounds to an even one (2^24 < |d| < 2^53): the host's
  // element-wise power reads it as a double and keeps the base's sign (-0.5 ** 2147483647 is -0).
  // Base * base ** even (or its reciprocal) does: the float magnitudes past 2^24 are 0, 1 or inf.
  if (type == at::kFloat && !exponent.isComplex()) {
    const double d = exponent.toDouble();
    const double magnitude = std::abs(d);
    if (magnitude > 0x1p24 && magnitude < 0x1p53 && std::fmod(d, 2.0) != 0.0 &&
        std::trunc(d) == d) {
      const at::Tensor even = op::pow(self, c10::Scalar(static_cast<double>(
                                                static_cast<float>(magnitude))));
      if (d > 0) return op::mul_out(self, even, out);
      return op::reciprocal_out(op::mul(self, even), out);
    }
  }
  // The host takes a float or double power's exponent as a double, unchecked; other dtypes
  // convert it to their own type and refuse one that does not fit (half ** 70000).
  if (type == at::kFloat || type == at::kDouble) {
    return pow_out_nocheck(self, op_scheme::WrapScalar(exponent), out);
  }
  scalar_helper::check_fits(exponent, type);
  at::Tensor scalar = native::TensorFactories::scalar_tensor_like(exponent, out);
  return pow_out_nocheck(self, scalar, out);
}

// The base converts as a number operand does: a double beyond half's range is an infinite base.
at::Tensor& pow_out_nocheck(const c10::Scalar& self, const at::Tensor& exponent, at::Tensor& out) {
  return pow_out_nocheck(op_scheme::WrapScalar(self), exponent, out);
}

}  // namespace

at::Tensor pow(const at::Tensor& self, const at::Tensor& exponent) {
  at::Tensor out =
      op_scheme::EmptyBroadcast(self, exponent, at::native::result_type(self, exponent));
  return pow_out_nocheck(self, exponent, out);
}

at::Tensor pow(const at::Tensor& self, const c10::Scalar& exponent) {
  check_integer_power(self, exponent);
  at::Tensor out = native::TensorFactories::empty_like(
      self, self.options().dtype(at::native::result_type(self, exponent)));
  return pow_out_nocheck(self, exponent, out);
}

at::Tensor pow(const c10::Scalar& self, const at::Tensor& exponent) {
  at::Tensor out = native::TensorFactories::empty_like(
      exponent, exponent.options().dtype(at::native::result_type(exponent, self)));
  return pow_out_nocheck(self, exponent, out);
}

// The power in the promoted dtype, cast into any output dtype that can hold it.
at::Tensor& pow_out(const at::Tensor& self, const at::Tensor& exponent, at::Tensor& out) {
  const c10::ScalarType dtype = at::native::result_type(self, exponent);
  OpUtils::check_and_resize_cast_out({self, exponent}, out, dtype,
                                     at::infer_size(self.sizes(), exponent.sizes()));
  return op_scheme::WriteCasting(
      out, dtype, [&](at::Tensor& target) { pow_out_nocheck(self, exponent, target); });
}

at::Tensor& pow_out(const at::Tensor& self, const c10::Scalar& exponent, at::Tensor& out) {
  check_integer_power(self, exponent);
  const c10::ScalarType dtype = at::native::result_type(self, exponent);
  OpUtils::check_and_resize_cast_out({self}, out, dtype, self.sizes());
  return op_scheme::WriteCasting(
      out, dtype, [&](at::Tensor& target) { pow_out_nocheck(self, exponent, target); });
}

at::Tensor& pow_out(const c10::Scalar& self, const at::Tensor& exponent, at::Tensor& out) {
  // A base of exactly 1 fills out with 1 in out's own dtype, as the framework short-circuits it
  // before any promotion (an integer exponent into a bool out included).
  if (self.equal(1.0)) {
    OpUtils::check_and_resize_out({exponent}, out, out, exponent.sizes());
    return out.fill_(1);
  }
  const c10::ScalarType dtype = at::native::result_type(exponent, self);
  OpUtils::check_and_resize_cast_out({exponent}, out, dtype, exponent.sizes());
  return op_scheme::WriteCasting(
      out, dtype, [&](at::Tensor& target) { pow_out_nocheck(self, exponent, target); });
}

at::Tensor& pow_(at::Tensor& self, const at::Tensor& exponent) {
  return op::pow_out(self, exponent, self);
}

at::Tensor& pow_(at::Tensor& self, const c10::Scalar& exponent) {
  return op::pow_out(self, exponent, self);
}

}  // namespace op
}  // namespace at_mira
