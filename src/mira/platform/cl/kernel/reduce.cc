#include <algorithm>
#include <cmath>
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
#include "mira/platform/cl/kernel/axis_layout.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// What the float rounding of `correction` misses, itself as a float (0 past float's range).
inline float CorrectionRemainder(double correction) {
  const float high = static_cast<float>(correction);
  return std::isfinite(high) ? static_cast<float>(correction - static_cast<double>(high)) : 0.0f;
}

// Reduces one input over a set of axes with one of nine operations.
class ReduceKernel : public KernelImpl {
 public:
  ReduceKernel(const ReduceOption& option, const TensorOption& input_option,
               const Buffer& input_buffer, const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("Reduce"),
        type_(option.type_),
        axes_(option.axes_),
        correction_(static_cast<float>(option.correction_)),
        correction_lo_(CorrectionRemainder(option.correction_)),
        input_option_(input_option),
        output_option_(output_option),
        input_buffer_(input_buffer),
        output_buffer_(output_buffer) {}
  ~ReduceKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

  std::string GetOpCode() const;
  DataType GetAccumType(DataType input) const;
  // A half product into half is rounded to half after every step, as the framework multiplies.
  bool ProdRoundsToHalf() const {
    return type_ == ReduceOption::kProd && input_option_.data_type_ == DataType::kHalf &&
           output_option_.data_type_ == DataType::kHalf;
  }
  std::string GetInit(DataType accum) const;

 private:
  void CompileGlobalReduce(std::shared_ptr<SessionImpl> session);
  // The layouts on a CPU device, where each work item reduces its own outputs. False when the
  // layout keeps the general kernels (columns narrower than a vector).
  bool CompileItemReduce(std::shared_ptr<SessionImpl> session, const ReduceFold& fold);
  // The definitions after OP and BLOCK_SIZE that every unit shares, and the operation's options.
  void AddFlags(BuildOption& options, bool with_var) const;
  // How a program knows the leftover beside its vectors: fixed when built, or an argument (one
  // program for every length, none included), or there is none.
  enum class Leftover { kDefinition, kArgument, kNone };
  // The options of every reduction program: the operation, vectors of `vec` elements and a
  // leftover as `how` says, elements of type `read` accumulated in the operation's type, the
  // flags, `pass`.
  BuildOption ProgramOptions(int vec, int leftover, Leftover how, DataType read, bool with_var,
                             const char* pass) const;

  ReduceOption::Type type_;
  std::vector<int32_t> axes_;
  // The correction as a float and the float rounding of what that float misses.
  float correction_;
  float correction_lo_;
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
// The first pass of a whole-tensor reduction on a CPU device: runs per compute unit, and the
// fewest vectors in a run.
constexpr int64_t kCpuRunsPerComputeUnit = 32;
constexpr int64_t kCpuMinRun = 64;
// The vector width of the CPU kernels.
constexpr uint32_t kCpuVector = 16;

const char* const kOpCodes[] = {"MAX", "MIN", "SUM", "SUM", "VAR", "PROD", "AND", "OR", "SUM"};

int64_t Count(const Shape& shape) { return shape.ndim() == 0 ? 1 : shape.size(); }

// The signed integer type of `accum`'s size: a lane mask of its vectors.
const char* MaskType(DataType accum) {
  switch (TypeTraitsHelper::GetSize(accum)) {
    case 1:
      return "char";
    case 2:
      return "short";
    case 8:
      return "long";
    default:
      return "int";
  }
}

}  // namespace

std::string ReduceKernel::GetOpCode() const {
  const int code = static_cast<int>(type_);
  if (code < 0 || code >= static_cast<int>(std::size(kOpCodes))) {
    throw std::invalid_argument(MakeMessage("Unsupport reduce operator type: ", code));
  }
  return kOpCodes[code];
}

// Integers stay exact: extrema in their own type, sums and products in 64 bits. Floating types
// accumulate in float as the framework's sums and products do (a half product into half is
// rounded to half after every step), double in double.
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
    case ReduceOption::kProd:
    case ReduceOption::kSum:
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

BuildOption ReduceKernel::ProgramOptions(int vec, int leftover, Leftover how, DataType read,
                                         bool with_var, const char* pass) const {
  const DataType accum = GetAccumType(input_option_.data_type_);
  BuildOption options;
  options.AddDefinition("OP", GetOpCode());
  options.AddDefinitionAutoType("BLOCK_SIZE", kBlockSize);
  options.AddOption(pass);
  options.AddDefinitionAutoType("VEC_SIZE", vec);
  if (how == Leftover::kDefinition) {
    options.AddDefinitionAutoType("VEC_SIZE_LEFTOVER", leftover);
  } else if (how == Leftover::kArgument) {
    options.AddOption("-DRUN_LEFTOVER");
  }
  options.AddDefinition("INIT", GetInit(accum));
  options.AddDefinition("ACCUM_DTYPE", GetDataTypeCode(accum));
  options.AddDefinition("MASK_DTYPE", MaskType(accum));
  options.AddDefinition("DTYPE", GetDataTypeCode(read));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(output_option_.data_type_));
  options.AddOptionIf(ProdRoundsToHalf(), "-DPROD_ROUNDS_TO_HALF");
  AddFlags(options, with_var);
  return options;
}

void ReduceKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const DataType in_type = input_option_.data_type_;
  const DataType out_type = output_option_.data_type_;
  CheckReduceDeviceType(*session, in_type, name(), "input");
  CheckReduceDeviceType(*session, out_type, name(), "output");

  const ReduceFold fold = FoldReduce(input_option_.shape_, axes_);
  axes_ = fold.reduced_groups;
  int64_t output_count = 1;
  for (long extent : fold.output_dims) output_count *= extent;
  CheckOperandElements(output_option_.shape_, output_count, name(), "output");

  // The variance of a whole tensor takes one launch on CPU devices; elsewhere one group.
  if (fold.whole && Count(input_option_.shape_) > kSingleGroupLimit &&
      (type_ != ReduceOption::kVar || session->cpu_device_)) {
    CompileGlobalReduce(session);
    return;
  }

  if (Count(output_option_.shape_) != 0 && Count(input_option_.shape_) != 0 &&
      session->cpu_device_ && CompileItemReduce(session, fold)) {
    return;
  }

  const ReduceLaunch launch = PlanReduceLaunch(fold);
  const BuildOption options =
      ProgramOptions(static_cast<int>(launch.vec_size), static_cast<int>(launch.vec_leftover),
                     Leftover::kDefinition, in_type, true, fold.LayoutOption());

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
  if (launch.tail_guarded && session->cpu_device_) {
    // On CPU devices only columns narrower than a vector come here: at most four items, whose
    // few ranges the device sizes faster than the CPU group list does.
    std::vector<size_t> global = {PadWorkItems(static_cast<int64_t>(launch.global[0]))};
    if (launch.global[2] != 1) global = {global[0], launch.global[1], launch.global[2]};
    unit->SetGlobal(global, {});
  } else {
    SetReduceRanges(*unit, launch);
  }
  unit->SetArgs(input_view, output_view, static_cast<long>(fold.reduction_size), correction_,
                correction_lo_, launch.height, fold.channel, launch.mult_of_vector_size_x);
}

bool ReduceKernel::CompileItemReduce(std::shared_ptr<SessionImpl> session,
                                     const ReduceFold& fold) {
  const std::vector<long>& in = fold.input_dims;
  const bool runs = fold.layout == ReduceFold::Layout::kRow ||
                    fold.layout == ReduceFold::Layout::kOuterInner;
  const long width = in.back();
  if (!runs && width < kCpuVector) return false;

  // Runs take sixteen elements at a time after a leftover; shorter runs the general width. The
  // leftover is an argument, so that rows of any length share the program of their width.
  const FlatVector vec = width >= kCpuVector ? FlatVector{kCpuVector, static_cast<uint32_t>(
                                                                          width % kCpuVector)}
                                             : GetFlatVector(width);
  const BuildOption options = ProgramOptions(
      static_cast<int>(vec.size), 0, runs ? Leftover::kArgument : Leftover::kNone,
      input_option_.data_type_, true, runs ? "-DREDUCE_RUN_ITEMS" : "-DREDUCE_COLUMN_ITEMS");
  const char* function = runs ? "reduce_run_items" : "reduce_column_items";
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(
      session, ConcatenateStrings("::", name(), function), {"common.h", "reduce.cl"}, options,
      function);
  // One item per group, so that the groups spread over the device's threads.
  if (runs) {
    // Rows: [R, L], one run per row. Outer and inner groups: [A, M, B], output b takes the runs
    // at b * B + a * M * B.
    const bool rows = fold.layout == ReduceFold::Layout::kRow;
    const long outputs = rows ? in[0] : in[1];
    const long stride_z = rows ? 0 : in[1] * in[2];
    // Outputs of fewer than kCpuMinRun vectors each share an item with their neighbours.
    const int64_t vectors = std::max<int64_t>(fold.reduction_size / vec.size, 1);
    const int64_t per_item = std::max<int64_t>(kCpuMinRun / vectors, 1);
    unit->local_ = KernelUnit::VectorToNDRange({1});
    unit->SetGlobal({static_cast<size_t>((outputs + per_item - 1) / per_item)}, {});
    unit->SetArgs(input_buffer_, output_buffer_, static_cast<long>(fold.reduction_size),
                  correction_, correction_lo_, fold.channel,
                  static_cast<uint32_t>(width / vec.size), vec.leftover, static_cast<long>(width),
                  stride_z, outputs, static_cast<long>(per_item));
  } else {
    // Columns: [H, W]; middle groups: [A, H, B]. Each item takes four vectors of columns.
    const size_t planes = fold.layout == ReduceFold::Layout::kColumn ? 1 : in[0];
    const size_t per_item = 4 * kCpuVector;
    unit->local_ = KernelUnit::VectorToNDRange({1, 1});
    unit->SetGlobal({(static_cast<size_t>(width) + per_item - 1) / per_item, planes}, {});
    unit->SetArgs(input_buffer_, output_buffer_, static_cast<long>(fold.reduction_size),
                  correction_, correction_lo_, static_cast<int>(in[in.size() - 2]),
                  static_cast<uint32_t>(width));
  }
  return true;
}

void ReduceKernel::CompileGlobalReduce(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const DataType in_type = input_option_.data_type_;
  const DataType accum = GetAccumType(in_type);
  const int64_t count = Count(input_option_.shape_);
  // A CPU device runs a work-group's items one after another on one thread: there each item
  // streams its own run into its own partial value, sixteen elements at a time. Elsewhere the
  // items of a group read side by side and combine through local memory.
  const bool cpu = session->cpu_device_;
  const int vec_size = cpu ? static_cast<int>(kCpuVector) : 4;
  const auto mult_of_vector_size = static_cast<uint32_t>(count / vec_size);
  const int leftover = static_cast<int>(count % vec_size);
  int64_t partials = 0;
  if (cpu) {
    // Enough runs to balance the device's threads, none shorter than a few vectors.
    const int64_t wanted = (mult_of_vector_size + kCpuMinRun - 1) / kCpuMinRun;
    partials = std::min<int64_t>(wanted, static_cast<int64_t>(session->max_compute_units_) *
                                             kCpuRunsPerComputeUnit);
  } else {
    const int64_t wanted = (mult_of_vector_size + kBlockSize - 1) / kBlockSize;
    const int64_t device_groups = static_cast<int64_t>(session->max_compute_units_) *
                                  static_cast<int64_t>(session->max_work_group_size_) / kBlockSize;
    partials = std::min(wanted, device_groups);
  }
  // At least one, even on a device whose figures would allow none.
  partials = std::max<int64_t>(partials, 1);

  // The passes differ in the vector width, the element type read and the function.
  auto pass_options = [&](int vec, int leftover_size, Leftover how, DataType read,
                          const char* pass) {
    return ProgramOptions(vec, leftover_size, how, read, cpu, pass);
  };
  if (cpu) {
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "global_reduce_items"),
        {"common.h", "reduce.cl"},
        pass_options(vec_size, leftover, Leftover::kArgument, in_type, "-DGLOBAL_REDUCE_ITEMS"),
        "global_reduce_items");
    // The partial values (three per run for the variance), and the count of items that have
    // finished, zero between launches.
    const int64_t values = type_ == ReduceOption::kVar ? 3 * partials : partials;
    const uint32_t none_finished = 0;
    internal_mems_ = {
        Scratch(session, static_cast<size_t>(values) * TypeTraitsHelper::GetSize(accum)),
        MakeBuffer<BufferImpl>(std::weak_ptr<SessionImpl>(session),
                               static_cast<unsigned long>(kReadWrite),
                               static_cast<long>(sizeof(none_finished)),
                               const_cast<uint32_t*>(&none_finished))};
    // One item per group, so that the groups spread over the device's threads.
    unit->local_ = KernelUnit::VectorToNDRange({1});
    unit->SetGlobal({static_cast<size_t>(partials)}, {});
    unit->SetArgs(input_buffer_, internal_mems_[0], mult_of_vector_size,
                  static_cast<uint32_t>(leftover), static_cast<uint32_t>(partials),
                  internal_mems_[1], output_buffer_,
                  static_cast<long>(count), correction_, correction_lo_);
    return;
  }

  std::shared_ptr<KernelUnit> partial_unit = MakeSubKernel(
      session, ConcatenateStrings("::", name(), "global_reduce"), {"common.h", "reduce.cl"},
      pass_options(vec_size, leftover, Leftover::kDefinition, in_type, "-DGLOBAL_REDUCE"),
      "global_reduce");
  internal_mems_.resize(1);
  internal_mems_[0] =
      Scratch(session, static_cast<size_t>(partials) * TypeTraitsHelper::GetSize(accum));
  partial_unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kBlockSize)});
  partial_unit->SetGlobal({static_cast<size_t>(partials * kBlockSize)}, {});
  partial_unit->SetArgs(input_buffer_, internal_mems_[0], mult_of_vector_size,
                        static_cast<uint32_t>(partials * kBlockSize));

  const BuildOption second =
      pass_options(1, 0, Leftover::kDefinition, accum, "-DGLOBAL_REDUCE_TO_SCALAR");
  std::shared_ptr<KernelUnit> scalar_unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "reduce_to_scalar"),
                    {"common.h", "reduce.cl"}, second, "reduce_to_scalar");
  scalar_unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kBlockSize)});
  scalar_unit->SetGlobal({static_cast<size_t>(kBlockSize)}, {});
  scalar_unit->SetArgs(internal_mems_[0], output_buffer_, static_cast<long>(count),
                       static_cast<uint32_t>(partials));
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
