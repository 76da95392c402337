/*
 * Computes running sums by folding the input around the chosen axis into outer, extent and inner,
 * then launching one of two device functions. Rows along the last axis go to a work-group scan,
 * while other axes, and rows of doubles, go to items that each walk the axis in order. Compile
 * also chooses the type the sums are carried in and whether they need a correction term. Both
 * operands are bound with the folded shape, so the output's own shape matters only through its
 * element count.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Inclusive prefix sums of one input along one axis.
class CumsumKernel : public KernelImpl {
 public:
  CumsumKernel(const CumsumOption& option, const TensorOption& input_option,
               const Buffer& input_buffer, const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("Cumsum"),
        axis_(option.axis_),
        input_option_(input_option),
        output_option_(output_option),
        input_buffer_(input_buffer),
        output_buffer_(output_buffer) {}
  ~CumsumKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 private:
  // Kept as the caller gave it; Compile turns it into a real index once the rank is known.
  int32_t axis_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer output_buffer_;
};

namespace {

// The two constants describe one size, 64 = 2^6, and must change together. The block size is also
// the work-group size of the row scan.
constexpr int kBlockSize = 64;
constexpr int kLogBlockSize = 6;

}  // namespace

bool CumsumKernel::Verify() const {
  CheckReduceOperand(input_option_, input_buffer_, "input");
  CheckReduceOperand(output_option_, output_buffer_, "output");
  return true;
}

void CumsumKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const DataType in_type = input_option_.data_type_;
  const DataType out_type = output_option_.data_type_;
  CheckReduceDeviceType(*session, in_type, name(), "input");
  CheckReduceDeviceType(*session, out_type, name(), "output");
  // Float sums in double where the device has it, as the framework's host does; without it
  // the running sums carry Kahan's correction.
  const bool float_in = in_type == DataType::kFloat;
  // A float input on a device with fp64 gets double sums and no correction. Without fp64 the type
  // comes from GetAccumType, and the correction is switched on if that type is float and the input
  // is floating.
  const DataType accum = float_in && session->fp64_supported_
                             ? DataType::kDouble
                             : TypeTraitsHelper::GetAccumType(in_type);
  const bool compensated = accum == DataType::kFloat && TypeTraitsHelper::IsFloattingPoint(in_type);

  // A zero-dimensional tensor is one element.
  std::vector<long> dims = input_option_.shape_.dims();
  if (dims.empty()) dims = {1};
  // For dims [2, 3, 4] and axis 1 this gives extent 3, outer 2 and inner 4. For axis 2 it gives
  // extent 4, outer 6 and inner 1, since an empty product stays 1.
  const int32_t axis = GetRealAxis(axis_, dims.size());
  const long extent = dims[axis];
  long outer = 1;
  long inner = 1;
  for (int32_t d = 0; d < axis; ++d) outer *= dims[d];
  for (size_t d = axis + 1; d < dims.size(); ++d) inner *= dims[d];
  // Rows of doubles have no wider type to sum in: each is summed in order by one item, as the
  // host does, so that terms near the range overflow (or cancel) where the host's sums do. Other
  // rows are scanned by a work-group.
  const bool row = axis == static_cast<int32_t>(dims.size()) - 1 && in_type != DataType::kDouble;
  // Continuing with [2, 3, 4] and axis 2: floats fold to {6, 4}, while doubles fold to {6, 4, 1}
  // and take the general function.
  const std::vector<long> fold =
      row ? std::vector<long>{outer, extent} : std::vector<long>{outer, extent, inner};
  CheckOperandElements(output_option_.shape_, outer * extent * inner, name(), "output");

  // Vectors run across inner, where neighbouring elements belong to separate sums. Within a row
  // the neighbours depend on each other, so rows keep the default FlatVector.
  const FlatVector vec = row ? FlatVector{} : GetFlatVector(inner);
  BuildOption options;
  options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec.size));
  options.AddDefinitionAutoType("VEC_SIZE_LEFTOVER", static_cast<int>(vec.leftover));
  options.AddDefinitionAutoType("BLOCK_SIZE", kBlockSize);
  options.AddDefinitionAutoType("LOG_BLOCK_SIZE", kLogBlockSize);
  options.AddDefinitionAutoType("INIT", 0);
  options.AddDefinition("ACCUM_DTYPE", GetDataTypeCode(accum));
  options.AddDefinition("DTYPE", GetDataTypeCode(in_type));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(out_type));
  options.AddOptionIf(outer == 1, "-DENABLE_2D_TENSOR");
  options.AddOptionIf(compensated, "-DCOMPENSATED_CARRY");
  options.AddOptionIf(
      SameFirstByte(input_buffer_, output_buffer_),
      "-DIN_PLACE");
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "cumsum.cl"},
                    options, row ? "cumsum_x" : "cumsum");
  // The test follows the build, so an empty tensor still has a compiled unit, only without
  // arguments or work items.
  if (outer * extent * inner == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  unit->SetArgs(ClTensor(Shape(fold), in_type, input_buffer_, {vec.size}, 0, true),
                ClTensor(Shape(fold), out_type, output_buffer_, {vec.size}, 0, true),
                static_cast<int>(extent));
  // A row always gets 64 items whatever its length, which is why extent is passed as an argument.
  // In the other branch the grid has no axis dimension either: an inner of 10 with vectors of 4
  // gives (10 + 3) / 4 = 3 items per outer index, before padding.
  if (row) {
    unit->local_ = KernelUnit::VectorToNDRange({kBlockSize, 1});
    unit->SetGlobal({kBlockSize, static_cast<size_t>(outer)}, {});
  } else {
    SetPaddedGlobal(*unit, (inner + vec.size - 1) / vec.size, 1, outer);
  }
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Cumsum",
                        WrapKernelCreator<KernelImpl, CumsumKernel>(&Cumsum::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
