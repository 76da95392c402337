/*
 * Turns a reduction over chosen axes into one of four layouts and the work ranges that run it.
 * FoldReduce merges neighbouring axes into at most three groups, alternately kept and reduced;
 * PlanReduceLaunch sizes vectors and work items from that fold, and SetReduceRanges puts the plan
 * on a unit. ReduceKernel asks IsSupportedReduceAxes in Verify and folds in Compile. The remaining
 * helpers check operands and device types, and choose how extremum and sort keys are compared and
 * padded.
 */
#include "mira/platform/cl/kernel/reduce_layout.h"

#include <algorithm>
#include <stdexcept>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// Items per group in the row and outer-inner layouts; reduce.cc defines BLOCK_SIZE from its own
// constant, so the two are kept equal.
constexpr size_t kBlockSize = 64;

}  // namespace

// Axes are resolved and sorted first, so their order does not matter. No axis or one always
// passes; a repeated axis fails, as equal neighbours are not consecutive.
bool IsSupportedReduceAxes(const std::vector<int32_t>& axes, size_t ndim) {
  // A zero-dimensional input reduces as one element.
  const uint64_t rank = std::max<size_t>(ndim, 1);
  std::vector<int32_t> sorted;
  for (int32_t axis : axes) sorted.push_back(GetRealAxis(axis, rank));
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() < 2) return true;
  bool consecutive = true;
  for (size_t i = 1; i < sorted.size(); ++i) consecutive &= sorted[i] == sorted[i - 1] + 1;
  if (consecutive) return true;
  if (ndim == 3 && sorted == std::vector<int32_t>{0, 2}) return true;
  return ndim == 4 && sorted == std::vector<int32_t>{0, 2, 3};
}

// ReduceKernel builds the program with this define and calls the function FunctionSuffix names, so
// a new layout needs a case in both.
const char* ReduceFold::LayoutOption() const {
  switch (layout) {
    case Layout::kRow:
      return "-DREDUCE_ON_ROW";
    case Layout::kColumn:
      return "-DREDUCE_ON_COL";
    case Layout::kOuterInner:
      return "-DREDUCE_3DXZ";
    case Layout::kMiddle:
      break;
  }
  return "-DREDUCE_ON_3DY";
}

const char* ReduceFold::FunctionSuffix() const {
  switch (layout) {
    case Layout::kRow:
      return "on_row";
    case Layout::kColumn:
      return "on_col";
    case Layout::kOuterInner:
      return "on_xz";
    case Layout::kMiddle:
      break;
  }
  return "on_y";
}

// Empty `axes` marks every axis. [2, 3, 4, 5] over {2, 3} folds to [6, 20]: the row layout, 6
// outputs of 20 elements each.
ReduceFold FoldReduce(const Shape& input, const std::vector<int32_t>& axes) {
  std::vector<long> dims = input.dims();
  if (dims.empty()) dims = {1};
  const size_t ndim = dims.size();
  std::vector<bool> marks(ndim, axes.empty());
  for (int32_t axis : axes) marks[GetRealAxis(axis, ndim)] = true;

  std::vector<long> extents = {dims[0]};
  std::vector<bool> flags = {marks[0]};
  for (size_t i = 1; i < ndim; ++i) {
    // An extent of 1 does not affect element order, so it takes its left neighbour's mark, changed
    // or not, and opens no group. [2, 1, 3] over {0, 2} thus becomes one reduced group of 6.
    if (dims[i] == 1) marks[i] = marks[i - 1];
    if (marks[i] == marks[i - 1]) {
      extents.back() *= dims[i];
    } else {
      extents.push_back(dims[i]);
      flags.push_back(marks[i]);
    }
  }
  // Only extent-1 axes were reduced and they all joined kept neighbours: reduce a trailing
  // group of one element, so that every output element is the operation over one element.
  if (std::find(flags.begin(), flags.end(), true) == flags.end()) {
    // [5, 1] over axis 1 arrives as the kept group [5] and leaves as [5, 1]. This also guarantees
    // the reduced group that front() reads below.
    extents.push_back(1);
    flags.push_back(true);
  }

  ReduceFold fold;
  std::vector<long> kept;
  for (size_t g = 0; g < flags.size(); ++g) {
    if (flags[g]) {
      fold.reduced_groups.push_back(static_cast<int32_t>(g));
    } else {
      kept.push_back(extents[g]);
    }
  }
  const size_t groups = extents.size();
  const int32_t first = fold.reduced_groups.front();
  // Counts groups, not axes, so it is looser than IsSupportedReduceAxes: [2, 3, 1, 5] over {1, 3}
  // folds to [2, 15] and passes here.
  if (groups > 3) {
    throw std::runtime_error("Reduce only support consecutive axes or axes is [0,2] or [0,2,3]");
  }
  if (groups == 1 || (groups == 2 && first == 1)) {
    fold.layout = ReduceFold::Layout::kRow;
    fold.whole = groups == 1;
    fold.input_dims = extents;
    // A whole reduction becomes a single row, [n] to [1, n], because PlanReduceLaunch reads the
    // last two extents.
    if (fold.input_dims.size() == 1) fold.input_dims.insert(fold.input_dims.begin(), 1);
    fold.output_dims = {fold.input_dims[0]};
    fold.reduction_size = fold.input_dims[1];
  } else if (groups == 2) {
    fold.layout = ReduceFold::Layout::kColumn;
    fold.input_dims = extents;
    fold.output_dims = kept;
    fold.reduction_size = extents[0];
    fold.width_cap = 4;
  } else if (first == 0) {
    fold.layout = ReduceFold::Layout::kOuterInner;
    fold.input_dims = extents;
    fold.output_dims = kept;
    // Each output gathers from both outer and inner groups: [2, 3, 4] gives 3 outputs of 2 * 4 = 8
    // elements.
    fold.reduction_size = extents[0] * extents[2];
    fold.channel = static_cast<int>(extents[0]);
  } else {
    fold.layout = ReduceFold::Layout::kMiddle;
    fold.input_dims = extents;
    fold.output_dims = {extents[0], extents[2]};
    fold.reduction_size = extents[1];
    fold.width_cap = 4;
  }
  return fold;
}

ReduceLaunch PlanReduceLaunch(const ReduceFold& fold) {
  ReduceLaunch launch;
  const std::vector<long>& in = fold.input_dims;
  const FlatVector vec = GetFlatVector(in.back());
  launch.vec_size = vec.size;
  launch.vec_leftover = vec.leftover;
  launch.mult_of_vector_size_x = static_cast<int>(in.back() / vec.size);
  launch.height = static_cast<int>(in[in.size() - 2]);
  launch.output_vec = fold.width_cap == 1 ? 1 : vec.size;
  // The leftover columns take one more item: width 10 in vectors of 4 gives 2 whole vectors and a
  // leftover of 2, so 3 items.
  const int64_t items = launch.mult_of_vector_size_x + (vec.leftover != 0 ? 1 : 0);
  switch (fold.layout) {
    case ReduceFold::Layout::kRow:
      // One group of kBlockSize items works on each row, and so on each output.
      launch.global = {kBlockSize, static_cast<size_t>(in[0])};
      launch.local = {kBlockSize, 1};
      break;
    case ReduceFold::Layout::kColumn:
      launch.tail_guarded = true;
      launch.global = {static_cast<size_t>(items), 1, 1};
      break;
    case ReduceFold::Layout::kOuterInner:
      launch.global = {kBlockSize, static_cast<size_t>(in[1])};
      launch.local = {kBlockSize, 1};
      break;
    case ReduceFold::Layout::kMiddle:
      launch.tail_guarded = true;
      launch.global = {static_cast<size_t>(items), 1, static_cast<size_t>(in[0])};
      break;
  }
  return launch;
}

void SetReduceRanges(KernelUnit& unit, const ReduceLaunch& launch) {
  // Guarded layouts have no planned local size; only the three global extents are passed on.
  if (launch.tail_guarded) {
    unit.SetGuardedGlobal(launch.global[0], launch.global[1], launch.global[2]);
  } else {
    unit.local_ = KernelUnit::VectorToNDRange(launch.local);
    unit.SetGlobal(launch.global, {});
  }
}

// Narrower types widen without loss, so their order is kept; 64-bit integers and double stay as
// they are because the 32-bit types could not hold them exactly.
DataType ExtremumCompareType(DataType input) {
  if (input == DataType::kDouble) return DataType::kDouble;
  if (input == DataType::kInt64 || input == DataType::kUInt64) return input;
  if (TypeTraitsHelper::IsFloattingPoint(input)) return DataType::kFloat;
  return TypeTraitsHelper::IsSigned(input) || input == DataType::kBool ? DataType::kInt32
                                                                       : DataType::kUInt32;
}

// The pad is taken from the widened key type: descending int8 keys compare as int32 and pad with
// int32's minimum, below every int8 value. The parentheses keep the minus sign bound where the
// macro expands.
void AddSortKeyDefinitions(BuildOption& options, DataType input, bool descending) {
  const DataType key = ExtremumCompareType(input);
  std::string pad;
  if (TypeTraitsHelper::IsFloattingPoint(key)) {
    pad = descending ? "(-INFINITY)" : "NAN";
  } else {
    pad =
        descending ? TypeTraitsHelper::GetMinValueStr(key) : TypeTraitsHelper::GetMaxValueStr(key);
  }
  options.AddDefinition("KEY_DTYPE", GetDataTypeCode(key)).AddDefinition("SORT_PAD", pad);
}

void CheckReduceDeviceType(const SessionImpl& session, DataType type, const std::string& kernel,
                           const std::string& role) {
  if (type == DataType::kBFloat && !session.bf16_supported_) {
    throw std::runtime_error(MakeMessage(kernel, " ", role,
                                         " is bfloat16, which needs the device extension "
                                         "cl_kor_bhalf"));
  }
  if ((type == DataType::kFloat8_e4m3fn || type == DataType::kFloat8_e5m2) &&
      !session.fp8_supported_) {
    throw std::runtime_error(MakeMessage(kernel, " ", role,
                                         " is an 8-bit float, which needs the device extension "
                                         "cl_kor_fp8"));
  }
}

// A zero-dimensional operand is checked as one element. One with an empty extent is not checked at
// all, so its buffer may be anything.
void CheckReduceOperand(const TensorOption& option, const Buffer& buffer, const std::string& name) {
  if (option.shape_.ndim() == 0) {
    ErrorOnInvalidTensor<false>(TensorOption(Shape({1}), option.data_type_), buffer, name);
  } else if (option.shape_.size() != 0) {
    ErrorOnInvalidTensor<false>(option, buffer, name);
  }
}

}  // namespace cl
}  // namespace mira
