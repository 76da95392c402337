/*
 * Computes an elementwise greatest common divisor with broadcasting on an OpenCL device. Verify
 * validates the operands and refuses floating-point inputs. Compile asks BroadcastLayout for the
 * folded geometry, writes its shapes and strides into the build options, and launches one unit
 * over x, y and the remaining dimensions. Because the geometry is part of the program text,
 * different layouts give different option sets, while the buffers and the row length stay run-time
 * arguments.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// y = gcd(|x0|, |x1|) of two broadcast integer tensors, one element per work item; the geometry
// is compiled into the program instead of device tables.
class GcdKernel : public KernelImpl {
 public:
  GcdKernel(const TensorOption& x0_option, const Buffer& x0, const TensorOption& x1_option,
            const Buffer& x1, const TensorOption& y_option, Buffer& y)
      : KernelImpl("Gcd"),
        x0_option_(x0_option),
        x1_option_(x1_option),
        y_option_(y_option),
        x0_(x0),
        x1_(x1),
        y_(y) {}

  bool Verify() const override {
    ErrorOnInvalidTensor<false>(x0_option_, x0_, "binary/x0");
    ErrorOnInvalidTensor<false>(x1_option_, x1_, "binary/x1");
    ErrorOnInvalidTensor<false>(y_option_, y_, "binary/y");
    if (TypeTraitsHelper::IsFloattingPoint(x0_option_.data_type_) ||
        TypeTraitsHelper::IsFloattingPoint(x1_option_.data_type_)) {
      throw std::runtime_error("gcd x and y tensor data type must have integer types!");
    }
    return true;
  }

  ~GcdKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const BroadcastLayout layout(name(), {&x0_option_, &x1_option_}, y_option_);
    const int ndim = layout.out_ndim();
    // Euclid's loop runs on the magnitudes in an unsigned type as wide as the wider input.
    const int64_t bits = std::max(TypeTraitsHelper::GetBits(x0_option_.data_type_),
                                  TypeTraitsHelper::GetBits(x1_option_.data_type_));
    BuildOption options;
    // The accumulator must hold the magnitude of the most negative value: for a 32-bit input that
    // is 2147483648, which fits uint but not int. The wider input decides, so an 8-bit and a
    // 32-bit operand use uint, and two 8-bit operands use ushort, the narrowest choice.
    options.AddDefinition("IN0_DTYPE", GetDataTypeCode(x0_option_.data_type_))
        .AddDefinition("IN1_DTYPE", GetDataTypeCode(x1_option_.data_type_))
        .AddDefinition("DTYPE", GetDataTypeCode(y_option_.data_type_))
        .AddDefinition("ACC_DTYPE", bits <= 16   ? "ushort"
                                    : bits <= 32 ? "uint"
                                                 : "ulong");
    std::string sequence;
    // Dimensions 0 and 1 are left out of the folded shapes, hence the k - 2 offset into
    // fold_shapes_. With ndim of 5 the loop visits 4, 3 and 2 and the sequence becomes 4,3,2.
    for (int k = ndim - 1; k >= 2; --k) {
      options.AddDefinitionAutoType(MakeMessage("FOLDED_SHAPE_", k),
                                    static_cast<unsigned long>(layout.fold_shapes_[k - 2]));
      sequence += (sequence.empty() ? "" : ",") + std::to_string(k);
    }
    options.AddDefinition("DIM_SEQUENCE", sequence)
        .AddDefinitionAutoType("FOLDED_BATCH", static_cast<unsigned long>(layout.batch()));
    // The order of the tables must match the operand names below, since both arrays are indexed by
    // the same t. The pointers refer into layout, which lives until the end of Compile.
    const std::vector<uint32_t>* tables[] = {&layout.in_strides_[0], &layout.in_strides_[1],
                                             &layout.out_strides_};
    const char* const operands[] = {"IN0", "IN1", "OUT"};
    for (int t = 0; t < 3; ++t) {
      // The innermost stride is published a second time under its own name, so STEP_0 and STRIDE_0
      // of an operand hold the same value.
      options.AddDefinitionAutoType(std::string(operands[t]) + "_STEP_0",
                                    static_cast<unsigned long>((*tables[t])[0]));
    }
    for (size_t i = 0; i < layout.out_strides_.size(); ++i) {
      for (int t = 0; t < 3; ++t) {
        options.AddDefinitionAutoType(MakeMessage(operands[t], "_STRIDE_", i),
                                      static_cast<unsigned long>((*tables[t])[i]));
      }
    }
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"static_assert.h", "nargs.h", "common.h", "gcd.cl"}, options, "gcd");
    unit->SetArgs(x0_, x1_, y_, static_cast<int>(layout.x()));
    // A range has at most three dimensions here, so the batch is multiplied into the third: z of 4
    // and a batch of 6 give 24. FOLDED_BATCH carries the batch count to the program separately.
    unit->SetGuardedGlobal(layout.x(), layout.y(), layout.z() * layout.batch());
  }

 private:
  TensorOption x0_option_;
  TensorOption x1_option_;
  TensorOption y_option_;
  Buffer x0_;
  Buffer x1_;
  Buffer y_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Gcd",
                        WrapKernelCreator<KernelImpl, GcdKernel>(&Gcd::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
