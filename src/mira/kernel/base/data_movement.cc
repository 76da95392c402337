/*
 * Defines the Create functions of the kernels that copy, rearrange or join tensor elements. Most
 * are a macro line listing options and operands, while Copy is written out because its real reach
 * has to be worked out from its option. Shuffle adds a check that its scratch tensors fit the
 * input's size.
 */
#include "mira/kernel/base/data_movement.h"

#include <algorithm>
#include <optional>

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"
#include "mira/tensor.h"

namespace mira {
namespace {

// The parameters mirror Shuffle's operands in order, with the keys unnamed; Rest takes in what
// follows temp_option.
template <typename... Rest>
void CheckShuffleScratch(const TensorOption& input_option, const Buffer&, const TensorOption&,
                         const Buffer&, const TensorOption& temp_indices_option, const Buffer&,
                         const TensorOption& temp_option, const Rest&...) {
  detail::CheckFlatSortScratch("Shuffle", input_option.size(), temp_indices_option, temp_option);
}

// The elements a strided copy reaches in `buffer`: the output's extents, walked with the given
// element strides (aligned with the trailing dimensions; none: 0) from element `offset`.
Tensor StridedReach(const TensorOption& output_option, DataType type,
                    const std::vector<int32_t>& strides, uint64_t offset, const Buffer& buffer) {
  const std::vector<long>& dims = output_option.shape_.dims();
  // A dimension without a stride keeps 0, so it reads the same elements again at each step, as a
  // broadcast does.
  std::vector<long> walk(dims.size(), 0);
  for (size_t i = 0; i < std::min(dims.size(), strides.size()); ++i) {
    // Both lists are matched from their last entry: dims {2, 3, 4} with strides {4, 1} give the
    // walk {0, 4, 1}. Surplus leading strides are ignored.
    walk[dims.size() - 1 - i] = strides[strides.size() - 1 - i];
  }
  const TensorOption option(Shape(dims, std::optional<ArrayRef<long>>(walk)), type);
  // The offset counts elements while the tensor takes bytes: offset 3 of a 4-byte type becomes 12.
  return Tensor(option, buffer, static_cast<long>(offset * option.item_size()));
}

}  // namespace

// The operands' options do not say where the copy reads and writes: the option's strides and
// offsets do. The overlap check sees both operands as the views those describe, once the kernel
// has refused strides that reach outside them.
Kernel Copy::Create(std::shared_ptr<IQueueImpl> queue, const CopyOption& option,
                    const TensorOption& input_option, const Buffer& input,
                    const TensorOption& output_option, Buffer& output) {
  IQueueImpl& checked = detail::CheckedQueue(queue, "StridedCopy");
  // This first record holds the operands as the caller described them. It is not asked about
  // overlaps, since these options may differ from the bytes the copy touches.
  detail::RequestOperands named(checked, "StridedCopy");
  named.In("input", input_option, input);
  named.Out("output", output_option, output);
  Kernel kernel = detail::RequestKernel(queue, "StridedCopy", option, input_option, input,
                                        output_option, output);
  // One input element is fetched per output element, so the input is walked over the output's
  // extents but with its own element type, which sets the byte offset.
  const Tensor reads = StridedReach(output_option, input_option.data_type_, option.strides_,
                                    option.offset_, input);
  // Without output strides the output's own layout applies from byte 0, and out_offset_ plays no
  // part in this view.
  const Tensor writes = option.out_strides_.empty()
                            ? Tensor(output_option, output, 0)
                            : StridedReach(output_option, output_option.data_type_,
                                           option.out_strides_, option.out_offset_, output);
  detail::RequestOperands operands(checked, "StridedCopy");
  operands.In("input", reads);
  operands.Out("output", writes);
  // Runs before the return, so a request refused here never hands its kernel to the caller.
  operands.CheckOverlaps();
  return kernel;
}

// In and InApart differ in whether an output may share the operand's bytes. Permute, Flip and Roll
// move elements to other places, so writing over their input could destroy values not yet read.
// The name in quotes picks the kernel: Cast asks for "Copy", and the two Repeat overloads ask for
// different kernels, the second taking repeats and cumsum as tensors.
MIRA_DEFINE_CREATE(BroadcastTo, "BroadcastTo", In(input), Out(output))
MIRA_DEFINE_CREATE(Cast, "Copy", In(input), Out(output))
MIRA_DEFINE_CREATE(Concat, "Concat", Opt(ConcatOption), List(input), Out(output))
MIRA_DEFINE_CREATE(Split, "Split", Opt(SplitOption), In(input), OutList(output))
MIRA_DEFINE_CREATE(Permute, "Permute", Opt(PermuteOption), InApart(input), Out(output))
MIRA_DEFINE_CREATE(Flip, "Flip", Opt(FlipOption), InApart(input), Out(output))
MIRA_DEFINE_CREATE(Roll, "Roll", Opt(RollOption), InApart(input), Out(output))
MIRA_DEFINE_CREATE(Slice, "Slice", Opt(SliceOption), In(input), Out(output))
MIRA_DEFINE_CREATE(SliceScatter, "SliceScatter", Opt(SliceOption), In(input), InApart(src),
                   Out(output))
MIRA_DEFINE_CREATE(SelectScatter, "SelectScatter", Opt(SelectScatterOption), In(input),
                   InApart(src), Out(output))
MIRA_DEFINE_CREATE(Repeat, "Repeat", Opt(RepeatOption), In(input), Out(output))
MIRA_DEFINE_CREATE(Repeat, "Repeat_Interleave", Opt(RepeatOption), InApart(input),
                   InApart(repeats), InApart(cumsum), Out(output))
MIRA_DEFINE_CREATE(Tile, "Tile", In(input), Out(output))
MIRA_DEFINE_CREATE(DepthToSpace, "DepthToSpace", Opt(DepthToSpaceOption), InApart(input),
                   Out(output))
MIRA_DEFINE_CREATE(SpaceToDepth, "SpaceToDepth", Opt(SpaceToDepthOption), InApart(input),
                   Out(output))
MIRA_DEFINE_CREATE_CHECKED(Shuffle, "Shuffle", CheckShuffleScratch, InApart(input),
                           InApartRef(keys), Out(temp_indices), Out(temp), Out(indices),
                           Out(output))

}  // namespace mira
