/*
 * Defines the Create functions of the pooling, image/column and resize operators, one macro
 * expansion per overload, each tying a kernel name to its operands in the order the header
 * declares.
 */
#include "mira/kernel/nn/pooling.h"

#include "mira/kernel/define_create.h"

namespace mira {

// InApart turns an output that overlaps the input into an error, since a window may read elements
// that an earlier write has replaced. Plain In would let the output be the input.
MIRA_DEFINE_CREATE(AdaptiveAvgPool2D, "AdaptiveAvgPool2D", InApart(input), Out(output))
MIRA_DEFINE_CREATE(AdaptiveAvgPool3D, "AdaptiveAvgPool3D", InApart(input), Out(output))
MIRA_DEFINE_CREATE(AdaptiveMaxPool2D, "AdaptiveMaxPool2D", InApart(input), Out(output))
MIRA_DEFINE_CREATE(AdaptiveMaxPool2D, "AdaptiveMaxPool2DWithIndices", InApart(input), Out(output),
                   Out(indices))
MIRA_DEFINE_CREATE(AvgPool2D, "AvgPool2D", Opt(AvgPool2DOption), InApart(input), Out(output))
MIRA_DEFINE_CREATE(AvgPool3D, "AvgPool3D", Opt(AvgPool3DOption), InApart(input), Out(output))
MIRA_DEFINE_CREATE(MaxPool2D, "MaxPool2D", Opt(MaxPool2DOption), InApart(input), Out(output))
MIRA_DEFINE_CREATE(MaxPool2D, "MaxPool2DWithIndices", Opt(MaxPool2DOption), InApart(input),
                   Out(output), Out(indices))
MIRA_DEFINE_CREATE(MaxPool3D, "MaxPool3D", Opt(MaxPool3DOption), InApart(input), Out(output))
MIRA_DEFINE_CREATE(MaxPool3D, "MaxPool3DWithIndices", Opt(MaxPool3DOption), InApart(input),
                   Out(output), Out(indices))
MIRA_DEFINE_CREATE(Col2im, "Col2im", Opt(Col2imOption), InApart(columns), Out(image))
MIRA_DEFINE_CREATE(Im2col, "Im2col", Opt(Im2colOption), InApart(image), Out(columns))
MIRA_DEFINE_CREATE(Resize, "Resize", Opt(ResizeOption), InApart(input), Out(output))

}  // namespace mira
