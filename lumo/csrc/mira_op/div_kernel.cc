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
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// A host zero-dimensional divisor is tested first.
const op_scheme::BinarySpec kDivSpec = {mira::BinaryOption::kDiv, 1.0f,
                                        op_scheme::HostScalarFirst::kOther,
                                        op_scheme::HostScalarLike::kOut};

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

c10::ScalarType get_divide_calculate_type(const at::Tensor& self, const at::Tensor& other) {
  c10::ScalarType p = at::native::result_type(self, other);
  return c10::isIntegralType(p, /*includeBool=*/true) ? at::kFloat : p;
}

}  // namespace

at::Tensor div_dtype_calibration(const at::Tensor& self, const at::Tensor& other,
                                 c10::ScalarType dtype) {
  at::Tensor out = op_scheme::EmptyBroadcast(self, other, dtype);
  op_scheme::BinaryNocheck(kDivSpec, self, other, out);
  return out;
}

at::Tensor& div_out_with_dtype(const at::Tensor& self, const at::Tensor& other, at::Tensor& out,
                               bool trunc) {
  std::vector<int64_t> shape = at::infer_size(self.sizes(), other.sizes());
  OpUtils::check_and_resize_out({self, other}, out, out, shape);
  op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { op_scheme::BinaryNocheck(kDivSpec, self, other, target); });
  if (trunc) op::trunc_(out);
  return out;
}

at::Tensor div(const at::Tensor& self, const at::Tensor& other) {
  return op::div_dtype_calibration(self, other, get_divide_result_type(self, other));
}

at::Tensor div(const at::Tensor& self, const c10::Scalar& other) {
  return op_scheme::ScalarFunctional(kDivSpec, self, other);
}

at::Tensor& div_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  op_scheme::CheckCanCast(at::native::result_type(self, other), out.scalar_type(), "div_out");
  return op::div_out_with_dtype(self, other, out, /*trunc=*/false);
}

at::Tensor& div_(at::Tensor& self, const at::Tensor& other) {
  return op::div_out(self, other, self);
}

at::Tensor& div_(at::Tensor& self, const c10::Scalar& other) {
  return op_scheme::ScalarInplace(kDivSpec, self, other);
}

at::Tensor div(const at::Tensor& self, const at::Tensor& other,
               std::optional<c10::string_view> rounding_mode) {
  return ByMode<at::Tensor>(
      rounding_mode, "div", [&] { return op::div(self, other); },
      [&] { return op::floor_divide(self, other); },
      [&] {
        at::Tensor r =
            op::div_dtype_calibration(self, other, get_divide_calculate_type(self, other));
        return ToDtype(op::trunc_(r), at::native::result_type(self, other));
      });
}

at::Tensor& div_out(const at::Tensor& self, const at::Tensor& other,
                    std::optional<c10::string_view> rounding_mode, at::Tensor& out) {
  return ByMode<at::Tensor&>(
      rounding_mode, "div_out", [&]() -> at::Tensor& { return op::div_out(self, other, out); },
      [&]() -> at::Tensor& { return op::floor_divide_out(self, other, out); },
      [&]() -> at::Tensor& {
        op_scheme::CheckCanCast(at::native::result_type(self, other), out.scalar_type(), "div_out");
        return op::div_out_with_dtype(self, other, out, /*trunc=*/true);
      });
}

at::Tensor& div_(at::Tensor& self, const at::Tensor& other,
                 std::optional<c10::string_view> rounding_mode) {
  return op::div_out(self, other, rounding_mode, self);
}

at::Tensor div(const at::Tensor& self, const c10::Scalar& other,
               std::optional<c10::string_view> rounding_mode) {
  return ByMode<at::Tensor>(
      rounding_mode, "div", [&] { return op::div(self, other); },
      [&] { return op::floor_divide(self, other); },
      [&] {
        return ToDtype(op::trunc(op::div(self, other)), at::native::result_type(self, other));
      });
}

at::Tensor& div_(at::Tensor& self, const c10::Scalar& other,
                 std::optional<c10::string_view> rounding_mode) {
  // The mode is known to be valid before self is divided.
  return ByMode<at::Tensor&>(
      rounding_mode, "div_", [&]() -> at::Tensor& { return op::div_(self, other); },
      [&]() -> at::Tensor& { return op::floor_divide_(self, other); },
      [&]() -> at::Tensor& { return op::trunc_(op::div_(self, other)); });
}

}  // namespace op
}  // namespace at_mira
