// div: true division (kDiv, computed in float by the kernel) and its rounding modes; "floor" is
// floor_divide, "trunc" is true division followed by trunc_.
#include "mira_op/div_kernel.h"

#include <ATen/ExpandUtils.h>
#include <ATen/ops/result_type_native.h>
#include <c10/util/Exception.h>

#include <string>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/dtype_check.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// A host zero-dimensional divisor is tested first.
const op_scheme::BinarySpec kDivSpec = {mira::BinaryOption::kDiv, 1.0f,
                                        op_scheme::HostScalarFirst::kOther,
                                        op_scheme::HostScalarLike::kOutOpmath};

enum class RoundingMode { kNone, kFloor, kTrunc };

RoundingMode ParseMode(std::optional<c10::string_view> mode, const char* function) {
  if (!mode.has_value()) return RoundingMode::kNone;
  if (*mode == "floor") return RoundingMode::kFloor;
  if (*mode == "trunc") return RoundingMode::kTrunc;
  c10::detail::torchCheckFail(
      function, __FILE__, __LINE__,
      c10::str("div expected rounding_mode to be one of None, 'trunc', or 'floor' but found '",
               std::string(*mode), "'"));
}

// Truncation has no Bool loop on the CPU (floor_divide refuses Bool itself).
c10::ScalarType TruncResultType(const at::Tensor& self, const at::Tensor& other) {
  const c10::ScalarType dtype = at::native::result_type(self, other);
  RefuseDtypeUnless(dtype != at::kBool, "div_trunc", dtype);
  return dtype;
}

// Runs the step for the rounding mode; an unknown mode fails before any device work.
template <typename R, typename None, typename Floor, typename Trunc>
R ByMode(std::optional<c10::string_view> mode, const char* function, None none, Floor floor,
         Trunc trunc) {
  switch (ParseMode(mode, function)) {
    case RoundingMode::kNone:
      return none();
    case RoundingMode::kFloor:
      return floor();
    case RoundingMode::kTrunc:
      break;
  }
  return trunc();
}

at::Tensor ToDtype(const at::Tensor& t, c10::ScalarType dtype) {
  return t.scalar_type() == dtype ? t : t.to(dtype);
}

c10::ScalarType get_divide_result_type(const at::Tensor& self, const at::Tensor& other) {
  c10::ScalarType p = at::native::result_type(self, other);
  return c10::isIntegralType(p, /*includeBool=*/true) ? at::kFloat : p;
}

// The dtype a truncating division into a result of `dtype` is computed in: the framework
// truncates a quotient by a single-element divisor of a half or bfloat16 result in float, before
// rounding it (2.1 / 0.1 gives 20), and rounds other quotients first.
c10::ScalarType TruncComputeType(const at::Tensor& other, c10::ScalarType dtype) {
  return other.numel() == 1 && c10::isReducedFloatingType(dtype) ? at::kFloat : dtype;
}

// self / other into target, truncated when `trunc`; integers divide exactly by truncation in
// their own dtype.
void DivideInto(const at::Tensor& self, const at::Tensor& other, at::Tensor& target, bool trunc) {
  op_scheme::BinaryNocheck(kDivSpec, self, other, target);
  if (trunc && !c10::isIntegralType(target.scalar_type(), /*includeBool=*/true)) {
    op::trunc_(target);
  }
}

// self / other into out: the quotient rounded to `dtype` (the division's result dtype), then cast
// into out's dtype; truncation computes in TruncComputeType before that rounding.
at::Tensor& DivideCasting(const at::Tensor& self, const at::Tensor& other, at::Tensor& out,
                          c10::ScalarType dtype, bool trunc) {
  const c10::ScalarType compute = trunc ? TruncComputeType(other, dtype) : dtype;
  return op_scheme::WriteCasting(out, dtype, [&](at::Tensor& result) {
    op_scheme::WriteCasting(result, compute, [&](at::Tensor& computed) {
      op_scheme::WriteThroughContiguous(
          computed, [&](at::Tensor& target) { DivideInto(self, other, target, trunc); });
    });
  });
}

}  // namespace

at::Tensor div_dtype_calibration(const at::Tensor& self, const at::Tensor& other,
                                 c10::ScalarType dtype, bool trunc) {
  at::Tensor out = op_scheme::EmptyBroadcast(self, other, dtype);
  return DivideCasting(self, other, out, dtype, trunc);
}

at::Tensor& div_out_with_dtype(const at::Tensor& self, const at::Tensor& other, at::Tensor& out,
                               bool trunc) {
  std::vector<int64_t> shape = at::infer_size(self.sizes(), other.sizes());
  OpUtils::check_and_resize_out({self, other}, out, out, shape);
  const c10::ScalarType dtype =
      trunc ? at::native::result_type(self, other) : get_divide_result_type(self, other);
  return DivideCasting(self, other, out, dtype, trunc);
}

at::Tensor div(const at::Tensor& self, const at::Tensor& other) {
  return op::div_dtype_calibration(self, other, get_divide_result_type(self, other),
                                   /*trunc=*/false);
}

at::Tensor div(const at::Tensor& self, const c10::Scalar& other) {
  return op::div(self, op_scheme::WrapScalar(other));
}

at::Tensor& div_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  // As the framework's iterator: an overlapping out before its dtype.
  OpUtils::check_memory_overlaps({self, other}, {out});
  op_scheme::CheckCanCast(get_divide_result_type(self, other), out.scalar_type(), "div_out");
  return op::div_out_with_dtype(self, other, out, /*trunc=*/false);
}

at::Tensor& div_(at::Tensor& self, const at::Tensor& other) {
  return op::div_out(self, other, self);
}

at::Tensor& div_(at::Tensor& self, const c10::Scalar& other) {
  return op::div_out(self, op_scheme::WrapScalar(other), self);
}

at::Tensor div(const at::Tensor& self, const at::Tensor& other,
               std::optional<c10::string_view> rounding_mode) {
  return ByMode<at::Tensor>(
      rounding_mode, "div", [&] { return op::div(self, other); },
      [&] { return op::floor_divide(self, other); },
      [&] {
        (void)op_scheme::BroadcastOutSizes(self, other, at::Tensor());
        return op::div_dtype_calibration(self, other, TruncResultType(self, other),
                                         /*trunc=*/true);
      });
}

at::Tensor& div_out(const at::Tensor& self, const at::Tensor& other,
                    std::optional<c10::string_view> rounding_mode, at::Tensor& out) {
  return ByMode<at::Tensor&>(
      rounding_mode, "div_out", [&]() -> at::Tensor& { return op::div_out(self, other, out); },
      [&]() -> at::Tensor& { return op::floor_divide_out(self, other, out); },
      [&]() -> at::Tensor& {
        OpUtils::check_memory_overlaps({self, other}, {out});
        (void)op_scheme::BroadcastOutSizes(self, other, out);
        op_scheme::CheckCanCast(TruncResultType(self, other), out.scalar_type(), "div_out");
        return op::div_out_with_dtype(self, other, out, /*trunc=*/true);
      });
}

at::Tensor& div_(at::Tensor& self, const at::Tensor& other,
                 std::optional<c10::string_view> rounding_mode) {
  return op::div_out(self, other, rounding_mode, self);
}

at::Tensor div(const at::Tensor& self, const c10::Scalar& other,
               std::optional<c10::string_view> rounding_mode) {
  return op::div(self, op_scheme::WrapScalar(other), rounding_mode);
}

at::Tensor& div_(at::Tensor& self, const c10::Scalar& other,
                 std::optional<c10::string_view> rounding_mode) {
  return op::div_out(self, op_scheme::WrapScalar(other), rounding_mode, self);
}

}  // namespace op
}  // namespace at_mira
