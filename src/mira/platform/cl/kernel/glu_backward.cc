/*
 * Builds the OpenCL kernel for the gradient of a gated linear unit. Verify requires an even split
 * axis and checks the three operands' memory. Compile folds the tensors to three dimensions around
 * that axis, so that the program has to handle a split along x or y and no other case. The
 * gradient has half the input's extent on the axis, while the output has the input's full extent,
 * and the work range follows the output.
 */
#include <stdexcept>

#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradient of the gated linear unit a * sigmoid(b), a and b the halves of the input along the
// axis: sigmoid(b) * g into the first half, sigmoid(b) * (1 - sigmoid(b)) * a * g into the second.
class GLUBackwardKernel : public KernelImpl {
 public:
  GLUBackwardKernel(const GLUBackwardOption& option, const TensorOption& grad_option,
                    const Buffer& grad_buffer, const TensorOption& input_option,
                    const Buffer& input_buffer, const TensorOption& output_option,
                    Buffer& output_buffer)
      : KernelImpl("GLUBackward"),
        option_(option),
        grad_option_(grad_option),
        input_option_(input_option),
        output_option_(output_option),
        grad_buffer_(grad_buffer),
        input_buffer_(input_buffer),
        output_buffer_(output_buffer) {}
  ~GLUBackwardKernel() override = default;

  bool Verify() const override {
    // Compile halves this extent with integer division, so an odd one would lose an element: 5
    // would give halves of 2, while 6 gives 3 and 3.
    if (input_option_.shape_[option_.axis_] % 2 != 0) {
      throw std::runtime_error("Havling dim must be even!");
    }
    CheckFlatMemory(name(), {"grad", grad_option_, grad_buffer_});
    CheckFlatMemory(name(), {"input", input_option_, input_buffer_});
    CheckFlatMemory(name(), {"output", output_option_, output_buffer_});
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const Shape& in = input_option_.shape_;
    const long dim = in[option_.axis_];
    const int rank = static_cast<int>(in.ndim());
    // The loops below compare plain dimension indices with the axis, so a negative one is made
    // non-negative first: -1 on rank 3 becomes 2.
    const int axis = option_.axis_ < 0 ? option_.axis_ + rank : option_.axis_;
    long outer = 1;
    long inner = 1;
    // Dimensions before the axis multiply into outer, those after it into inner; either product
    // stays 1 when there are none.
    for (int i = 0; i < axis; ++i) outer *= in.dims()[i];
    for (int i = axis + 1; i < rank; ++i) inner *= in.dims()[i];
    const bool last = axis == rank - 1;
    // The split runs along x (AXIS 0) for the last axis, else along y (AXIS 1).
    const Shape fold = last ? Shape({1, outer, dim}) : Shape({outer, dim, inner});
    // Same folding with the axis halved. Input [2, 6, 5] on axis 1 folds to {2, 6, 5} with a
    // gradient of {2, 3, 5}; input [2, 3, 8] on its last axis folds to {1, 6, 8} with a gradient
    // of {1, 6, 4}.
    const Shape grad_fold = last ? Shape({1, outer, dim / 2}) : Shape({outer, dim / 2, inner});
    const Shape grad_shape = grad_option_.shape_.Reshape(grad_fold.dims());
    const Shape out_shape = output_option_.shape_.Reshape(fold.dims());
    // AXIS and HALF_AXIS_SIZE are compiled in, so another split extent needs another program. The
    // vector size of 1 goes with a range that has one work item for each element along x.
    BuildOption options({"-DVEC_SIZE=1", "-DVEC_SIZE_LEFTOVER=0",
                         "-DIN_DTYPE=" + GetDataTypeCode(input_option_.data_type_),
                         "-DOUT_DTYPE=" + GetDataTypeCode(output_option_.data_type_),
                         "-DGRAD_DTYPE=" + GetDataTypeCode(grad_option_.data_type_),
                         MakeMessage("-DAXIS=", last ? 0 : 1),
                         MakeMessage("-DHALF_AXIS_SIZE=", dim / 2)});
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      FlatSources("glu_backward.cl"), options, "glu_backward");
    // An empty output leaves the unit with a zero range and no arguments.
    if (out_shape.size() == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const long x = fold.dims()[2];
    // The input can use fold directly because fold is computed from its own extents and keeps
    // their product.
    unit->SetArgs(ClTensor(grad_shape, grad_option_.data_type_, grad_buffer_, {1}, 0, true),
                  ClTensor(fold, input_option_.data_type_, input_buffer_, {1}, 0, true),
                  ClTensor(out_shape, output_option_.data_type_, output_buffer_, {1}, 0, true),
                  static_cast<int>(x));
    // The range spans both halves of the split axis, twice the gradient's extent there, so x is
    // the full 8 in the last-axis example above and not 4.
    SetPaddedGlobal(*unit, x, fold.dims()[1], fold.dims()[0]);
  }

 private:
  GLUBackwardOption option_;
  TensorOption grad_option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer grad_buffer_;
  Buffer input_buffer_;
  Buffer output_buffer_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "GLUBackward",
                        WrapKernelCreator<KernelImpl, GLUBackwardKernel>(&GLUBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
