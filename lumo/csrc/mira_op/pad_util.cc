/*
 * Narrows padding amounts, checks the sizes of replicate padding and runs one device Pad for the
 * padding operators. The steps share no state: an operator passes the amounts from ToInt32 and its
 * computed output sizes into Pad. Pad takes those sizes as given and does not derive them from the
 * amounts, so the two must agree.
 */
#include "mira_op/pad_util.h"

#include <algorithm>
#include <limits>

#include "aten/mira_executor.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/nn.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace pad_util {

std::vector<int32_t> ToInt32(at::IntArrayRef padding) {
  std::vector<int32_t> narrowed;
  narrowed.reserve(padding.size());
  for (int64_t amount : padding) {
    // A wrapped amount would pad by another number with the same output size.
    TORCH_CHECK(amount >= std::numeric_limits<int32_t>::min() &&
                    amount <= std::numeric_limits<int32_t>::max(),
                "padding ", padding, " does not fit the device's 32-bit padding amounts");
    narrowed.push_back(static_cast<int32_t>(amount));
  }
  return narrowed;
}

void CheckReplicateSizes(at::IntArrayRef input, const std::vector<int64_t>& sizes, size_t pairs) {
  // Only a batch dimension may be empty.
  const size_t first = input.size() == pairs + 2 ? 1 : 0;
  // With pairs = 2, [0, 3, 8, 8] passes because its leading 0 is skipped, while the unbatched [0,
  // 8, 8] is refused.
  TORCH_CHECK(std::all_of(input.begin() + first, input.end(), [](int64_t s) { return s != 0; }),
              "Expected ", pairs + 1, "D or ", pairs + 2,
              "D (batch mode) tensor with possibly 0 batch size and other non-zero dimensions for "
              "input, but got: ",
              input);
  // The subtraction is unsigned, so `sizes` needs at least `pairs` entries.
  const at::IntArrayRef padded = at::IntArrayRef(sizes).slice(sizes.size() - pairs);
  const bool positive = pairs == 1 ? padded[0] >= 1
                                   : std::any_of(padded.begin(), padded.end(),
                                                 [](int64_t s) { return s >= 1; });
  TORCH_CHECK(positive, "input ", input.slice(input.size() - pairs), " is too small. ",
              "Calculated output ", padded);
  // For two pairs, padded sizes {0, 5} pass both checks and {0, 0} fails the one above; {-1, 5}
  // gets past that one and is stopped only here.
  for (int64_t s : padded) {
    TORCH_CHECK(s >= 0, "Trying to create tensor with negative dimension ", s, ": ",
                at::IntArrayRef(sizes));
  }
}

at::Tensor Pad(const at::Tensor& self, const std::vector<int32_t>& padding32,
               mira::PadOption::Mode mode, std::optional<float> value,
               const std::vector<int64_t>& sizes, at::Tensor* out) {
  at::Tensor result;
  if (out == nullptr) {
    result = native::TensorFactories::empty(sizes, self.options());
  } else {
    // The call below takes out as its own dtype reference, so a dtype differing from self's is
    // refused only here, before any resize.
    OpUtils::check_out_dtype(*out, self.scalar_type());
    OpUtils::check_and_resize_out({self}, *out, *out, sizes);
    result = *out;
  }
  MiraExecutor::SubmitFunc body = [&](const mira::Queue& queue,
                                      const std::vector<MiraExecutorParam>& inputs,
                                      std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Pad>(mira::PadOption(padding32, mode, value), inputs[0].option(),
                            inputs[0].buffer(), outputs[0].option(), outputs[0].buffer());
  };
  // Pad reads self across elements, so an out sharing its bytes would overwrite input still to be
  // read; a new result needs no such copy.
  op_scheme::Execute(body, {out == nullptr ? self : OpUtils::ApartFrom(self, {*out})}, result);
  return result;
}

}  // namespace pad_util
}  // namespace at_mira
