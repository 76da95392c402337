// The element-wise unary mathematical operators: one mira::Unary function each, in functional,
// in-place and out forms.
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/utils.h"

namespace at_mira {
namespace op {
namespace {

using UnaryType = mira::UnaryOption::Type;

template <UnaryType kType>
at::Tensor& unary_out_nocheck(const at::Tensor& self, at::Tensor& result,
                              std::optional<float> alpha) {
  MiraExecutor::SubmitFunc body = [&alpha](const mira::Queue& queue,
                                           const std::vector<MiraExecutorParam>& inputs,
                                           std::vector<MiraExecutorParam>& outputs) {
    mira::UnaryOption option(kType, 0.0f);
    if (alpha.has_value()) option.alpha_ = *alpha;
    queue.Submit<mira::Unary>(option, inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                              outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, result);
}

// Bool has no sign or fraction: the functions that keep self's dtype refuse it, as the framework
// does (the floating functions compute Bool as floats).
void check_not_bool(const at::Tensor& self, UnaryType type, const char* name) {
  if (self.scalar_type() != at::kBool) return;
  TORCH_CHECK(type != mira::UnaryOption::kNegative,
              "Negation, the `-` operator, on a bool tensor is not supported. If you are trying to "
              "invert a mask, use the `~` or `logical_not()` operator instead.");
  TORCH_CHECK_NOT_IMPLEMENTED(false, "\"", name, "\" not implemented for 'Bool'");
}

// The framework's rule: a floating function's result goes into any dtype it can be cast to; the
// others (abs, neg, rounding) want out of exactly self's dtype.
template <UnaryType kType>
at::Tensor& unary_out(const at::Tensor& self, at::Tensor& result, bool floating, const char* name) {
  const c10::ScalarType dtype = ElementwiseResultType(self, floating);
  if (!floating) {
    // As the framework: negation refuses Bool first; the others find an overlapping output first,
    // then a wrong out dtype (in the framework's words), then Bool.
    if (kType == mira::UnaryOption::kNegative) check_not_bool(self, kType, name);
    OpUtils::check_memory_overlaps({self}, {result});
    if (kType != mira::UnaryOption::kNegative) {
      OpUtils::check_out_device(result);
      TORCH_CHECK(result.scalar_type() == dtype, "Found dtype ", result.scalar_type(),
                  " but expected ", dtype);
    }
    check_not_bool(self, kType, name);
    OpUtils::check_and_resize_out({self}, result, dtype, self.sizes());
    return unary_out_nocheck<kType>(self, result, std::nullopt);
  }
  OpUtils::check_and_resize_cast_out({self}, result, dtype, self.sizes());
  return op_scheme::WriteCasting(result, dtype, [&](at::Tensor& target) {
    unary_out_nocheck<kType>(self, target, std::nullopt);
  });
}

}  // namespace

#define MIRA_UNARY_OP(NAME, TYPE, FLOATING)                                        \
  at::Tensor NAME(const at::Tensor& self) {                                        \
    if (!FLOATING) check_not_bool(self, mira::UnaryOption::TYPE, #NAME);           \
    at::Tensor result = EmptyElementwiseResult(self, FLOATING);                    \
    return unary_out_nocheck<mira::UnaryOption::TYPE>(self, result, std::nullopt); \
  }                                                                                \
  at::Tensor& NAME##_out(const at::Tensor& self, at::Tensor& result) {             \
    return unary_out<mira::UnaryOption::TYPE>(self, result, FLOATING, #NAME);      \
  }                                                                                \
  at::Tensor& NAME##_(at::Tensor& self) { return NAME##_out(self, self); }

MIRA_UNARY_OP(abs, kAbs, false)
MIRA_UNARY_OP(acos, kACos, true)
MIRA_UNARY_OP(acosh, kACosH, true)
MIRA_UNARY_OP(asin, kASin, true)
MIRA_UNARY_OP(asinh, kASinH, true)
MIRA_UNARY_OP(atan, kATan, true)
MIRA_UNARY_OP(atanh, kATanH, true)
MIRA_UNARY_OP(ceil, kCeil, false)
MIRA_UNARY_OP(cos, kCos, true)
MIRA_UNARY_OP(cosh, kCosH, true)
MIRA_UNARY_OP(erf, kErf, true)
MIRA_UNARY_OP(exp, kExp, true)
MIRA_UNARY_OP(floor, kFloor, false)
MIRA_UNARY_OP(log, kLog, true)
MIRA_UNARY_OP(log10, kLog10, true)
MIRA_UNARY_OP(log2, kLog2, true)
MIRA_UNARY_OP(neg, kNegative, false)
MIRA_UNARY_OP(reciprocal, kReciprocal, true)
MIRA_UNARY_OP(rsqrt, kRSqrt, true)
MIRA_UNARY_OP(sin, kSin, true)
MIRA_UNARY_OP(sinh, kSinH, true)
MIRA_UNARY_OP(sqrt, kSqrt, true)
MIRA_UNARY_OP(tan, kTan, true)
MIRA_UNARY_OP(tanh, kTanH, true)
MIRA_UNARY_OP(trunc, kTrunc, false)

#undef MIRA_UNARY_OP

}  // namespace op
}  // namespace at_mira
