#pragma once

// Host checks shared by the pooling, resampling and im2col kernels. Their device code addresses
// operands from extents and windows alone, so whatever does not fit is refused here.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/event_impl.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class QueueImpl;

// Window positions along an axis of `extent` padded by `before` and `after`, for a window of
// `size` taps `dilation` apart moved by `stride`; -1 when the window exceeds the padded extent.
int64_t WindowPositions(int64_t extent, int64_t before, int64_t after, int64_t size,
                        int64_t dilation, int64_t stride);

// The entries of an option array as a list that messages print.
template <typename Array>
std::vector<int64_t> AsList(const Array& array) {
  return std::vector<int64_t>(array.begin(), array.end());
}

// Refuses a window size, stride or dilation below 1.
class BuildOption;

// MINIMUM_VALUE, where a max-pooling window starts: -inf for the floating types (so that a window
// of -inf gives -inf), the lowest value for integers; bfloat16 and fp8 give it as bits
// (MINIMUM_IS_BITS).
void AddPoolMinimum(BuildOption& options, DataType type);

void CheckPositive(const std::string& kernel, const std::string& what, int64_t value);

// Refuses a negative padding entry.
void CheckNonNegative(const std::string& kernel, const std::string& what, int64_t value);

// Refuses a 2-D window (height, width) of zero extent, stride or dilation.
template <typename Option>
void CheckWindowSteps2D(const std::string& kernel, const Option& option) {
  for (int i = 0; i < 2; ++i) {
    CheckPositive(kernel, "kernel size", option.ksize_[i]);
    CheckPositive(kernel, "stride", option.stride_[i]);
    CheckPositive(kernel, "dilation", option.dilation_[i]);
  }
}

// Refuses a 2-D window (height, width) of zero extent, stride or dilation, or with negative
// padding (top, bottom, left, right).
template <typename Option>
void CheckWindow2D(const std::string& kernel, const Option& option) {
  CheckWindowSteps2D(kernel, option);
  for (int32_t pad : option.padding_) CheckNonNegative(kernel, "padding", pad);
}

// Refuses a window of any rank with a zero extent or stride, or a negative padding entry.
template <typename Option>
void CheckWindowSizes(const std::string& kernel, const Option& option) {
  for (size_t i = 0; i < option.ksize_.size(); ++i) {
    CheckPositive(kernel, "kernel size", option.ksize_[i]);
    CheckPositive(kernel, "stride", option.stride_[i]);
  }
  for (int32_t pad : option.padding_) CheckNonNegative(kernel, "padding", pad);
}

// Refuses an average-pooling window of any rank: a negative padding with "pad must be
// non-negative!", then a zero extent or stride.
template <typename Option>
void CheckAvgWindow(const std::string& kernel, const Option& option) {
  for (int32_t pad : option.padding_) {
    if (pad < 0) throw std::runtime_error("pad must be non-negative!");
  }
  CheckWindowSizes(kernel, option);
}

// Refuses a pooling pair (read `a`, written `b`) over the `spatial` innermost dimensions that the
// device cannot address: missing or oversized buffers, too few dimensions or different counts of
// the folded leading dimensions.
void CheckPoolingPair(const std::string& kernel, size_t spatial, const std::string& a_label,
                      const TensorOption& a_option, const Buffer& a, const std::string& b_label,
                      const TensorOption& b_option, const Buffer& b);

// Refuses adaptive windows between the `spatial` innermost extents of `a` and `b` (either way
// round) whose bounds leave 32-bit signed integers.
void CheckAdaptiveWindows(const std::string& kernel, size_t spatial, const TensorOption& a,
                          const TensorOption& b);

// Throws "shape must be divisible!" unless the windows tile each of the three innermost axes of
// `input`, padded on both sides, exactly (width, then height, then depth; 32-bit arithmetic).
void CheckExactTiling3D(const TensorOption& input, const std::array<int32_t, 3>& ksize,
                        const std::array<int32_t, 3>& stride, const std::array<int32_t, 6>& padding,
                        const std::array<int32_t, 3>& dilation);

// Refuses an indices operand that is missing, oversized, not of integer type or not of the
// `expected` extents (those of the values it indexes).
void CheckPoolingIndices(const std::string& kernel, const std::string& label,
                         const TensorOption& option, const Buffer& buffer,
                         const std::vector<long>& expected);

// Window positions of a 2-D window option along axis 0 (height) or 1 (width) of `extent`.
template <typename Option>
int64_t WindowPositions2D(const Option& option, int64_t extent, int axis) {
  return WindowPositions(extent, option.padding_[2 * axis], option.padding_[2 * axis + 1],
                         option.ksize_[axis], option.dilation_[axis], option.stride_[axis]);
}

// Enqueues a zero fill of the bytes of a gradient that is accumulated or partly written (its
// buffer may hold more, left as it is), after `wait`, and returns the wait list of the fill; a
// tensor of no elements is left alone (OpenCL refuses a fill of no bytes).
ClEventVector ZeroFillGradient(const std::shared_ptr<QueueImpl>& queue, const TensorOption& option,
                               const Buffer& buffer, const ClEventVector& wait);

// Refuses an operand of another rank or other extents than `expected`.
void CheckExtents(const std::string& label, const TensorOption& option,
                  const std::vector<long>& expected);

// Refuses an operand of fewer than `rank` dimensions.
void CheckMinRank(const std::string& label, const TensorOption& option, size_t rank);

// The product of the extents before the `spatial` innermost ones.
int64_t LeadingPlanes(const TensorOption& option, size_t spatial);

// Refuses operands of different element types.
void CheckSameType(const std::string& kernel, const TensorOption& a, const TensorOption& b);

class KernelUnit;
class QueueImpl;

// Gives the unit one work item per element of a folded (planes, height, width) shape, width as
// dimension 0, rounded up (see KernelUnit::SetGuardedGlobal): the kernel returns past the width,
// so that a new image size reuses the compiled kernel.
void SetPlanesGlobal(KernelUnit& unit, const Shape& folded);

// Fills the operand's bytes with zeros after `wait` (what its buffer holds past them is left as
// it is) and returns the fill's event; an operand without elements is left alone, since OpenCL
// refuses a fill of no bytes.
ClEventVector ZeroFillAfter(QueueImpl& queue, const TensorOption& option, const Buffer& buffer,
                            const ClEventVector& wait);

// A copy of `shape` folded to {-1, the `spatial` innermost extents}; a fold of no elements keeps
// a zero leading extent.
Shape FoldPlanes(const Shape& shape, size_t spatial);

}  // namespace cl
}  // namespace mira
