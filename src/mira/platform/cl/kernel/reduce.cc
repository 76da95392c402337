#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Reduces one input over a set of axes with one of nine operations.
class ReduceKernel : public KernelImpl {
 public:
  ReduceKernel(const ReduceOption& option, const TensorOption& input_option,
               const Buffer& input_buffer, const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("Reduce"),
        type_(option.type_),
        axes_(option.axes_),
        correction_(option.correction_),
        input_option_(input_option),
        output_option_(output_option),
        input_buffer_(input_buffer),
        output_buffer_(output_buffer) {}
  ~ReduceKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

  std::string GetOpCode() const;
  DataType GetAccumType(DataType input) const;
  std::string GetInit(DataType accum) const;

 private:
  void CompileGlobalReduce(std::shared_ptr<SessionImpl> session);
  // The definitions after OP and BLOCK_SIZE that every unit shares, and the operation's options.
  void AddFlags(BuildOption& options, bool with_var) const;

  ReduceOption::Type type_;
  std::vector<int32_t> axes_;
  float correction_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer output_buffer_;
  std::vector<Buffer> internal_mems_;
};

namespace {

constexpr int kBlockSize = 64;
// A whole-tensor reduction of more elements takes the two-pass path.
constexpr int64_t kSingleGroupLimit = 4096;

const char* const kOpCodes[] = {"MAX", "MIN", "SUM", "SUM", "VAR", "PROD", "AND", "OR", "SUM"};

int64_t Count(const Shape& shape) { return shape.ndim() == 0 ? 1 : shape.size(); }

}  // namespace

std::string ReduceKernel::GetOpCode() const {
  const int code = static_cast<int>(type_);
  if (code < 0 || code >= static_cast<int>(std::size(kOpCodes))) {
    throw std::invalid_argument(MakeMessage("Unsupport reduce operator type: ", code));
  }
  return kOpCodes[code];
}

// Integers stay exact: extrema in their own type, sums and products in 64 bits. Floating types
// accumulate in float, double in double.
DataType ReduceKernel::GetAccumType(DataType input) const {
  GetOpCode();
  const bool floating = TypeTraitsHelper::IsFloattingPoint(input);
  const DataType wide_float = input == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
  switch (type_) {
    case ReduceOption::kMax:
    case ReduceOption::kMin:
      return floating ? wide_float : input;
    case ReduceOption::kAnd:
    case ReduceOption::kOr:
      return DataType::kInt32;
    case ReduceOption::kCount_nonzero:
      return DataType::kInt64;
    case ReduceOption::kSum:
    case ReduceOption::kProd:
      if (floating) return wide_float;
      return input == DataType::kUInt64 ? DataType::kUInt64 : DataType::kInt64;
    default:
      return wide_float;
  }
}

std::string ReduceKernel::GetInit(DataType accum) const {
  GetOpCode();
  const bool floating = TypeTraitsHelper::IsFloattingPoint(accum);
  switch (type_) {
    case ReduceOption::kMax:
      return floating ? "-INFINITY" : TypeTraitsHelper::GetMinValueStr(accum);
    case ReduceOption::kMin:
      return floating ? "INFINITY" : TypeTraitsHelper::GetMaxValueStr(accum);
    case ReduceOption::kProd:
    case ReduceOption::kAnd:
      return "1";
    default:
      return "0";
  }
}

bool ReduceKernel::Verify() const {
  if (!IsSupportedReduceAxes(axes_, input_option_.shape_.ndim())) {
    throw std::runtime_error("Reduce only support consecutive axes or axes is [0,2] or [0,2,3]");
  }
  CheckReduceOperand(input_option_, input_buffer_, "input");
  CheckReduceOperand(output_option_, output_buffer_, "output");
  return true;
}

void ReduceKernel::AddFlags(BuildOption& options, bool with_var) const {
  options.AddOptionIf(type_ == ReduceOption::kAnd || type_ == ReduceOption::kOr,
                      "-DENABLE_REDUCE_LOGICAL");
  options.AddOptionIf(type_ == ReduceOption::kMean, "-DENABLE_REDUCE_MEAN");
  options.AddOptionIf(with_var && type_ == ReduceOption::kVar, "-DENABLE_REDUCE_VAR");
  options.AddOptionIf(type_ == ReduceOption::kCount_nonzero, "-DENABLE_REDUCE_COUNT_NONZERO");
}

void ReduceKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const DataType in_type = input_option_.data_type_;
  const DataType out_type = output_option_.data_type_;
  CheckReduceDeviceType(*session, in_type, name(), "input");
  CheckReduceDeviceType(*session, out_type, name(), "output");
  const DataType accum = GetAccumType(in_type);

  const ReduceFold fold = FoldReduce(input_option_.shape_, axes_);
  axes_ = fold.reduced_groups;
  // Refuses an output of another element count; a zero-dimensional output is one element.
  Shape output_shape = output_option_.shape_.ndim() == 0 ? Shape({1}) : output_option_.shape_;
  output_shape.Reshape_(fold.output_dims);

  if (fold.whole && Count(input_option_.shape_) > kSingleGroupLimit &&
      type_ != ReduceOption::kVar) {
    CompileGlobalReduce(session);
    return;
  }

  const ReduceLaunch launch = PlanReduceLaunch(fold);
  BuildOption options;
  options.AddDefinition("OP", op);
  options.AddDefinitionAutoType("BLOCK_SIZE", kBlockSize);
  options.AddOption(fold.LayoutOption());
  options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(launch.vec_size));
  options.AddDefinitionAutoType("VEC_SIZE_LEFTOVER", static_cast<int>(launch.vec_leftover));
  options.AddDefinition("INIT", GetInit(accum));
  options.AddDefinition("ACCUM_DTYPE", GetDataTypeCode(accum));
  options.AddDefinition("DTYPE", GetDataTypeCode(in_type));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(out_type));
  AddFlags(options, true);

  const std::string function = std::string("reduce_") + fold.FunctionSuffix();
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), function), {"common.h", "reduce.cl"},
                    options, function);
  if (Count(output_option_.shape_) == 0) {
    unit->SetGlobal({0}, {});
    return;
  }

  // An empty reduced extent reads nothing: the output stands in for the input that it lacks.
  const bool empty_input = Count(input_option_.shape_) == 0;
  if (empty_input && (type_ == ReduceOption::kMax || type_ == ReduceOption::kMin)) {
    throw std::runtime_error(MakeMessage("Reduce ", op,
                                         " over an empty extent has no identity: input ",
                                         input_option_.shape_.Str()));
  }
  const Buffer& source = empty_input ? output_buffer_ : input_buffer_;
  const DataType source_type = empty_input ? out_type : in_type;
  ClTensor input_view(Shape(fold.input_dims), source_type, source, {launch.vec_size}, 0, true);
  ClTensor output_view(Shape(fold.output_dims), out_type, output_buffer_, {launch.output_vec}, 0,
                       true);
  unit->local_ = KernelUnit::VectorToNDRange(launch.local);
  unit->SetGlobal(launch.global, {});
  unit->SetArgs(input_view, output_view, static_cast<long>(fold.reduction_size), correction_,
                launch.height, fold.channel, launch.mult_of_vector_size_x);
}

void ReduceKernel::CompileGlobalReduce(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const DataType in_type = input_option_.data_type_;
  const DataType accum = GetAccumType(in_type);
  const int64_t count = Count(input_option_.shape_);
  const auto mult_of_vector_size = static_cast<uint32_t>(count / 4);
  const int leftover = static_cast<int>(count % 4);
  const int64_t wanted = (count / 4 + kBlockSize - 1) / kBlockSize;
  const int64_t device_groups = static_cast<int64_t>(session->max_compute_units_) *
                                static_cast<int64_t>(session->max_work_group_size_) / kBlockSize;
  // At least one group, even on a device whose figures would allow none.
  const int64_t groups = std::max<int64_t>(std::min(wanted, device_groups), 1);

  // The two passes differ in the vector width, the element type read and the function.
  auto pass_options = [&](int vec_size, int leftover_size, DataType read, const char* pass) {
    BuildOption options;
    options.AddDefinition("OP", op);
    options.AddDefinitionAutoType("BLOCK_SIZE", kBlockSize);
    options.AddDefinitionAutoType("VEC_SIZE", vec_size);
    options.AddDefinitionAutoType("VEC_SIZE_LEFTOVER", leftover_size);
    options.AddDefinition("INIT", GetInit(accum));
    options.AddDefinition("DTYPE_OUT", GetDataTypeCode(output_option_.data_type_));
    options.AddDefinition("ACCUM_DTYPE", GetDataTypeCode(accum));
    options.AddDefinition("DTYPE", GetDataTypeCode(read));
    options.AddOption(pass);
    AddFlags(options, false);
    return options;
  };
  BuildOption first = pass_options(4, leftover, in_type, "-DGLOBAL_REDUCE");
  // A CPU device runs a group's items one after another: each item then streams its own run.
  first.AddOptionIf(session->device_.getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU,
                    "-DITEM_RUNS");
  std::shared_ptr<KernelUnit> partial_unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "global_reduce"),
                    {"common.h", "reduce.cl"}, first, "global_reduce");

  internal_mems_.resize(1);
  internal_mems_[0] = MakeBuffer<BufferImpl>(
      std::weak_ptr<SessionImpl>(session), static_cast<unsigned long>(kReadWrite),
      static_cast<long>(groups * TypeTraitsHelper::GetSize(accum)), nullptr);
  partial_unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kBlockSize)});
  partial_unit->SetGlobal({static_cast<size_t>(groups * kBlockSize)}, {});
  partial_unit->SetArgs(input_buffer_, internal_mems_[0], mult_of_vector_size,
                        static_cast<uint32_t>(groups * kBlockSize));

  const BuildOption second = pass_options(1, 0, accum, "-DGLOBAL_REDUCE_TO_SCALAR");
  std::shared_ptr<KernelUnit> scalar_unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "reduce_to_scalar"),
                    {"common.h", "reduce.cl"}, second, "reduce_to_scalar");
  scalar_unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kBlockSize)});
  scalar_unit->SetGlobal({static_cast<size_t>(kBlockSize)}, {});
  scalar_unit->SetArgs(internal_mems_[0], output_buffer_, static_cast<long>(count),
                       static_cast<uint32_t>(groups));
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Reduce",
                        WrapKernelCreator<KernelImpl, ReduceKernel>(&Reduce::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
