/*
 * Expands one tensor to a given output shape on the device, with no change of element type. Verify
 * refuses operands the device could not read correctly; Compile derives the iteration layout,
 * turns it into build definitions, picks the program's entry point and binds the arguments. Within
 * Compile the device tables must exist before Launch, which binds them from the layout.
 */
#include <memory>
#include <stdexcept>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Writes the input broadcast to the output's shape, up to four output elements per work item.
class BroadcastToKernel : public KernelImpl {
 public:
  BroadcastToKernel(const TensorOption& input_option, const Buffer& input,
                    const TensorOption& output_option, Buffer& output)
      : KernelImpl("BroadcastTo"),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Beyond the operands' memory and types, refuses an input that does not broadcast to the
  // output: the device would read past it.
  bool Verify() const override {
    CheckMovementOperand(input_option_, input_, "broadcast_to/x");
    CheckMovementOperand(output_option_, output_, "broadcast_to/y");
    // The program is built with a single DTYPE for both operands, so a differing type has no
    // conversion path here.
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("broadcast_to x and y tensor data type must be the same!");
    }
    const std::vector<long>& in = input_option_.shape_.dims();
    const std::vector<long>& out = output_option_.shape_.dims();
    // Walks the input's leading dimensions beyond the output's rank; each must be 1. For x (2, 3)
    // and y (3), j = 1 reads in[0] = 2 and throws, while x (1, 3) passes.
    for (size_t j = out.size(); j < in.size(); ++j) {
      if (in[in.size() - 1 - j] != 1) {
        throw std::runtime_error(MakeMessage("broadcast_to x of shape ", in,
                                             " has more dimensions than y of shape ", out));
      }
    }
    // Built only for the exception its constructor throws on a mismatch; the temporary is dropped,
    // and Compile computes the layout again to keep it.
    if (ElementCount(output_option_) != 0) {
      BroadcastLayout(name(), {&input_option_}, output_option_);
    }
    return true;
  }

  ~BroadcastToKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, output_option_.data_type_, "broadcast_to/y");
    layout_ = BroadcastLayout(name(), {&input_option_}, output_option_);
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddDefinitionAutoType("VEC_SIZE_IN0", layout_.vec_size_in(0))
        .AddDefinitionAutoType("VEC_SIZE_OUT", layout_.vec_size_out());
    layout_.AddLayoutOptions(options);
    // An empty layout goes without tables, and Launch then binds nothing and sets a range without
    // work items.
    if (!layout_.empty()) layout_.MakeInternalMem(session);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "broadcast.h", "broadcast_to.cl"}, options,
                      layout_.EntryPoint("broadcast_to"));
    // The input comes before the output, matching the order of the stride tables that Launch binds
    // after the buffers.
    layout_.Launch(*unit, {input_, output_});
  }

 private:
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
  // Holds the device tables for the life of the unit.
  BroadcastLayout layout_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "BroadcastTo",
                        WrapKernelCreator<KernelImpl, BroadcastToKernel>(&BroadcastTo::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
