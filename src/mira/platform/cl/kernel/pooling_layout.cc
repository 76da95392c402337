/*
 * Computes window counts, refuses operands that do not fit, and folds or clears tensors for
 * kernels that work on planes. The checks report through std::runtime_error and return nothing, so
 * a caller may run them in sequence and rely on the earlier ones. CheckPoolingPair and
 * CheckPoolingIndices are built from the smaller checks here, and ZeroFillGradient forwards to
 * ZeroFillAfter. No function keeps state between calls.
 */
#include "mira/platform/cl/kernel/pooling_layout.h"

#include <stdexcept>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

int64_t WindowPositions(int64_t extent, int64_t before, int64_t after, int64_t size,
                        int64_t dilation, int64_t stride) {
  // The subtracted term is the span of the dilated window. Extent 7 padded by 1 and 1, with size
  // 3, dilation 2 and stride 2, leaves 9 - 5 = 4, hence 4 / 2 + 1 = 3 positions.
  const int64_t numerator = extent + before + after - ((size - 1) * dilation + 1);
  // Tested before the division, which truncates toward zero: -1 / 2 + 1 would report one position
  // for a window that does not fit.
  if (numerator < 0) return -1;
  return numerator / stride + 1;
}

void AddPoolMinimum(BuildOption& options, DataType type) {
  // These three types take the GetMinValueStr branch along with the integers, and the extra flag
  // tells the device code that the text is a bit pattern.
  const bool bits = type == DataType::kBFloat || type == DataType::kFloat8_e4m3fn ||
                    type == DataType::kFloat8_e5m2;
  options
      .AddDefinition("MINIMUM_VALUE", !bits && TypeTraitsHelper::IsFloattingPoint(type)
                                          ? std::string("-INFINITY")
                                          : TypeTraitsHelper::GetMinValueStr(type))
      .AddOptionIf(bits, "-DMINIMUM_IS_BITS");
}

void CheckPositive(const std::string& kernel, const std::string& what, int64_t value) {
  if (value < 1) {
    throw std::runtime_error(MakeMessage(kernel, " ", what, " must be at least 1, got ", value));
  }
}

void CheckNonNegative(const std::string& kernel, const std::string& what, int64_t value) {
  if (value < 0) {
    throw std::runtime_error(MakeMessage(kernel, " ", what, " must not be negative, got ", value));
  }
}

void CheckAdaptiveWindows(const std::string& kernel, size_t spatial, const TensorOption& a,
                          const TensorOption& b) {
  // Negative axes count from the innermost dimension, so the two ranks may differ. The cast comes
  // before the minus sign because negating a size_t would wrap.
  for (int axis = -static_cast<int>(spatial); axis < 0; ++axis) {
    const int64_t i = a.shape_[axis], o = b.shape_[axis];
    // Both directions are tested, as either operand may be the one divided into windows. Extents
    // 46340 and 46340 give 2147441940 and pass; 46341 and 46341 give 2147534622, above 2^31, and
    // are refused.
    if (o * (i + 1) > (int64_t{1} << 31) || i * (o + 1) > (int64_t{1} << 31)) {
      throw std::runtime_error(
          MakeMessage(kernel, " extents ", i, " and ", o, " exceed the 32-bit window arithmetic"));
    }
  }
}

void CheckExactTiling3D(const TensorOption& input, const std::array<int32_t, 3>& ksize,
                        const std::array<int32_t, 3>& stride, const std::array<int32_t, 6>& padding,
                        const std::array<int32_t, 3>& dilation) {
  for (int axis = 2; axis >= 0; --axis) {
    const int32_t extent = static_cast<int32_t>(input.shape_[axis - 3]);
    // The distance the window can travel must be a whole number of strides. Extent 5 with padding
    // 1 and 1, size 3, dilation 1 and stride 2 leaves 4 and passes; extent 6 leaves 5 and throws.
    // Strides must be nonzero here.
    const int32_t room =
        extent + padding[2 * axis] + padding[2 * axis + 1] - (ksize[axis] - 1) * dilation[axis] - 1;
    if (room % stride[axis] != 0) throw std::runtime_error("shape must be divisible!");
  }
}

void CheckPoolingIndices(const std::string& kernel, const std::string& label,
                         const TensorOption& option, const Buffer& buffer,
                         const std::vector<long>& expected) {
  CheckMovementOperand(option, buffer, label);
  CheckExtents(label, option, expected);
  if (!TypeTraitsHelper::IsIntegral(option.data_type_, false)) {
    throw std::runtime_error(
        MakeMessage(kernel, " indices must be integers, got ", option.data_type_));
  }
}

ClEventVector ZeroFillGradient(const std::shared_ptr<QueueImpl>& queue, const TensorOption& option,
                               const Buffer& buffer, const ClEventVector& wait) {
  return ZeroFillAfter(*queue, option, buffer, wait);
}

void CheckPoolingPair(const std::string& kernel, size_t spatial, const std::string& a_label,
                      const TensorOption& a_option, const Buffer& a, const std::string& b_label,
                      const TensorOption& b_option, const Buffer& b) {
  CheckMovementOperand(a_option, a, a_label);
  CheckMovementOperand(b_option, b, b_label);
  // The ranks come first because LeadingPlanes returns 1 for a shape that is too short, so {8}
  // would seem to match {4, 4} over two spatial dimensions.
  CheckMinRank(a_label, a_option, spatial);
  CheckMinRank(b_label, b_option, spatial);
  // Just the products are compared: {2, 3, 8, 8} and {6, 4, 4} both have 6 planes and pair up.
  if (LeadingPlanes(a_option, spatial) != LeadingPlanes(b_option, spatial)) {
    throw std::runtime_error(MakeMessage(
        kernel, " ", a_label, " ", a_option.shape_, " and ", b_label, " ", b_option.shape_,
        spatial == 3 ? " differ in their volumes" : " differ in their planes"));
  }
}

void CheckExtents(const std::string& label, const TensorOption& option,
                  const std::vector<long>& expected) {
  if (option.shape_.dims() != expected) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " has shape ", option.shape_.dims(),
                                         ", expected ", expected));
  }
}

void CheckMinRank(const std::string& label, const TensorOption& option, size_t rank) {
  if (option.shape_.ndim() < rank) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " of shape ", option.shape_.dims(),
                                         " needs at least ", rank, " dimensions"));
  }
}

int64_t LeadingPlanes(const TensorOption& option, size_t spatial) {
  const std::vector<long>& dims = option.shape_.dims();
  int64_t planes = 1;
  // Adding spatial to i avoids dims.size() - spatial, which would wrap for a short shape. {2, 3,
  // 8, 8} with two spatial dimensions gives 6, and {8, 8} gives the empty product 1.
  for (size_t i = 0; i + spatial < dims.size(); ++i) planes *= dims[i];
  return planes;
}

void CheckSameType(const std::string& kernel, const TensorOption& a, const TensorOption& b) {
  if (a.data_type_ != b.data_type_) {
    throw std::runtime_error(MakeMessage(kernel, " operands must share one element type, got ",
                                         a.data_type_, " and ", b.data_type_));
  }
}

// Expects the three extents that FoldPlanes yields for two spatial dimensions, and passes them in
// reverse so that width varies fastest.
void SetPlanesGlobal(KernelUnit& unit, const Shape& folded) {
  unit.SetGuardedGlobal(static_cast<size_t>(folded[2]), static_cast<size_t>(folded[1]),
                        static_cast<size_t>(folded[0]));
}

ClEventVector ZeroFillAfter(QueueImpl& queue, const TensorOption& option, const Buffer& buffer,
                            const ClEventVector& wait) {
  // Handing back the caller's wait list keeps later commands ordered after the earlier work even
  // though nothing was enqueued.
  if (ElementCount(option) == 0) return wait;
  const uint8_t zero = 0;
  return {queue.FillBuffer(buffer, &zero, 1, 0, option.bytes(), wait)};
}

Shape FoldPlanes(const Shape& shape, size_t spatial) {
  const std::vector<long>& dims = shape.dims();
  // Starting from 1 gives a shape without leading dimensions a single plane: {8, 9} becomes {1, 8,
  // 9}, {2, 3, 8, 9} becomes {6, 8, 9}, and {0, 3, 8, 9} keeps its zero as {0, 8, 9}.
  std::vector<long> folded = {1};
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i + spatial < dims.size()) {
      folded[0] *= dims[i];
    } else {
      folded.push_back(dims[i]);
    }
  }
  return Shape(folded);
}

}  // namespace cl
}  // namespace mira
