/*
 * Builds one device unit that finds the maximum or minimum along a dimension together with its
 * position. Compile does the work: it checks the three operands, folds the input into outer,
 * extent and inner counts around the dimension, and picks the row or the general kernel. The row
 * flag then steers shapes, definitions, arguments and ranges alike, so those branches have to
 * change together. If the outputs have no elements either, a unit is still built, but with a zero
 * range.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/axis_layout.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// Serves both as the BLOCK_SIZE definition and as the row layout's local range, so the kernel and
// the launch agree on the group size.
constexpr size_t kBlockSize = 64;

// Keeps 3 as it is and otherwise takes the largest of 4, 2 and 1 not above x: 10 gives 4, 2 gives
// 2. x must be at least 1, because 0 would return 0 and the caller divides by the result.
uint32_t VectorWidth(int64_t x) {
  if (x == 3) return 3;
  uint32_t vec = 4;
  while (vec > x) vec /= 2;
  return vec;
}

}  // namespace

// The maximum or minimum along one dimension with the position where it stands.
class ReduceWithIndicesKernel : public KernelImpl {
 public:
  ReduceWithIndicesKernel(const ReduceWithIndicesOption& option, const TensorOption& input_option,
                          const Buffer& input, const TensorOption& values_option, Buffer& values,
                          const TensorOption& indices_option, Buffer& indices)
      : KernelImpl("ReduceWithIndices"),
        option_(option),
        options_{input_option, values_option, indices_option},
        buffers_{input, values, indices} {}

  // Accepts everything here; Compile makes the checks and throws from there.
  bool Verify() const override { return true; }

  // Becomes the OP definition of the program. Compile calls it first, so an unknown type throws
  // before any operand is looked at.
  std::string GetOpCode() const {
    switch (option_.type_) {
      case ReduceWithIndicesOption::kMax:
        return "MAX";
      case ReduceWithIndicesOption::kMin:
        return "MIN";
      default:
        throw std::invalid_argument(MakeMessage("Unsupport reducewithindices operator type: ",
                                                static_cast<int32_t>(option_.type_)));
    }
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::string op = GetOpCode();
    // A zero-dimensional input becomes one element, so that there is a dimension to fold.
    const Shape input = options_[0].shape_.ndim() == 0 ? Shape({1}) : options_[0].shape_;
    const AxisFold fold = FoldAxis(input, option_.dim_);
    const char* roles[] = {"input", "values", "indices"};
    for (size_t i = 0; i < 3; ++i) {
      CheckReduceDeviceType(*session, options_[i].data_type_, name(), roles[i]);
      CheckReduceOperand(options_[i], buffers_[i], roles[i]);
    }
    // Has to come before the casts below, which pass the extent and the vector counts to the
    // device as int.
    CheckFold32(fold, name());
    const long outer = static_cast<long>(fold.outer);
    const long inner = static_cast<long>(fold.inner);
    const long extent = static_cast<long>(fold.extent);
    // The outputs are written over outer x inner elements: refuse smaller ones.
    Shape out_shape = options_[1].shape_;
    Shape indices_shape = options_[2].shape_;
    for (Shape* shape : {&out_shape, &indices_shape}) {
      if (shape->ndim() == 0) *shape = Shape({1});
    }
    if (fold.size() == 0) {
      // Rows without elements have no maximum or minimum to report.
      if (extent == 0 && outer * inner != 0) {
        throw std::runtime_error(MakeMessage(
            name(), " over an empty dimension has no result: input ", options_[0].shape_.Str()));
      }
    }
    const bool no_work = fold.size() == 0;
    CheckOperandElements(options_[1].shape_, outer * inner, name(), "values");
    CheckOperandElements(options_[2].shape_, outer * inner, name(), "indices");

    // The layout follows the dimension as passed: a negative last dimension takes the general one.
    const bool row = option_.dim_ == static_cast<int32_t>(input.ndim()) - 1;
    Shape in_shape = input;
    if (no_work) {
      // The launch is a no-op; the layout is that of a one-element row.
      in_shape = out_shape = indices_shape = Shape({1, 1, 1});
    } else if (row) {
      // Outer lines become the rows of a single plane, so vectors run along the reduced dimension:
      // {2, 3, 5} over dimension 2 is read as {1, 6, 5} and written as {1, 6, 1}.
      in_shape.Reshape_({1, outer, extent});
      out_shape.Reshape_({1, outer, 1});
      indices_shape.Reshape_({1, outer, 1});
    } else {
      // Here vectors run across the kept inner elements: {2, 3, 5} over dimension 1 stays {2, 3,
      // 5} and is written as {2, 1, 5}.
      in_shape.Reshape_({outer, extent, inner});
      out_shape.Reshape_({outer, 1, inner});
      indices_shape.Reshape_({outer, 1, inner});
    }
    // The length that is cut into vectors. A row of 10 gives width 4, two full vectors and a
    // leftover of 2.
    const int64_t x = no_work ? 1 : row ? extent : inner;
    const uint32_t vec = VectorWidth(x);
    const uint32_t leftover = static_cast<uint32_t>(x % vec);
    const DataType compare = ExtremumCompareType(options_[0].data_type_);

    // The row kernel's leftover is a definition; the general kernel's an argument.
    BuildOption options({"-DOP=" + op, MakeMessage("-DBLOCK_SIZE=", kBlockSize),
                         MakeMessage("-DVEC_SIZE=", vec),
                         "-DDTYPE_IN=" + GetDataTypeCode(options_[0].data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(options_[1].data_type_),
                         "-DDTYPE_INDICES=" + GetDataTypeCode(options_[2].data_type_)});
    if (row) options.AddDefinitionAutoType("VEC_SIZE_LEFTOVER", static_cast<int>(leftover));
    // Set just when the view's leading dimension is 1: rows always have one plane, the general
    // layout only if outer is 1.
    options.AddOptionIf(row || outer < 2, "-DTENSOR_2D")
        .AddDefinition("ACCUM_DTYPE", GetDataTypeCode(compare))
        .AddOptionIf(TypeTraitsHelper::GetSize(compare) == 8, "-DRWI_WIDE");
    const char* function = row ? "reducewithindices_axis0" : "reducewithindices_axis1";
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                      {"common.h", "extremum.h", "reducewithindices.cl"}, options, function);
    if (no_work) {
      unit->SetGlobal({0}, {});
      return;
    }
    // A row yields one element, while the general kernel yields a vector of neighbouring columns
    // at a time.
    const uint32_t out_vec = row ? 1 : vec;
    const ClTensor in_view(in_shape, options_[0].data_type_, buffers_[0], {vec}, 0, true);
    const ClTensor out_view(out_shape, options_[1].data_type_, buffers_[1], {out_vec}, 0, true);
    const ClTensor indices_view(indices_shape, options_[2].data_type_, buffers_[2], {out_vec}, 0,
                                true);
    if (row) {
      unit->SetArgs(in_view, out_view, indices_view, static_cast<int>(extent / vec));
    } else {
      unit->SetArgs(in_view, out_view, indices_view, static_cast<int>(extent),
                    static_cast<int>(leftover));
    }
    if (row) {
      // One work-group per row: its 64 items share the line, and the second range counts the rows.
      unit->global_ = KernelUnit::VectorToNDRange({kBlockSize, static_cast<size_t>(outer), 1});
      unit->local_ = KernelUnit::VectorToNDRange({kBlockSize, 1, 1});
    } else {
      // Rounded up so that the leftover columns get an item too: inner 7 with width 4 gives 2
      // items, the last one covering 3 columns.
      const int64_t items = (inner + vec - 1) / vec;
      unit->SetGuardedGlobal(static_cast<size_t>(items), 1, static_cast<size_t>(outer));
    }
  }

 private:
  ReduceWithIndicesOption option_;
  std::vector<TensorOption> options_;  // Input, values, indices.
  // Same order as options_; Compile walks both with one index.
  std::vector<Buffer> buffers_;
};

namespace {

// Initialising this constant registers the creator, so no call is needed elsewhere.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "ReduceWithIndices",
      WrapKernelCreator<KernelImpl, ReduceWithIndicesKernel>(&ReduceWithIndices::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
