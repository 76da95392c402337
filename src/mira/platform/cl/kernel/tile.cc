/*
 * Repeats a tensor along its dimensions on the device, converting the element type on the way.
 * Verify checks rank and emptiness, and Compile relies on both when it pads the input's shape and
 * divides by its extents. Compile reverses the shapes to innermost first, works out stride and
 * extent tables, uploads them, and launches over the output with all dimensions beyond the second
 * folded into one. The creator is registered with the CL module by a static initializer.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Fills the output by repeating the input cyclically along every dimension (the input padded
// with leading extents of 1), converting the element type; one element per work item.
class TileKernel : public KernelImpl {
 public:
  TileKernel(const TensorOption& input_option, const Buffer& input,
             const TensorOption& output_option, Buffer& output)
      : KernelImpl("Tile"),
        input_option_(input_option),
        input_(input),
        output_option_(output_option),
        output_(output) {}

  // Beyond the operands' memory, refuses an input of higher rank than the output and an empty
  // input for an output with elements: the device would address outside them.
  bool Verify() const override {
    CheckMovementOperand(input_option_, input_, "tile/x");
    CheckMovementOperand(output_option_, output_, "tile/y");
    const std::vector<long>& in = input_option_.shape_.dims();
    const std::vector<long>& out = output_option_.shape_.dims();
    if (in.size() > out.size()) {
      throw std::runtime_error(
          MakeMessage("tile x of shape ", in, " has more dimensions than y of shape ", out, "!"));
    }
    // An empty input is accepted only with an empty output, for which Compile returns before it
    // reads any extent.
    if (ElementCount(output_option_) != 0 && ElementCount(input_option_) == 0) {
      throw std::runtime_error(
          MakeMessage("tile x of shape ", in, " is empty but y of shape ", out, " is not!"));
    }
    return true;
  }

  ~TileKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType in_type = input_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, in_type, "tile/x");
    CheckDeviceDataType(*session, out_type, "tile/y");
    BuildOption options({"-DVEC_SIZE=1", "-DVEC_SIZE_LEFTOVER=0",
                         "-DIN_DTYPE=" + GetDataTypeCode(in_type),
                         "-DOUT_DTYPE=" + GetDataTypeCode(out_type)});
    // The unit is still created for an empty output, but with a global size of zero, and the
    // return keeps zero extents away from the divisions below.
    if (ElementCount(output_option_) == 0) {
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "tile.cl"},
                    options, "tile")
          ->SetGlobal({0}, {});
      return;
    }
    // Innermost first; the input padded with 1s to the output's rank.
    std::vector<long> out(output_option_.shape_.dims().rbegin(),
                          output_option_.shape_.dims().rend());
    if (out.empty()) out.push_back(1);
    std::vector<long> in(input_option_.shape_.dims().rbegin(), input_option_.shape_.dims().rend());
    // The shapes are reversed already, so appending 1s here adds leading dimensions: input {3} for
    // output {2, 3} goes from {3} to {3, 1}, against {3, 2}.
    in.resize(out.size(), 1);
    const std::vector<int64_t> in_bytes = DenseByteStrides(in, in_type);
    const std::vector<int64_t> out_bytes = DenseByteStrides(out, out_type);
    const size_t n = out.size();
    // Tables get at least three entries, so the three innermost dimensions have a slot even for an
    // output of lower rank.
    const size_t rank = std::max<size_t>(n, 3);
    auto at = [](const std::vector<long>& dims, size_t i) -> long {
      return i < dims.size() ? dims[i] : 1;
    };
    int64_t batch = 1;
    for (size_t i = 3; i < n; ++i) batch *= out[i];
    // Each fold_shapes_ entry is the product of the output extents from dimension 2 up to, but not
    // including, its own. Output {5, 2, 3, 4} is {4, 3, 2, 5} reversed, which gives the entries 1
    // and 2 and a batch of 5.
    uint32_t product = 1;
    for (size_t i = 2; i < rank; ++i) {
      fold_shapes_.push_back(product);
      product *= static_cast<uint32_t>(at(out, i));
    }
    options.AddOptionIf(batch >= 2, "-DFOLDED_BATCH")
        .AddOptionIf(out_type == DataType::kBool && in_type != DataType::kBool, "-DCAST_TO_BOOL");
    // The first three in_depth_ entries all repeat the input's extent in dimension 2; from the
    // fourth on, each holds its own dimension's extent. Strides beyond the real rank are filled
    // with 1.
    for (size_t i = 0; i < rank; ++i) {
      in_strides_.push_back(i < n ? static_cast<uint32_t>(in_bytes[i]) : 1);
      in_depth_.push_back(static_cast<uint32_t>(i < 3 ? at(in, 2) : in[i]));
      out_strides_.push_back(i < n ? static_cast<uint32_t>(out_bytes[i]) : 1);
    }
    // The order of this list fixes the indices of internal_mems_ in SetArgs below, so both must
    // change together.
    internal_mems_ =
        MakeDeviceTables(session, {in_strides_, in_depth_, out_strides_, fold_shapes_});
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "tile.cl"},
                      options, "tile");
    // Everything beyond the two innermost dimensions becomes rows: input {2, 3, 4} has 24 / (4 *
    // 3) = 2. The divisor is not zero, since Verify refuses an empty input here.
    const long in_rows = ElementCount(input_option_) / (in[0] * at(in, 1));
    const long out_rows = ElementCount(output_option_) / (out[0] * at(out, 1));
    unit->SetArgs(ClTensor(Shape({in_rows, at(in, 1), in[0]}), in_type, input_, {1}, 0, true),
                  ClTensor(Shape({out_rows, at(out, 1), out[0]}), out_type, output_, {1}, 0, true),
                  internal_mems_[0], internal_mems_[1], internal_mems_[2], internal_mems_[3],
                  static_cast<unsigned>(n), static_cast<unsigned>(in[0]),
                  static_cast<unsigned>(at(in, 1)), static_cast<unsigned>(out[0]));
    unit->SetGuardedGlobal(static_cast<size_t>(out[0]), static_cast<size_t>(at(out, 1)),
                           static_cast<size_t>(out_rows));
  }

 private:
  TensorOption input_option_;
  Buffer input_;
  TensorOption output_option_;
  Buffer output_;
  // Compile appends to these four tables and expects them to be empty when it starts.
  std::vector<uint32_t> in_strides_;
  std::vector<uint32_t> in_depth_;
  std::vector<uint32_t> out_strides_;
  std::vector<uint32_t> fold_shapes_;
  std::vector<Buffer> internal_mems_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Tile",
                        WrapKernelCreator<KernelImpl, TileKernel>(&Tile::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
