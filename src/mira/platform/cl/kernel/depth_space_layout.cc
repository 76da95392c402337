/*
 * Checks and builds the device unit that exchanges channels for spatial blocks, in either
 * direction. CheckDepthSpaceOperands derives the one output shape that the input and block allow
 * and throws on anything else. BuildDepthSpaceUnit relies on that result: it folds both shapes to
 * four dimensions and sizes the grid without checking them again, so the check has to come first.
 */
#include "mira/platform/cl/kernel/depth_space_layout.h"

#include <stdexcept>
#include <vector>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// [..., c, h, w] as [B, c, h, w]: the leading extents fold into one batch.
std::vector<long> FoldToFour(const Shape& shape) {
  // A shape [2, 3, 8, 3, 5] folds to {6, 8, 3, 5}, and a rank of 3 gives a batch of 1. The caller
  // must ensure at least three dimensions, since the last three are indexed directly.
  const std::vector<long>& dims = shape.dims();
  long batch = 1;
  for (size_t i = 0; i + 3 < dims.size(); ++i) batch *= dims[i];
  return {batch, dims[dims.size() - 3], dims[dims.size() - 2], dims[dims.size() - 1]};
}

}  // namespace

void CheckDepthSpaceOperands(const std::string& kernel, DepthSpaceDirection direction,
                             const std::array<uint64_t, 2>& block, const TensorOption& input_option,
                             const Buffer& input, const TensorOption& output_option,
                             const Buffer& output) {
  const Shape& in = input_option.shape_;
  if (in.ndim() < 3) {
    throw std::runtime_error(MakeMessage(kernel, " input must have at least 3 dimensions, got ",
                                         in.dims()));
  }
  // Zero has to be ruled out before the remainders and divisions below.
  if (block[0] == 0 || block[1] == 0) {
    throw std::runtime_error(MakeMessage(kernel, " block sizes must be positive, got [", block[0],
                                         ", ", block[1], "]"));
  }
  // The device arguments are 32-bit.
  if (block[0] >= (uint64_t{1} << 31) || block[1] >= (uint64_t{1} << 31) ||
      block[0] * block[1] >= (uint64_t{1} << 31)) {
    throw std::runtime_error(MakeMessage(kernel, " block sizes [", block[0], ", ", block[1],
                                         "] are beyond the 32-bit arguments of the device"));
  }
  const uint64_t c = static_cast<uint64_t>(in[-3]);
  const uint64_t h = static_cast<uint64_t>(in[-2]);
  const uint64_t w = static_cast<uint64_t>(in[-1]);
  // The leading extents pass through unchanged, so input and output fold to the same batch later.
  std::vector<long> expected(in.dims().begin(), in.dims().end() - 3);
  if (direction == DepthSpaceDirection::kToSpace) {
    // With block [2, 2], an input [8, 3, 5] gives [2, 6, 10]: 8 / 4 channels, 3 * 2 rows and 5 * 2
    // columns. A channel count of 6 would be refused, as 6 % 4 is 2.
    if (c % (block[0] * block[1]) != 0) {
      throw std::runtime_error("input c % (block[0] * block[1]) must be zero!");
    }
    expected.insert(expected.end(), {static_cast<long>(c / (block[0] * block[1])),
                                     static_cast<long>(h * block[0]),
                                     static_cast<long>(w * block[1])});
  } else {
    // The reverse case: [2, 6, 10] with block [2, 2] gives [8, 3, 5]. Rows and columns are tested
    // apart because each is divided by its own block size.
    if (h % block[0] != 0) throw std::runtime_error("input h % block[0] must be zero!");
    if (w % block[1] != 0) throw std::runtime_error("input w % block[1] must be zero!");
    expected.insert(expected.end(), {static_cast<long>(c * block[0] * block[1]),
                                     static_cast<long>(h / block[0]),
                                     static_cast<long>(w / block[1])});
  }
  if (output_option.shape_.dims() != expected) {
    throw std::runtime_error(MakeMessage(kernel, " output of shape ", output_option.shape_.dims(),
                                         " does not match the input ", in.dims(), " and block [",
                                         block[0], ", ", block[1], "]: expected ", expected));
  }
  // Buffers are checked after the shapes, so a wrong shape is reported as such and not as a buffer
  // that is too small.
  CheckMovementOperand(input_option, input, kernel + "/x");
  CheckMovementOperand(output_option, output, kernel + "/y");
}

void BuildDepthSpaceUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                         DepthSpaceDirection direction, const std::string& mode_option,
                         const std::array<uint64_t, 2>& block, const TensorOption& input_option,
                         const Buffer& input, const TensorOption& output_option,
                         const Buffer& output) {
  CheckDeviceDataType(*session, input_option.data_type_, kernel.name() + "/x");
  CheckDeviceDataType(*session, output_option.data_type_, kernel.name() + "/y");
  const bool to_space = direction == DepthSpaceDirection::kToSpace;
  const std::vector<long> in = FoldToFour(input_option.shape_);
  const std::vector<long> out = FoldToFour(output_option.shape_);
  BuildOption options({mode_option, "-DIN_DTYPE=" + GetDataTypeCode(input_option.data_type_),
                       "-DOUT_DTYPE=" + GetDataTypeCode(output_option.data_type_)});
  // Testing the output alone is enough, because both operands have the same batch.
  options.AddOptionIf(out[0] != 1, "-DMULTI_BATCH");
  const std::string function = to_space ? "depth2space" : "space2depth";
  std::shared_ptr<KernelUnit> unit =
      kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), "generic"),
                           {"common.h", function + ".cl"}, options, function);
  // One work item per element of the output (depth-to-space) or of the input (space-to-depth).
  const std::vector<long>& grid = to_space ? out : in;
  // Input and output hold equally many elements, so one count answers for both. The unit is
  // already built here and simply gets nothing to do.
  if (ElementCount(input_option) == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  const ClTensor src(Shape(in), input_option.data_type_, input, {1}, 0, true);
  const ClTensor dst(Shape(out), output_option.data_type_, output, {1}, 0, true);
  // The grid is the operand with fewer channels and more pixels, so depth and width come from that
  // side. Note the swap: block[1] belongs to the width and becomes bx, block[0] belongs to the
  // height and becomes by.
  const auto depth = static_cast<int32_t>(grid[1]);
  const auto bx = static_cast<uint32_t>(block[1]);
  const auto by = static_cast<uint32_t>(block[0]);
  const auto width = static_cast<uint32_t>(grid[3]);
  // The two programs differ in their parameters: depth-to-space also takes the product bx * by,
  // which fits in 32 bits because of the block check. Adding the product to the other call would
  // shift width out of its position.
  if (to_space) {
    unit->SetArgs(src, dst, depth, bx, by, bx * by, width);
  } else {
    unit->SetArgs(src, dst, depth, bx, by, width);
  }
  // Batch and channel share the third dimension. A grid of {6, 2, 6, 10} runs 10 * 6 * 12 = 720
  // items, one for each element of the tensor.
  unit->SetGuardedGlobal(width, static_cast<size_t>(grid[2]),
                         static_cast<size_t>(grid[0] * grid[1]));
}

}  // namespace cl
}  // namespace mira
