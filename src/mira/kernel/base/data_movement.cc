#include "mira/kernel/base/data_movement.h"

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"

namespace mira {
namespace {

template <typename... Rest>
void CheckShuffleScratch(const TensorOption& input_option, const Buffer&, const TensorOption&,
                         const Buffer&, const TensorOption& temp_indices_option, const Buffer&,
                         const TensorOption& temp_option, const Rest&...) {
  detail::CheckFlatSortScratch("Shuffle", input_option.size(), temp_indices_option, temp_option);
}

}  // namespace

MIRA_DEFINE_CREATE(BroadcastTo, "BroadcastTo", In(input), Out(output))
MIRA_DEFINE_CREATE(Cast, "Copy", In(input), Out(output))
MIRA_DEFINE_CREATE(Copy, "StridedCopy", Opt(CopyOption), In(input), Out(output))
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
