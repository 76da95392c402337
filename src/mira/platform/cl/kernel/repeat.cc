/*
 * Prepares device kernels that lengthen one dimension of a tensor by writing its slices several
 * times in a row. Verify settles that the operands fit together; Compile then reduces both shapes
 * to outer, length and inner extents, picks a kernel variant by the inner extent, and binds
 * buffers and a work range. The copy counts come either from a list on the device or from the
 * ratio of the two lengths. Two creators are registered, one with the list operands and one
 * without, and both lead to the same Compile.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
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

namespace {

// Whether an optional operand was given: a type and some bytes.
bool Given(const TensorOption& option) {
  return option.data_type_ != DataType::kUnknown && option.bytes() != 0;
}

// An operand that was not given passes, because the repeats and cumsum lists are optional.
void CheckInt32(const TensorOption& option, const char* message) {
  if (Given(option) && option.data_type_ != DataType::kInt32) throw std::runtime_error(message);
}

}  // namespace

// Repeats every slice along one dimension as a run of consecutive copies: a count per slice from
// the repeats list with its running sums, or one count from the shapes.
class RepeatInterleaveKernel : public KernelImpl {
 public:
  RepeatInterleaveKernel(const RepeatOption& option, const TensorOption& input_option,
                         const Buffer& input, const TensorOption& repeats_option,
                         const Buffer& repeats, const TensorOption& cumsum_option,
                         const Buffer& cumsum, const TensorOption& output_option,
                         const Buffer& output)
      : KernelImpl("RepeatInterleave"),
        option_(option),
        input_option_(input_option),
        repeats_option_(repeats_option),
        cumsum_option_(cumsum_option),
        output_option_(output_option),
        input_(input),
        repeats_(repeats),
        cumsum_(cumsum),
        output_(output) {}

  // Beyond the operands' types and memory, refuses a dimension outside the input, an output of
  // another type or of other extents off the dimension, and count lists that do not cover the
  // input's slices: the device would reach outside them.
  bool Verify() const override {
    CheckInt32(repeats_option_, "Repeat repeats tensor must be int32 type.");
    CheckInt32(cumsum_option_, "Repeat cumsum tensor must be int32 type.");
    CheckMovementOperand(input_option_, input_, "repeat/x");
    CheckMovementOperand(output_option_, output_, "repeat/y");
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error(MakeMessage("repeat x of type ", input_option_.data_type_,
                                           " and y of type ", output_option_.data_type_,
                                           " differ!"));
    }
    // Building the layout doubles as the axis check: it resolves the dimension against both ranks,
    // so it has to come before in and out are indexed with layout.axis.
    const Layout layout = MakeLayout();
    if (option_.dim_.has_value()) {
      std::vector<long> in = input_option_.shape_.dims();
      std::vector<long> out = output_option_.shape_.dims();
      // The repeated extent is overwritten with the output's so that the comparison covers the
      // other dimensions alone. With x of {2, 3, 4} and y of {2, 6, 4} along dim 1, in becomes {2,
      // 6, 4} and matches. Operands of different rank skip the assignment and fail the comparison
      // anyway.
      if (in.size() == out.size()) in[layout.axis] = out[layout.axis];
      if (in != out) {
        throw std::runtime_error(MakeMessage(
            "repeat y of shape ", output_option_.shape_.dims(), " does not repeat x of shape ",
            input_option_.shape_.dims(), " along dim ", layout.axis, "!"));
      }
    }
    // Lists are matched against the slices just when the device will read them; otherwise neither
    // buffer is bound.
    if (UsesList()) {
      CheckMovementOperand(repeats_option_, repeats_, "repeat/repeats");
      CheckMovementOperand(cumsum_option_, cumsum_, "repeat/cumsum");
      if (repeats_option_.shape_.size() != layout.in_len ||
          ElementCount(cumsum_option_) != layout.in_len) {
        throw std::runtime_error(MakeMessage(
            "repeat repeats of ", repeats_option_.shape_.size(), " and cumsum of ",
            ElementCount(cumsum_option_), " elements do not match x's ", layout.in_len,
            " slices!"));
      }
    }
    return true;
  }

  ~RepeatInterleaveKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = input_option_.data_type_;
    CheckDeviceDataType(*session, type, "repeat/x");
    const Layout layout = MakeLayout();
    const bool list = UsesList();
    // Without a list the count is the ratio of the lengths, so 3 slices growing to 6 give 2.
    // Testing in_len first avoids a division by zero. With a list this is just 1, as the counts
    // come from the buffer.
    const int32_t count =
        list || layout.in_len == 0 ? 1 : static_cast<int32_t>(layout.out_len / layout.in_len);
    // With an inner extent of 1 a slice holds one element per outer index, so the simpler kernel
    // is used, with no vectors and no row shift.
    const bool flat = layout.inner == 1;
    const long vec = flat ? 1 : AdjustVecSize(4, layout.inner);
    const auto width = static_cast<uint32_t>(vec);
    // Elements left after the last full vector. If vec is 4 and inner is 10, this is 2, and the
    // item count further down rounds up to 3 vectors.
    const auto leftover = static_cast<uint32_t>(layout.inner % vec);
    std::vector<long> in_dims = {layout.outer, layout.in_len};
    std::vector<long> out_dims = {layout.outer, layout.out_len};
    // Both views gain the inner dimension together, so source and destination keep the same rank:
    // two for the flat kernel, three otherwise.
    if (!flat) {
      in_dims.push_back(layout.inner);
      out_dims.push_back(layout.inner);
    }
    const std::string function = flat ? "repeat_x" : "repeat";
    BuildOption options({"-DDTYPE=" + GetDataTypeCode(type), MakeMessage("-DVEC_SIZE=", vec)});
    // The list option has to agree with the argument list chosen in bind, since both follow the
    // same flag. Options must be complete before the unit is made from them.
    options.AddOptionIf(list, "-DUSE_REPEATS_LIST").AddOptionIf(layout.outer == 1,
                                                                "-DOUTER_SIZE_ONE");
    AddRowShiftOption(options, width, leftover);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "repeat.cl"},
                      options, function);
    // Nothing to read or nothing to write: the unit gets no work.
    if (ElementCount(input_option_) == 0 || ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const std::vector<uint32_t> vec_sizes = {static_cast<uint32_t>(vec)};
    const ClTensor src(Shape(in_dims), type, input_, vec_sizes, 0, true);
    const ClTensor dst(Shape(out_dims), type, output_, vec_sizes, 0, true);
    // "repeat" takes the shift of its inner vectors before the item count; "repeat_x" has none.
    auto bind = [&](auto... tail) {
      // The list form places the two count buffers between source and destination and adds the
      // output length after the count, so the two argument lists cannot be swapped for one
      // another.
      if (list) {
        unit->SetArgs(src, repeats_, cumsum_, dst, count, static_cast<int32_t>(layout.out_len),
                      tail...);
      } else {
        unit->SetArgs(src, dst, count, tail...);
      }
    };
    if (flat) {
      bind(static_cast<int32_t>(layout.in_len));
      // The range covers input slices, not output ones, so one item is responsible for the whole
      // run of copies of its element.
      unit->SetGuardedGlobal(static_cast<size_t>(layout.in_len), static_cast<size_t>(layout.outer));
    } else {
      // Rounding up gives a partial last vector its own item. The shift is derived from the same
      // width and leftover that were handed to AddRowShiftOption, which keeps argument and build
      // option in step.
      const auto items = static_cast<int32_t>((layout.inner + vec - 1) / vec);
      bind(static_cast<int32_t>(RowShift(width, leftover)), items);
      unit->SetGuardedGlobal(static_cast<size_t>(items), static_cast<size_t>(layout.in_len),
                             static_cast<size_t>(layout.outer));
    }
  }

 private:
  // Extents of the operands seen as outer by length by inner. For x of {2, 3, 4} and dim 1 this is
  // outer 2, in_len 3 and inner 4, with out_len read from y.
  struct Layout {
    int32_t axis;
    int64_t in_len;
    int64_t out_len;
    long outer;
    long inner;
  };

  // The dimension and the extents around it; without a dimension both operands are flat.
  Layout MakeLayout() const {
    std::vector<long> in = input_option_.shape_.dims();
    std::vector<long> out = output_option_.shape_.dims();
    // Both products start at 1, so repeating the first dimension leaves outer at 1 and repeating
    // the last leaves inner at 1.
    Layout layout{0, 0, 0, 1, 1};
    if (!option_.dim_.has_value()) {
      in = {static_cast<long>(ElementCount(input_option_))};
      out = {static_cast<long>(ElementCount(output_option_))};
    } else {
      layout.axis = GetRealAxis(*option_.dim_, in.size());
      // The result is dropped on purpose: the call is there to refuse an axis beyond the output's
      // rank, because out is indexed with it below.
      GetRealAxis(layout.axis, out.size());
    }
    layout.in_len = in[layout.axis];
    layout.out_len = out[layout.axis];
    for (int32_t i = 0; i < layout.axis; ++i) layout.outer *= in[i];
    for (size_t i = layout.axis + 1; i < in.size(); ++i) layout.inner *= in[i];
    return layout;
  }

  // Two or more counts: the device reads the list.
  bool UsesList() const { return Given(repeats_option_) && repeats_option_.shape_.size() >= 2; }

  // Options are held by value, since Verify and Compile read them after the constructor has
  // returned.
  RepeatOption option_;
  TensorOption input_option_;
  TensorOption repeats_option_;
  TensorOption cumsum_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer repeats_;
  Buffer cumsum_;
  Buffer output_;
};

// One count for every slice, from the shapes.
class RepeatKernel : public RepeatInterleaveKernel {
 public:
  // The list operands are passed default-constructed, so the base class takes its path without a
  // list and computes the count from the two lengths.
  RepeatKernel(const RepeatOption& option, const TensorOption& input_option, const Buffer& input,
               const TensorOption& output_option, const Buffer& output)
      : RepeatInterleaveKernel(option, input_option, input, TensorOption(), Buffer(),
                               TensorOption(), Buffer(), output_option, output) {}
};

namespace {

using RepeatCreate = Kernel (*)(std::shared_ptr<IQueueImpl>, const RepeatOption&,
                                const TensorOption&, const Buffer&, const TensorOption&, Buffer&);
using RepeatInterleaveCreate = Kernel (*)(std::shared_ptr<IQueueImpl>, const RepeatOption&,
                                          const TensorOption&, const Buffer&, const TensorOption&,
                                          const Buffer&, const TensorOption&, const Buffer&,
                                          const TensorOption&, Buffer&);

// Registration is a side effect of initializing this constant. The casts are needed because
// Repeat::Create is overloaded: they pick the form without lists for the first name and the form
// with lists for the second.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "Repeat",
      WrapKernelCreator<KernelImpl, RepeatKernel>(static_cast<RepeatCreate>(&Repeat::Create)));
  RegisterKernelCreator(ClModule::singleton(), "Repeat_Interleave",
                        WrapKernelCreator<KernelImpl, RepeatInterleaveKernel>(
                            static_cast<RepeatInterleaveCreate>(&Repeat::Create)));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
