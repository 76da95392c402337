/*
 * Bounds each element of a tensor from below, above or both, with operands of possibly different
 * types and shapes computed in one common type. Verify needs at least one bound and checks shapes
 * and buffers; Compile lays out the three input slots, selects the accumulation type and the
 * program variant, then binds just the buffers that are present. Presence is decided by the two
 * bound buffers alone, and the shape checks, build switches and argument list all follow from it.
 */
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/shape.h"

namespace mira {
namespace cl {

// Limits an input to a lower bound, an upper bound or both; each bound is a tensor broadcast
// against the input, and an absent bound has an empty buffer.
class ClampKernel : public KernelImpl {
 public:
  ClampKernel(const TensorOption& input_option, const Buffer& input, const TensorOption& min_option,
              const Buffer& min, const TensorOption& max_option, const Buffer& max,
              const TensorOption& output_option, const Buffer& output)
      : KernelImpl("Clamp"),
        input_option_(input_option),
        min_option_(min_option),
        max_option_(max_option),
        output_option_(output_option),
        input_(input),
        min_(min),
        max_(max),
        output_(output) {}

  bool Verify() const override {
    // With no lower bound this compares the input's shape with itself, so an absent bound needs no
    // branch of its own.
    if (!CanBroadcastShape(input_option_.shape_, MinOption().shape_)) {
      throw std::runtime_error("Clamp input and min val must be broadcastable.");
    }
    if (!CanBroadcastShape(input_option_.shape_, MaxOption().shape_)) {
      throw std::runtime_error("Clamp input and max val must be broadcastable.");
    }
    if (!HasMin() && !HasMax()) throw std::runtime_error("Clamp needs a min or a max value!");
    // The options of an absent bound are not checked, since its buffer is empty and is never
    // bound.
    CheckBroadcastOperand(input_option_, input_, "clamp/x0");
    if (HasMin()) CheckBroadcastOperand(min_option_, min_, "clamp/x1");
    if (HasMax()) CheckBroadcastOperand(max_option_, max_, "clamp/x2");
    CheckBroadcastOperand(output_option_, output_, "clamp/y");
    return true;
  }

  ~ClampKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // A missing bound keeps its slot as nullptr, so the upper bound stays operand 2 even without a
    // lower one, in line with VEC_SIZE_IN2 and IN2_DTYPE below.
    layout_ = BroadcastLayout(
        name(),
        {&input_option_, HasMin() ? &min_option_ : nullptr, HasMax() ? &max_option_ : nullptr},
        output_option_);
    const DataType in = input_option_.data_type_;
    const DataType lo = MinOption().data_type_;
    const DataType hi = MaxOption().data_type_;
    // Half computes in float; double keeps its precision.
    DataType accum =
        TypeTraitsHelper::IsFloattingPoint(in) && in != DataType::kDouble ? DataType::kFloat : in;
    // Mixed types replace the choice above by promotion over all three. An int32 input with a
    // float min and no max gives hi = int32, so the result is that of promoting int32 with float,
    // then with int32 again. An absent bound thus brings in no further type.
    if (in != lo || in != hi) {
      accum = TypeTraitsHelper::TypePromote(TypeTraitsHelper::TypePromote(in, lo), hi);
    }

    BuildOption options;
    // OP names the bound that was supplied: "MIN" when there is only a lower bound, "MAX" when
    // there is only an upper one.
    options.AddDefinition("OP", HasMin() && HasMax() ? "CLAMP"
                                : HasMin()           ? "MIN"
                                                     : "MAX")
        .AddDefinition("ACCUM_DTYPE", GetDataTypeCode(accum))
        .AddDefinition("IN0_DTYPE", GetDataTypeCode(in))
        .AddDefinition("IN1_DTYPE", GetDataTypeCode(lo))
        .AddDefinition("IN2_DTYPE", GetDataTypeCode(hi))
        .AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddDefinitionAutoType("VEC_SIZE_IN0", layout_.vec_size_in(0))
        .AddDefinitionAutoType("VEC_SIZE_IN1", layout_.vec_size_in(1))
        .AddDefinitionAutoType("VEC_SIZE_IN2", layout_.vec_size_in(2))
        .AddDefinitionAutoType("VEC_SIZE", layout_.vec_size_out());
    layout_.AddLayoutOptions(options);
    // These switches use the same tests as the buffer list below; the two must stay in step, or
    // the program's arguments would no longer match what is bound.
    options.AddOptionIf(HasMin(), "-DSUPPORT_MIN_OP").AddOptionIf(HasMax(), "-DSUPPORT_MAX_OP");
    layout_.MakeInternalMem(session);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "clamp"),
                      {"common.h", "broadcast.h", "clamp.cl"}, options,
                      layout_.EntryPoint("Clamp"));
    // Absent bounds are left out here although the layout still has a table for each of its three
    // inputs. With only a max, Launch binds input, max and output, then five tables: three for the
    // inputs, one for the output and the fold table.
    std::vector<Buffer> buffers = {input_};
    if (HasMin()) buffers.push_back(min_);
    if (HasMax()) buffers.push_back(max_);
    buffers.push_back(output_);
    layout_.Launch(*unit, buffers);
  }

 private:
  // Looks at the buffer, not the option, so whatever min_option_ holds is ignored when the buffer
  // is empty.
  bool HasMin() const { return !min_.IsEmpty(); }
  bool HasMax() const { return !max_.IsEmpty(); }
  // An absent bound takes the input's shape and type wherever one is needed.
  const TensorOption& MinOption() const { return HasMin() ? min_option_ : input_option_; }
  const TensorOption& MaxOption() const { return HasMax() ? max_option_ : input_option_; }

  TensorOption input_option_;
  TensorOption min_option_;
  TensorOption max_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer min_;
  Buffer max_;
  Buffer output_;
  // Assigned in Compile; keeps the table buffers that Launch binds for as long as the kernel
  // lives.
  BroadcastLayout layout_;
};

namespace {

// Nothing reads the value: initialising it runs the registration during static initialisation.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Clamp",
                        WrapKernelCreator<KernelImpl, ClampKernel>(&Clamp::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
