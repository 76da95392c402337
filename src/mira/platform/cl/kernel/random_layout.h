#pragma once

// What the Philox random kernels share: the seed and offset a kernel draws from, the element
// types the device can write, and their one flat unit (the one-dimensional scheme of
// flat_layout.h with the generator state bound after the views).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"

namespace mira {
namespace cl {

class SessionImpl;

// A float seed truncated toward zero, a negative one wrapping as 64-bit two's complement; a NaN
// gives 0 and values beyond the 64-bit range saturate.
uint64_t SeedFromFloat(float seed);

// The generator input of one kernel: an explicit seed with offset 0, leaving the session alone;
// otherwise the session's seed and offset, the session's offset then moving on by `advance`.
PhiloxState TakePhiloxState(SessionImpl& session, const std::optional<uint64_t>& seed,
                            uint64_t advance);
PhiloxState TakePhiloxState(SessionImpl& session, const std::optional<float>& seed,
                            uint64_t advance);

// Offset advance of the kernels that draw one whole block per work item.
inline uint64_t BlockAdvance(const FlatVector& vec) { return 4 * ((vec.size + 3) / 4); }

// Refuses bfloat16 and the 8-bit floats where the device lacks their extension, before a build
// fails less clearly. `label` names the tensor in the message.
void CheckDeviceElementType(const SessionImpl& session, DataType type, const std::string& label);

// " -DVEC_SIZE=<width> -DVEC_SIZE_LEFTOVER=<leftover>", the start of every random program's
// option text.
BuildOption VectorOptions(const FlatVector& vec);

// The headers of a random program, then `source`.
std::vector<std::string> RandomSources(const std::string& source);

// The operands as dense one-dimensional views of `vec` lanes.
std::vector<ClTensor> FlatViews(const std::vector<FlatOperand>& operands, const FlatVector& vec);

// Makes the program's unit and, unless it has work, gives it none.
std::shared_ptr<KernelUnit> MakeRandomUnitOf(KernelImpl& kernel,
                                             const std::shared_ptr<SessionImpl>& session,
                                             const FlatProgram& program, const BuildOption& options,
                                             int64_t items);

[[noreturn]] void ThrowBindFailure(const KernelUnit& unit, int status);

// Makes the kernel's one unit over the last operand's n elements, `vec.size` of them per work
// item: binds the operands as flat views, the Philox state, `scalars`, then the item count. The
// global range is padded to whole groups; the program returns past the count. Without elements
// the unit gets no work and nothing is bound.
template <typename... Scalars>
void MakeRandomUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                    const FlatProgram& program, const BuildOption& options,
                    const std::vector<FlatOperand>& operands, const FlatVector& vec,
                    const PhiloxState& state, const Scalars&... scalars) {
  const int64_t n = operands.back().option.size();
  const int64_t items = (n + vec.size - 1) / vec.size;
  std::shared_ptr<KernelUnit> unit = MakeRandomUnitOf(kernel, session, program, options, items);
  if (items == 0) return;
  const int status = SetKernelArgs(unit->kernel_(), 0, FlatViews(operands, vec), state, scalars...,
                                   static_cast<int>(items));
  if (status != CL_SUCCESS) ThrowBindFailure(*unit, status);
}

// A random kernel that fills one output from its option alone.
template <typename Option>
class RandomOutputKernel : public KernelImpl {
 public:
  ~RandomOutputKernel() override = default;

  bool Verify() const override {
    CheckFlatMemory(name(), Operand());
    return true;
  }

 protected:
  RandomOutputKernel(const std::string& name, const Option& option,
                     const TensorOption& output_option, Buffer& output)
      : KernelImpl(name), option_(option), output_option_(output_option), output_(output) {}

  FlatOperand Operand() const { return {"output", output_option_, output_}; }

  // Refuses an output type the device cannot write; otherwise gives the output's vector width
  // and starts `options` with the width definitions, `dtype_name` = the output's type and, for
  // double output, DOUBLE_DRAWS.
  FlatVector StartOptions(const SessionImpl& session, const std::string& dtype_name,
                          BuildOption& options) const {
    CheckDeviceElementType(session, output_option_.data_type_, name() + " output");
    const FlatVector vec = GetFlatVector(output_option_.size());
    options = VectorOptions(vec);
    options.AddDefinition(dtype_name, GetDataTypeCode(output_option_.data_type_));
    if (DoubleDraws()) options.AddDefinitionAutoType<bool>("DOUBLE_DRAWS", true);
    return vec;
  }

  // Double output draws from two words per element (two blocks per work item), all else from one.
  bool DoubleDraws() const { return output_option_.data_type_ == DataType::kDouble; }
  uint64_t Advance(const FlatVector& vec) const {
    return (DoubleDraws() ? 2 : 1) * BlockAdvance(vec);
  }

  Option option_;
  TensorOption output_option_;
  Buffer output_;
};

}  // namespace cl
}  // namespace mira
