/*
 * Defines the Create functions of the reductions, sorts and TopK, and the checks that some of them
 * run before the kernel is requested. The sorts and the median take scratch operands from the
 * caller, whose extent along the sorted axis is compared with the input's. TopK instead has its k
 * compared with the extent of its axis. A check that throws stops the call before the backend is
 * asked for a kernel.
 */
#include "mira/kernel/base/reduction.h"

#include <cstdint>
#include <stdexcept>

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"
#include "mira/util.h"

namespace mira {
namespace {

// A sort's scratch operand spans the padded extent of the input along the sorted axis.
void CheckScratchAlong(const char* what, int32_t dim, const TensorOption& input,
                       const TensorOption& scratch) {
  // By the rule in the header, an input extent of 5 needs scratch of 8, and an extent of 1 needs
  // 2.
  detail::CheckSortScratch(what, detail::ExtentAt(input, dim), detail::ExtentAt(scratch, dim));
}

// Works for any option with a dim_ field. The buffers go unused, since only shapes are compared.
template <typename Option, typename... Rest>
void CheckSortScratchOnly(const Option& option, const TensorOption& input_option, const Buffer&,
                          const TensorOption& temp_option, const Rest&...) {
  CheckScratchAlong("temp tensor's axis_size", option.dim_, input_option, temp_option);
}

// Shared by the median and the sort with indices, whose operands both begin with input, temp and
// temp_indices; reordering those in a macro line would check the wrong tensor.
template <typename Option, typename... Rest>
void CheckSortScratchWithIndices(const Option& option, const TensorOption& input_option,
                                 const Buffer& input, const TensorOption& temp_option,
                                 const Buffer& temp, const TensorOption& temp_indices_option,
                                 const Rest&...) {
  // Passes on the leading arguments only, so temp is checked before temp_indices.
  CheckSortScratchOnly(option, input_option, input, temp_option);
  CheckScratchAlong("temp_indices tensor's axis_size", option.dim_, input_option,
                    temp_indices_option);
}

// Allows k equal to the extent: with 5 elements, 5 passes and 6 throws.
template <typename... Rest>
void CheckTopK(const TopKOption& option, const TensorOption& input_option, const Rest&...) {
  const int64_t extent = detail::ExtentAt(input_option, option.axis_);
  // The cast relies on the macro having already refused shapes with a negative size, as a negative
  // extent would become a huge unsigned limit.
  if (option.k_ > static_cast<uint64_t>(extent)) {
    throw std::runtime_error(
        MakeMessage("TopK k can't be greater than axis_size, ", option.k_, " vs ", extent));
  }
}

}  // namespace

MIRA_DEFINE_CREATE(Reduce, "Reduce", Opt(ReduceOption), In(input), Out(output))
MIRA_DEFINE_CREATE(ReduceWithIndices, "ReduceWithIndices", Opt(ReduceWithIndicesOption), In(input),
                   Out(values), Out(indices))
MIRA_DEFINE_CREATE_CHECKED(ReduceWithIndicesMedian, "ReduceWithIndicesMedian",
                           CheckSortScratchWithIndices, Opt(ReduceWithIndicesMedianOption),
                           InApart(input), Out(temp), Out(temp_indices), Out(values), Out(indices))
MIRA_DEFINE_CREATE(ArgMax, "ArgMax", Opt(ArgMaxOption), In(input), Out(indices))
MIRA_DEFINE_CREATE(ArgMin, "ArgMin", Opt(ArgMinOption), In(input), Out(indices))
MIRA_DEFINE_CREATE(Cumsum, "Cumsum", Opt(CumsumOption), In(input), Out(output))
MIRA_DEFINE_CREATE(LinalgVectorNorm, "LinalgVectorNorm", Opt(LinalgVectorNormOption), In(input),
                   Out(output))
MIRA_DEFINE_CREATE_CHECKED(BitonicSort, "BitonicSort", CheckSortScratchOnly, Opt(BitonicSortOption),
                           InApart(input), Out(temp), Out(output))
MIRA_DEFINE_CREATE_CHECKED(BitonicSort, "BitonicSortWithIndices", CheckSortScratchWithIndices,
                           Opt(BitonicSortOption), InApart(input), Out(temp), Out(temp_indices),
                           Out(values), Out(indices))
MIRA_DEFINE_CREATE_CHECKED(TopK, "TopK", CheckTopK, Opt(TopKOption), InApart(input), Out(values),
                           Out(indices))

}  // namespace mira
