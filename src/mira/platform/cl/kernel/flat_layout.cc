/*
 * Implements the flat elementwise scheme: choosing a vector width, checking operands against their
 * buffers, and binding a kernel over a run of elements. A kernel first has its operands checked,
 * then MakeFlatUnit builds the program and binds views, scalars, item count and, where wanted, the
 * leftover. The binding step repeats none of the checks, so it relies on them having passed.
 * FlatGradientKernel ties both halves together and asks its derived class only for the program and
 * its parameters.
 */
#include "mira/platform/cl/kernel/flat_layout.h"

#include <limits>
#include <stdexcept>

#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// The programs form byte offsets in 32-bit signed integers.
constexpr int64_t kMaxBytes = std::numeric_limits<int32_t>::max();

}  // namespace

// An extent of 10 gives width 4 and leftover 2, 3 gives width 3 and leftover 0, 2 gives width 2
// and leftover 0. Below 5 the leftover is 0, so tail forms are needed only for longer runs.
FlatVector GetFlatVector(int64_t extent) {
  FlatVector vec;
  if (extent <= 0) return vec;
  if (extent == 3) {
    vec.size = 3;
  } else {
    // Halving stops at 1 at the latest, because the extent is at least 1 here.
    vec.size = 4;
    while (vec.size > extent) vec.size /= 2;
  }
  vec.leftover = static_cast<uint32_t>(extent % vec.size);
  return vec;
}

void AddFlatVector(BuildOption& options, FlatVector vec) {
  options.AddDefinitionAutoType<unsigned long>("VEC_SIZE", vec.size);
}

std::string FlatEntryPoint(const std::string& function, FlatVector vec) {
  return vec.leftover != 0 ? function + "_tail" : function;
}

// The zero-byte test comes first because an empty tensor may come without a buffer. The last limit
// is inclusive: 536870911 floats are 2147483644 bytes and pass, one more float makes 2147483648
// and is refused.
void CheckFlatMemory(const std::string& kernel, const FlatOperand& operand) {
  const int64_t bytes = operand.option.bytes();
  if (bytes == 0) return;
  if (operand.buffer.IsEmpty()) {
    throw std::runtime_error(MakeMessage(kernel, " ", operand.role, " buffer is empty!"));
  }
  if (operand.buffer.size() < bytes) {
    throw std::runtime_error(MakeMessage(kernel, " ", operand.role,
                                         " tensor size greater than buffer size: ", bytes, " vs ",
                                         operand.buffer.size()));
  }
  if (bytes > kMaxBytes) {
    throw std::runtime_error(MakeMessage(kernel, " ", operand.role, " of ", bytes,
                                         " bytes is beyond the 32-bit offsets of the device"));
  }
}

void CheckFlatOperands(const std::string& kernel, const std::vector<FlatOperand>& operands,
                       FlatTypes types) {
  // front() on an empty list is undefined, so no operands means nothing to check.
  if (operands.empty()) return;
  const FlatOperand& first = operands.front();
  // The first operand is compared with itself as well, which is harmless and gives it the memory
  // check too.
  for (const FlatOperand& operand : operands) {
    const TensorOption& option = operand.option;
    if (option.size() != first.option.size()) {
      throw std::runtime_error(MakeMessage(kernel, " ", operand.role, " has ", option.size(),
                                           " elements, ", first.role, " has ", first.option.size(),
                                           "!"));
    }
    if (types == FlatTypes::kSame && option.data_type_ != first.option.data_type_) {
      throw std::runtime_error(MakeMessage(kernel, " ", operand.role, " type ", option.data_type_,
                                           " differs from ", first.role, " type ",
                                           first.option.data_type_, "!"));
    }
    if (types == FlatTypes::kSameSize && option.item_size() != first.option.item_size()) {
      throw std::runtime_error(MakeMessage(kernel, " ", operand.role, " element size ",
                                           option.item_size(), " differs from ", first.role,
                                           " element size ", first.option.item_size(), "!"));
    }
    CheckFlatMemory(kernel, operand);
  }
}

std::vector<std::string> FlatSources(const std::string& source) {
  return {"common.h", "elementwise.h", source};
}

ClTensor MakeFlatView(int64_t n, DataType type, const Buffer& buffer, uint32_t vec_size) {
  return ClTensor(Shape({n}), type, buffer, {vec_size}, 0, true);
}

// The counts must not be negative: the casts to size_t would turn them into huge ranges.
void SetPaddedGlobal(KernelUnit& unit, int64_t items, int64_t y, int64_t z) {
  unit.SetGuardedGlobal(static_cast<size_t>(items), static_cast<size_t>(y),
                        static_cast<size_t>(z));
}

// `operands` must not be empty, since the last one supplies the element count. `vec` must be the
// width that the options were built with, or the item count and the program disagree.
void MakeFlatUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                  const FlatProgram& program, const BuildOption& options,
                  const std::vector<FlatOperand>& operands, FlatVector vec,
                  const std::vector<float>& scalars) {
  std::shared_ptr<KernelUnit> unit =
      kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), program.tag),
                           program.sources, options,
                           program.leftover_argument ? FlatEntryPoint(program.function, vec)
                                                     : program.function);
  const int64_t n = operands.back().option.size();
  // The unit is built even so, but it returns before any view is made of a buffer that may be
  // missing.
  if (n == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  // The unit's own binder takes views only in its last call; the scalars follow the views here.
  std::vector<ClTensor> views;
  for (const FlatOperand& operand : operands) {
    views.push_back(
        MakeFlatView(operand.option.size(), operand.option.data_type_, operand.buffer, vec.size));
  }
  // Rounded up, so 10 elements at width 4 take (10 + 3) / 4 = 3 items, the last of which covers
  // elements 6 to 9.
  const int64_t items = (n + vec.size - 1) / vec.size;
  // One index runs through all the calls below, so the order of binding is the order of the
  // program's parameters.
  unsigned int index = 0;
  int status = SetKernelArg(unit->kernel_(), index, views);
  // Binding stops at the first failure, so the status reported below is that of the argument that
  // failed.
  for (size_t i = 0; status == CL_SUCCESS && i < scalars.size(); ++i) {
    status = SetKernelArg(unit->kernel_(), index, scalars[i]);
  }
  if (status == CL_SUCCESS) status = SetKernelArg(unit->kernel_(), index, static_cast<int>(items));
  if (status == CL_SUCCESS && program.leftover_argument) {
    status = SetKernelArg(unit->kernel_(), index, static_cast<int>(vec.leftover));
  }
  if (status != CL_SUCCESS) {
    throw std::runtime_error(
        MakeMessage("Set ", unit->name_, " kernel arguments fail, reason: ", StrErrcode(status)));
  }
  SetPaddedGlobal(*unit, items);
}

FlatInOutKernel::FlatInOutKernel(const std::string& name, const TensorOption& input_option,
                                 const Buffer& input_buffer, const TensorOption& output_option,
                                 Buffer& output_buffer)
    : KernelImpl(name),
      input_option_(input_option),
      output_option_(output_option),
      input_buffer_(input_buffer),
      output_buffer_(output_buffer) {}

FlatInOutKernel::~FlatInOutKernel() = default;

// The entries refer to this kernel's members instead of copying them, so the list must not outlive
// the kernel. The output comes last because MakeFlatUnit counts by the last operand.
std::vector<FlatOperand> FlatInOutKernel::Operands() const {
  return {{"input", input_option_, input_buffer_}, {"output", output_option_, output_buffer_}};
}

FlatGradientKernel::FlatGradientKernel(const std::string& name, FlatTypes types,
                                       const TensorOption& grad_option, const Buffer& grad_buffer,
                                       const TensorOption& input_option, const Buffer& input_buffer,
                                       const TensorOption& output_option, Buffer& output_buffer)
    : KernelImpl(name),
      types_(types),
      grad_option_(grad_option),
      input_option_(input_option),
      output_option_(output_option),
      grad_buffer_(grad_buffer),
      input_buffer_(input_buffer),
      output_buffer_(output_buffer) {}

FlatGradientKernel::~FlatGradientKernel() = default;

// The gradient comes first and is the reference that CheckFlatOperands compares the others with;
// the output comes last and gives the item count.
std::vector<FlatOperand> FlatGradientKernel::Operands() const {
  return {{"grad", grad_option_, grad_buffer_},
          {"input", input_option_, input_buffer_},
          {"output", output_option_, output_buffer_}};
}

bool FlatGradientKernel::Verify() const {
  CheckFlatOperands(name(), Operands(), types_);
  return true;
}

// The width comes from the input's element count and the item count from the output's. They fit
// together because Verify refuses operands of differing counts.
void FlatGradientKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const FlatVector vec = GetFlatVector(input_option_.size());
  Program program = GetProgram();
  // Set here for each derived class, since the leftover is not among the definitions and the
  // program has to receive it as an argument.
  program.program.leftover_argument = true;
  BuildOption options;
  AddFlatVector(options, vec);
  for (const auto& definition : program.definitions) {
    options.AddDefinition(definition.first, definition.second);
  }
  // Decided by the forward operand's type alone, whatever the types of the gradient and the
  // output.
  if (input_option_.data_type_ == DataType::kDouble) options.AddDefinition("COMPUTE_IN_DOUBLE", "1");
  MakeFlatUnit(*this, session, program.program, options, Operands(), vec, program.scalars);
}

}  // namespace cl
}  // namespace mira
