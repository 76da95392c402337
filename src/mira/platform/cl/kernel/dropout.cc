#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/nn/nn.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/random_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Training dropout: each element kept with probability 1 - p and scaled by 1 / (1 - p), or
// zeroed; the byte mask records 1 for kept and 0 for dropped elements.
class DropoutTrainKernel : public KernelImpl {
 public:
  DropoutTrainKernel(const DropoutTrainOption& option, const TensorOption& input_option,
                     const Buffer& input, const TensorOption& output_option, Buffer& output,
                     const TensorOption& mask_option, Buffer& mask)
      : KernelImpl("DropoutTrain"),
        option_(option),
        input_option_(input_option),
        input_(input),
        output_option_(output_option),
        output_(output),
        mask_option_(mask_option),
        mask_(mask) {}
  ~DropoutTrainKernel() override = default;

  // The device reads the input with the output's type and writes the mask as bytes: anything
  // else would address outside the operands.
  bool Verify() const override {
    const float p = option_.probability_;
    if (!(p >= 0.0f && p <= 1.0f)) {
      throw std::runtime_error(
          MakeMessage("DropoutTrain probability must be between 0 and 1, got ", p));
    }
    CheckFlatOperands(name(), {Operands()[0], Operands()[1]}, FlatTypes::kSame);
    CheckFlatOperands(name(), {Operands()[0], Operands()[2]}, FlatTypes::kAny);
    if (mask_option_.item_size() != 1) {
      throw std::runtime_error(MakeMessage("DropoutTrain mask must have one-byte elements, got ",
                                           mask_option_.data_type_));
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = output_option_.data_type_;
    CheckDeviceElementType(*session, type, "DropoutTrain output");
    const FlatVector vec = GetFlatVector(input_option_.size());
    BuildOption options = VectorOptions(vec);
    options.AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddDefinition("PROBABILITY", MakeFloatStr(option_.probability_, 9));
    const PhiloxState state = TakePhiloxState(*session, std::optional<uint64_t>(), vec.size);
    MakeRandomUnit(*this, session,
                   {"generic", RandomSources("dropout.cl"), "dropout_train_generic"}, options,
                   Operands(), vec, state);
  }

 private:
  // The mask is bound as bytes whatever its one-byte type.
  std::vector<FlatOperand> Operands() const {
    return {{"input", input_option_, input_},
            {"output", output_option_, output_},
            {"mask", mask_option_, mask_}};
  }

  DropoutTrainOption option_;
  TensorOption input_option_;
  Buffer input_;
  TensorOption output_option_;
  Buffer output_;
  TensorOption mask_option_;
  Buffer mask_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "DropoutTrain",
                        WrapKernelCreator<KernelImpl, DropoutTrainKernel>(&DropoutTrain::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
