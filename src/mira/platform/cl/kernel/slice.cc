/*
 * Builds the device unit that extracts a strided window from a dense tensor. Verify checks the
 * operands and the window on the host; Compile then turns starts and steps into one byte offset
 * and per-axis byte strides, folds the axes beyond the two innermost into a single z range and
 * binds it all to the "slice" kernel. Compile repeats none of the window checks, so it relies on
 * Verify having passed. Both loop over axes from the innermost outwards, so index 0 is the last
 * dimension of the shape.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/copy.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Copies a strided window of the input (a start and a step per axis, the output's extents
// giving the lengths) into the dense output, up to four elements per work item where the
// innermost step is 1.
class SliceKernel : public KernelImpl {
 public:
  SliceKernel(const SliceOption& option, const TensorOption& input_option, const Buffer& input,
              const TensorOption& output_option, Buffer& output)
      : KernelImpl("Slice"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Beyond the operands' memory and types, refuses a window that the device would read outside
  // the input: differing ranks, a negative start, a step below 1, or a last index past the
  // input's extent.
  bool Verify() const override {
    CheckMovementOperand(input_option_, input_, "slice/x");
    CheckMovementOperand(output_option_, output_, "slice/y");
    // Compile takes its one element type from the input and uses it for both tensors, so differing
    // types cannot be served.
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("slice x and y tensor data type must be the same!");
    }
    const std::vector<long>& in = input_option_.shape_.dims();
    const std::vector<long>& out = output_option_.shape_.dims();
    if (in.size() != out.size()) {
      throw std::runtime_error(MakeMessage("slice x of shape ", in, " and y of shape ", out,
                                           " must have the same dimension number!"));
    }
    // An empty output reads nothing, so its window is not checked: a start equal to the extent
    // passes here.
    if (ElementCount(output_option_) == 0) return true;
    for (size_t i = 0; i < in.size(); ++i) {
      const int64_t start = Trailing(option_.starts_, i, 0);
      const int64_t step = Trailing(option_.steps_, i, 1);
      const int64_t extent = in[in.size() - 1 - i];
      const int64_t count = out[out.size() - 1 - i];
      // The order matters: step is known to be at least 1 before it divides. Comparing counts also
      // avoids computing start + (count - 1) * step, which could overflow. With extent 10, start 1
      // and step 3, (10 - 1 - 1) / 3 = 2, so up to 3 elements fit (indices 1, 4, 7) and a fourth
      // is refused.
      if (start < 0 || step < 1 || start >= extent || (count - 1) > (extent - 1 - start) / step) {
        throw std::runtime_error(MakeMessage("slice window of dimension ", in.size() - 1 - i,
                                             " (start ", start, ", step ", step, ", ", count,
                                             " elements) lies outside x extent ", extent, "!"));
      }
    }
    return true;
  }

  ~SliceKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = input_option_.data_type_;
    CheckDeviceDataType(*session, type, "slice/x");
    const std::vector<long> in = Innermost(input_option_.shape_);
    const std::vector<long> out = Innermost(output_option_.shape_);
    const std::vector<int64_t> in_bytes = DenseByteStrides(in, type);
    const std::vector<int64_t> out_bytes = DenseByteStrides(out, type);
    const size_t n = out.size();
    auto extent = [](const std::vector<long>& dims, size_t i) -> long {
      return i < dims.size() ? dims[i] : 1;
    };
    const int64_t x_o = out[0];
    const int64_t y_o = extent(out, 1);
    const int64_t z_o = extent(out, 2);
    int64_t batch = 1;
    for (size_t i = 3; i < n; ++i) batch *= out[i];

    // Vectors need neighbouring input elements, so an innermost step other than 1 falls back to
    // one element per work item.
    const CopyVector vec =
        Trailing(option_.steps_, 0, 1) == 1 ? GetCopyVector(x_o) : CopyVector{1, 0};
    BuildOption options({"-DDTYPE=" + GetDataTypeCode(type), MakeMessage("-DVEC_SIZE=", vec.size)});
    uint32_t product = 1;
    // Records how far apart neighbours on axis k lie in the folded z index. Innermost-first output
    // extents {8, 6, 5, 4, 3} give {1, 5, 20}. The list has at least one entry, even below rank 3.
    for (size_t k = 2; k < std::max<size_t>(n, 3); ++k) {
      fold_shapes_.push_back(product);
      product *= static_cast<uint32_t>(extent(out, k));
    }
    options.AddOptionIf(batch >= 2, "-DFOLDED_BATCH");
    AddRowShiftOption(options, vec.size, vec.leftover);
    int64_t offset = 0;
    // The tables are padded to three entries because the options below read entries 1 and 2 at any
    // rank. Steps scale the input strides only, as the output is dense. For a 4 x 10 input of
    // 4-byte elements with starts {2, 3} and steps {2, 1}, the input strides begin 4, 80 and the
    // offset is 3 * 4 + 2 * 40 = 92.
    for (size_t i = 0; i < std::max<size_t>(n, 3); ++i) {
      const int64_t s_in = i < n ? in_bytes[i] : 1;
      const int64_t s_out = i < n ? out_bytes[i] : 1;
      in_strides_.push_back(static_cast<uint32_t>(Trailing(option_.steps_, i, 1) * s_in));
      out_strides_.push_back(static_cast<uint32_t>(s_out));
      if (i < n) offset += Trailing(option_.starts_, i, 0) * s_in;
    }
    options.AddOptionIf(in_strides_[1] == 0 && in_strides_[2] == 0, "-DIN_1D")
        .AddOptionIf(in_strides_[1] != 0 && in_strides_[2] == 0, "-DIN_2D")
        .AddOptionIf(out_strides_[1] == 0 && out_strides_[2] == 0, "-DOUT_1D")
        .AddOptionIf(out_strides_[1] != 0 && out_strides_[2] == 0, "-DOUT_2D");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "slice.cl"},
                      options, "slice");
    // The unit is still created, with a zero global size, and the return comes before the
    // divisions by input extents, which may be zero here.
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    internal_mems_ = MakeDeviceTables(session, {in_strides_, out_strides_, fold_shapes_});
    // Once the output is known to hold elements, Verify has ensured that each input extent is at
    // least 1, so the divisor is not zero. An input of {2, 3, 4, 5} becomes {6, 4, 5}.
    const Shape src({ElementCount(input_option_) / (extent(in, 1) * in[0]), extent(in, 1), in[0]});
    const Shape dst({z_o * batch, y_o, x_o});
    // Rounds up so that a partial vector gets its own work item: 10 elements at width 4 take 3
    // items.
    const size_t items = static_cast<size_t>((x_o + vec.size - 1) / vec.size);
    unit->SetArgs(ClTensor(src, type, input_, {vec.size}, static_cast<uint32_t>(offset), true),
                  ClTensor(dst, type, output_, {vec.size}, 0, true), internal_mems_[0],
                  internal_mems_[1], internal_mems_[2], static_cast<unsigned>(n),
                  static_cast<unsigned>(items), vec.shift());
    unit->SetGuardedGlobal(items, static_cast<size_t>(y_o), static_cast<size_t>(z_o * batch));
  }

 private:
  SliceOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
  // Compile appends to these three lists and expects them to be empty when it starts.
  std::vector<uint32_t> in_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<uint32_t> fold_shapes_;
  std::vector<Buffer> internal_mems_;
};

namespace {

// The registration is a side effect of initialising this constant; the value itself is not read
// here.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Slice",
                        WrapKernelCreator<KernelImpl, SliceKernel>(&Slice::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
