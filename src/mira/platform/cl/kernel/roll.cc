/*
 * Sets up a device kernel that rotates a tensor along chosen dimensions, or as one flat sequence
 * when no axes are given. Compile normalizes the shifts, lists extents, strides and shifts
 * innermost first, uploads those lists as small device tables and binds them after the input and
 * output buffers. Dimensions beyond the second are folded into the third range dimension. The
 * tables have to be filled before MakeInternalMem uploads them, and uploaded before the arguments
 * are bound.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Rotates a tensor along some dimensions (or, without axes, as one flat sequence); positive
// shifts move elements towards higher coordinates. One element per work item.
class RollKernel : public KernelImpl {
 public:
  RollKernel(RollOption option, const TensorOption& input_option, const Buffer& input,
             const TensorOption& output_option, Buffer& output)
      : KernelImpl("Roll"),
        option_(std::move(option)),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Beyond the operands' memory and the option's lists, refuses an axis outside the input and an
  // output of another shape or type: the device would write outside it.
  bool Verify() const override {
    CheckMovementOperand(input_option_, input_, "roll/x");
    CheckMovementOperand(output_option_, output_, "roll/y");
    if (option_.shifts_.empty()) throw std::runtime_error("Shifts is required!");
    if (!option_.axes_.empty() && option_.axes_.size() != option_.shifts_.size()) {
      throw std::runtime_error("Shifts and axes size must align!");
    }
    if (input_option_.data_type_ != output_option_.data_type_ ||
        input_option_.shape_.dims() != output_option_.shape_.dims()) {
      throw std::runtime_error(MakeMessage(
          "roll x of shape ", input_option_.shape_.dims(), " and type ", input_option_.data_type_,
          " and y of shape ", output_option_.shape_.dims(), " and type ",
          output_option_.data_type_, " differ!"));
    }
    // The result is dropped; the call is there to refuse an axis outside the rank.
    for (int32_t axis : option_.axes_) GetRealAxis(axis, Extents().size());
    return true;
  }

  ~RollKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = input_option_.data_type_;
    CheckDeviceDataType(*session, type, "roll/x");
    std::vector<long> extents = Extents();
    std::vector<int32_t> axes;
    for (int32_t axis : option_.axes_) axes.push_back(GetRealAxis(axis, extents.size()));
    // The flat roll is treated as a rank 1 tensor holding the total element count, so the rest of
    // the method needs no separate path.
    if (axes.empty()) {
      extents = {static_cast<long>(ElementCount(input_option_))};
      axes = {0};
    }
    const size_t ndim = extents.size();
    BuildOption options;
    options.AddDefinitionAutoType("DIMS", static_cast<int64_t>(ndim));
    options.AddDefinition("DTYPE", GetDataTypeCode(type));
    const std::vector<std::string> sources = {"common.h", "roll.cl"};
    const std::string key = ConcatenateStrings("::", name(), "test");
    // Returning here also protects the shift arithmetic below, which takes remainders by the
    // extents and needs them nonzero.
    if (ElementCount(input_option_) == 0) {
      MakeSubKernel(session, key, sources, options, "roll")->SetGlobal({0}, {});
      return;
    }
    std::vector<int64_t> shift(ndim, 0);
    for (size_t i = 0; i < axes.size(); ++i) {
      const int64_t e = extents[axes[i]];
      // Shifts naming the same axis add up, and the double remainder brings negatives into 0 to e
      // - 1. With e = 5, a shift of -2 becomes 3, and shifts of 4 and 3 on one axis become 2.
      shift[axes[i]] = ((shift[axes[i]] + option_.shifts_[i]) % e + e) % e;
      if (option_.axes_.empty()) break;  // The flat roll takes the first shift alone.
    }
    const std::vector<long> inner(extents.rbegin(), extents.rend());
    fold_shapes_ = FoldShapes(inner);
    options.AddOptionIf(FoldedBatch(inner) >= 2, "-DFOLDED_BATCH");
    uint32_t stride = 1;
    // The lists are padded to three entries because in_strides_[1] and in_strides_[2] are read
    // below whatever the rank. A stride of 0 marks padding. Extents {3, 4} give strides 1, 4, 0,
    // which selects the 2D option; {2, 3, 4} gives 1, 4, 12 and neither option.
    for (size_t i = 0; i < std::max<size_t>(ndim, 3); ++i) {
      const bool real = i < ndim;
      const int64_t e = real ? inner[i] : 1;
      const int64_t s = real ? shift[ndim - 1 - i] : 0;
      in_shapes_.push_back(static_cast<uint32_t>(e));
      in_strides_.push_back(real ? stride : 0);
      out_strides_.push_back(real ? stride : 0);
      // For a real dimension the stored shift lies in 1 to e: with e = 5, a shift of 2 stays 2
      // while a shift of 0 is stored as 5.
      kernel_shift_.push_back(real ? static_cast<uint32_t>(e - (e - s) % e) : 0);
      if (real) stride *= static_cast<uint32_t>(e);
    }
    options.AddOptionIf(in_strides_[1] == 0 && in_strides_[2] == 0, "-DIN_1D")
        .AddOptionIf(in_strides_[1] != 0 && in_strides_[2] == 0, "-DIN_2D");
    MakeInternalMem(session);
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "roll");
    // The table order is fixed by MakeInternalMem: extents, input strides, output strides, fold
    // shapes, shifts.
    unit->SetArgs(input_, output_, internal_mems_[0], internal_mems_[1], internal_mems_[2],
                  internal_mems_[3], internal_mems_[4], static_cast<int32_t>(ndim));
    const long x = inner[0];
    const long y = ndim > 1 ? inner[1] : 1;
    // The two innermost dimensions keep their own range and the others share the third. Extents
    // {2, 3, 4, 5} give 5, 4 and 120 / 20 = 6.
    unit->global_ = KernelUnit::VectorToNDRange(
        {static_cast<size_t>(x), static_cast<size_t>(y),
         static_cast<size_t>(ElementCount(input_option_) / (x * y))});
  }

  // Reordering this list means reordering the kernel's arguments too, since Compile binds the
  // buffers by index.
  void MakeInternalMem(const std::shared_ptr<SessionImpl>& session) {
    internal_mems_ = MakeDeviceTables(
        session, {in_shapes_, in_strides_, out_strides_, fold_shapes_, kernel_shift_});
  }

 private:
  // The input's extents; a tensor without dimensions is one element of rank 1.
  std::vector<long> Extents() const {
    std::vector<long> extents = input_option_.shape_.dims();
    if (extents.empty()) extents.push_back(1);
    return extents;
  }

  RollOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
  // These lists start empty and Compile appends to them, so their lengths match the rank when it
  // runs once per object.
  std::vector<uint32_t> in_shapes_;
  std::vector<uint32_t> in_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<uint32_t> fold_shapes_;
  std::vector<uint32_t> kernel_shift_;
  std::vector<Buffer> internal_mems_;
};

namespace {

// Initializing this constant registers the creator under the name "Roll".
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Roll",
                        WrapKernelCreator<KernelImpl, RollKernel>(&Roll::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
