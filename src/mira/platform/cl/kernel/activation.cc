/*
 * Applies one activation function to each element of a tensor on an OpenCL device. Verify refuses
 * undefined, non-contiguous or unsuitable operands; Compile then views both tensors as flat runs,
 * selects the function and the type to compute in through build definitions, and binds the
 * option's parameters along with their reciprocals. The form that takes descriptions and buffers
 * wraps them as tensors and shares the rest. Both forms are registered with the OpenCL module
 * during static initialisation.
 */
#include <iterator>
#include <stdexcept>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/tensor.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// y = f(x) for the 16 forward activations of ActivationOption, over contiguous tensors.
class ActivationKernel : public KernelImpl {
 public:
  ActivationKernel(const ActivationOption& option, const Tensor& x, const Tensor& y)
      : KernelImpl("Activation"), option_(option), x_(x), y_(y) {}
  ~ActivationKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  DataType GetConvType(DataType type) const;
  std::string GetOpCode() const;

 private:
  ActivationOption option_;
  Tensor x_;
  Tensor y_;
};

// The same over descriptions and buffers, each tensor from the first byte of its buffer.
class ActivationKernelV1 : public ActivationKernel {
 public:
  ActivationKernelV1(const ActivationOption& option, const TensorOption& x_option, const Buffer& x,
                     const TensorOption& y_option, Buffer& y)
      : ActivationKernel(option, Tensor(x_option, x, 0), Tensor(y_option, y, 0)) {}
  ~ActivationKernelV1() override = default;
};

namespace {

// Indexed by ActivationOption::Type.
// clang-format off
const char* const kActivationOps[] = {
    "CELU", "ELU", "RELU", "RELU6", "SIGMOID", "HARD_SIGMOID", "HARD_SWISH", "MISH", "HARD_TANH",
    "LEAKY_RELU", "GELU", "GELUAPPROXIMATETANH", "SILU", "SELU", "SWISH", "SRELU"};
// clang-format on

}  // namespace

// The type number is used directly as an index into kActivationOps, so the table has to keep the
// order of the enum. Index 2 gives RELU and index 15 gives SRELU; -1 or 16 throws before the table
// is read. The resulting string becomes the OP definition of the program.
std::string ActivationKernel::GetOpCode() const {
  const int code = static_cast<int>(option_.type_);
  if (code < 0 || code >= static_cast<int>(std::size(kActivationOps))) {
    throw std::invalid_argument(MakeMessage("Unsupport activation operator type: ", code));
  }
  return kActivationOps[code];
}

DataType ActivationKernel::GetConvType(DataType type) const {
  // Called only for its check: an unknown activation throws here, before a type is chosen for it.
  GetOpCode();
  const bool integral_relu =
      option_.type_ == ActivationOption::kReLU || option_.type_ == ActivationOption::kReLU6;
  // ReLU and ReLU6 keep integers in their own type, because float cannot hold all of them: an
  // int32 of 16777217 would come back as 16777216.
  if (integral_relu && !TypeTraitsHelper::IsFloattingPoint(type)) return type;
  // Double is computed in double; every other type (half as storage among them) in float.
  return type == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
}

bool ActivationKernel::Verify() const {
  if (!x_.defined()) throw std::runtime_error("Activation x is empty!");
  if (!y_.defined()) throw std::runtime_error("Activation y is empty!");
  // Compile treats each tensor as one flat run of elements, which is only true when no gaps lie
  // between them.
  if (!x_.is_contiguous()) throw std::runtime_error("Activation x must be contiguous!");
  if (!y_.is_contiguous()) throw std::runtime_error("Activation y must be contiguous!");
  CheckFlatOperands(name(), {{"x", x_.option(), x_.storage()}, {"y", y_.option(), y_.storage()}},
                    FlatTypes::kAny);
  return true;
}

void ActivationKernel::Compile(std::shared_ptr<SessionImpl> session) {
  // The single -1 takes in every dimension, so {2, 3, 4} becomes {24} and size(0) below is the
  // element count.
  const Tensor x = x_.Reshape({-1});
  const Tensor y = y_.Reshape({-1});
  const FlatVector vec = GetFlatVector(x.size(0));
  const DataType conv = GetConvType(x.option().data_type_);
  BuildOption options;
  options.AddDefinition("OP", GetOpCode())
      .AddDefinition("CONV_DTYPE", GetDataTypeCode(conv))
      .AddDefinition("CONV_IS_FLOAT", TypeTraitsHelper::IsFloattingPoint(conv) ? "1" : "0")
      .AddDefinition("DTYPE", GetDataTypeCode(x.option().data_type_))
      .AddDefinition("OUT_DTYPE", GetDataTypeCode(y.option().data_type_));
  if (conv == DataType::kDouble) options.AddDefinition("COMPUTE_IN_DOUBLE", "1");
  AddFlatVector(options, vec);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), FlatSources("activation.cl"),
                    options, FlatEntryPoint(name(), vec));
  // Rounded up so that a partial last vector still gets a work item: 10 elements in vectors of 4
  // give (10 + 3) / 4 = 3 items, and 8 elements give 2.
  const int64_t items = (y.option().size() + vec.size - 1) / vec.size;
  // The parameters in the kernel's parameter type: double for double data, else float, with the
  // reciprocals formed in double before any rounding.
  const double alpha = option_.alpha_;
  const double beta = option_.beta_;
  // The vector size turns the stride into the step: for floats in vectors of 4, the stride is 4
  // bytes and the step 16.
  const ClTensor in(x, vec.size, true);
  const ClTensor out(y, vec.size, true);
  const double scale = option_.scale_;
  const double input_scale = option_.input_scale_;
  // This condition has to stay the same as the one for COMPUTE_IN_DOUBLE above. OpenCL checks the
  // byte size of each scalar argument, so a float bound to a double parameter, or the reverse, is
  // an error.
  if (conv == DataType::kDouble) {
    unit->SetArgs(in, out, alpha, beta, 1.0 / alpha, 1.0 / beta, scale, input_scale,
                  static_cast<int>(items), static_cast<int>(vec.leftover));
  } else {
    unit->SetArgs(in, out, static_cast<float>(alpha), static_cast<float>(beta),
                  static_cast<float>(1.0 / alpha), static_cast<float>(1.0 / beta),
                  static_cast<float>(scale), static_cast<float>(input_scale),
                  static_cast<int>(items), static_cast<int>(vec.leftover));
  }
  SetPaddedGlobal(*unit, items);
}

namespace {

// The constant exists for the side effect of its initialiser; its value is not read.
const bool kRegistered = [] {
  ClModule& module = ClModule::singleton();
  RegisterKernelCreator(
      module, "ActivationV1",
      MakeKernelCreator<KernelImpl, ActivationKernelV1, const ActivationOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(module, "Activation",
                        MakeKernelCreator<KernelImpl, ActivationKernel, const ActivationOption&,
                                          const Tensor&, const Tensor&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
