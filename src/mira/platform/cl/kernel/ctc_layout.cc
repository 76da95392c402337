/*
 * Turns the operands of a CTC request into one validated set of extents and supplies the small
 * helpers for viewing, checking and pre-filling them. MakeCtcLayout settles the ranks first,
 * because the later steps index the shapes, then derives the working width and finally checks
 * types and buffers. A failed check throws, so a returned layout has passed them all.
 */
#include "mira/platform/cl/kernel/ctc_layout.h"

#include <stdexcept>
#include <vector>

#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

void CheckIntegral(const std::string& kernel, const char* role, const TensorOption& option) {
  if (!TypeTraitsHelper::IsIntegral(option.data_type_, false)) {
    throw std::runtime_error(MakeMessage(kernel, " ", role, " must have an integer type, got ",
                                         option.data_type_));
  }
}

}  // namespace

ClEventVector FillLogZero(const std::shared_ptr<QueueImpl>& queue, const TensorOption& option,
                          const Buffer& buffer, const ClEventVector& wait) {
  if (option.bytes() == 0) return wait;
  // The bit pattern of negative infinity in a 32-bit IEEE float: sign set, exponent all ones,
  // mantissa zero.
  const uint32_t negative_infinity = 0xff800000u;
  // Only the fill's event is returned; it stands in for `wait`, which the fill itself is given.
  return {queue->FillBuffer(buffer, &negative_infinity, sizeof(negative_infinity), 0,
                            option.bytes(), wait)};
}

ClTensor CtcVector(const TensorOption& option, const Buffer& buffer) {
  return MakeFlatView(option.size(), option.data_type_, buffer, 1);
}

void CheckCtcOperand(const std::string& kernel, const char* role, const TensorOption& option,
                     const Buffer& buffer, const std::vector<long>& dims, DataType type) {
  if (option.shape_.dims() != dims) {
    throw std::runtime_error(MakeMessage(kernel, " ", role, " of shape ", option.shape_.dims(),
                                         ", expected ", dims));
  }
  if (type != DataType::kUnknown && option.data_type_ != type) {
    throw std::runtime_error(MakeMessage(kernel, " ", role, " must have data type ", type,
                                         ", got ", option.data_type_));
  }
  CheckFlatMemory(kernel, {role, option, buffer});
}

CtcLayout MakeCtcLayout(const std::string& kernel, int32_t blank, const TensorOption& input,
                        const Buffer& input_buffer, const TensorOption& target,
                        const Buffer& target_buffer, const TensorOption& input_lengths,
                        const Buffer& input_lengths_buffer, const TensorOption& target_lengths,
                        const Buffer& target_lengths_buffer, const TensorOption& alpha,
                        const Buffer& alpha_buffer) {
  CtcLayout layout;
  const std::vector<long>& in = input.shape_.dims();
  const std::vector<long>& tg = target.shape_.dims();
  if (in.size() != 2 && in.size() != 3) {
    throw std::runtime_error(
        MakeMessage(kernel, " log_probs must be [T, N, C] or [T, C], got ", in));
  }
  if (!TypeTraitsHelper::IsFloattingPoint(input.data_type_)) {
    throw std::runtime_error(MakeMessage(kernel, " log_probs must have a floating type, got ",
                                         input.data_type_));
  }
  layout.t = in[0];
  layout.n = in.size() == 3 ? in[1] : 1;
  layout.k = in.back();
  // A 2-D input is one sequence and takes only [S] targets. A 3-D input takes either [S], which
  // sets target_1d, or [N, S] with a matching N. Past this branch the targets have rank 1 or 2, so
  // back() below is valid.
  if (in.size() == 2 || tg.size() == 1) {
    if (tg.size() != 1) {
      throw std::runtime_error(
          MakeMessage(kernel, " targets of one sequence must be [S], got ", tg));
    }
    layout.target_1d = in.size() == 3;
  } else if (tg.size() != 2 || tg[0] != layout.n) {
    throw std::runtime_error(
        MakeMessage(kernel, " targets must be [", layout.n, ", S] or [S], got ", tg));
  }
  // For concatenated targets this is the label count of the whole batch, so the width derived from
  // it covers the longest single sequence too.
  const int64_t s = tg.back();
  layout.input = Shape({layout.t, layout.n, layout.k});
  // One sequence with [S] targets is viewed as a batch of one, [1, S]; the other cases keep their
  // own shape.
  layout.target = layout.target_1d || in.size() == 3 ? Shape(tg) : Shape({1, s});
  // With zero classes every blank is refused, since no index lies below 0 classes.
  if (blank < 0 || blank >= layout.k) {
    throw std::out_of_range(MakeMessage(kernel, " blank ", blank,
                                        " out of range, the number of classes is ", layout.k));
  }
  // Zero time steps pass only together with an empty batch.
  if (layout.t == 0 && layout.n > 0) {
    throw std::runtime_error(MakeMessage(kernel, " log_probs need at least one time step"));
  }
  // Working rows and their local copies are indexed in 32 bits.
  layout.width = 2 * s + 1;
  // At 4 bytes per float, 2^29 entries are 2^31 bytes. Three labels give a width of 7, and 100
  // steps of them 700 entries. Taking at least one step keeps the width itself bounded when T is
  // 0.
  if (layout.width * std::max<int64_t>(layout.t, 1) >= (int64_t{1} << 29)) {
    throw std::runtime_error(MakeMessage(kernel, " targets of ", s, " labels over ", layout.t,
                                         " steps are beyond the 32-bit offsets of the device"));
  }
  // The integer check comes first, so the length operands can pass kUnknown below and accept
  // integer types of different widths.
  CheckIntegral(kernel, "targets", target);
  CheckIntegral(kernel, "input_lengths", input_lengths);
  CheckIntegral(kernel, "target_lengths", target_lengths);
  CheckFlatMemory(kernel, {"log_probs", input, input_buffer});
  CheckFlatMemory(kernel, {"targets", target, target_buffer});
  CheckCtcOperand(kernel, "input_lengths", input_lengths, input_lengths_buffer, {layout.n},
                  DataType::kUnknown);
  CheckCtcOperand(kernel, "target_lengths", target_lengths, target_lengths_buffer, {layout.n},
                  DataType::kUnknown);
  const std::vector<long>& a = alpha.shape_.dims();
  if (a.size() != 3 || a[0] != layout.n || a[1] != layout.t || a[2] < 1) {
    throw std::runtime_error(MakeMessage(kernel, " log_alpha must be [", layout.n, ", ", layout.t,
                                         ", W] with W at least 1, got ", a));
  }
  // Kept apart from `width`: the table's row length comes from the caller's tensor, not from the
  // label count.
  layout.alpha_width = a[2];
  // The shape is compared with itself here, as it was checked above; the call adds the float type
  // and the memory check.
  CheckCtcOperand(kernel, "log_alpha", alpha, alpha_buffer, a, DataType::kFloat);
  return layout;
}

}  // namespace cl
}  // namespace mira
