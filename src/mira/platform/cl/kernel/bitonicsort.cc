/*
 * Plans a bitonic sort along one dimension as one or more program launches. The tensor is folded
 * to outer, sorted and inner extents, and Compile picks a plan from the line length and the device
 * limits: CompileOnePass makes a single unit whose work-group handles a whole line, while
 * CompileMultiPass appends a unit per network pass and uses the temporaries. Both read the
 * operands from slots filled by the constructor, whose number also tells whether positions are
 * wanted. Verify checks the temporaries' extents, and the remaining operand checks happen in
 * Compile, where the session is available.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/reduction.h"
#include "mira/kernel/operand_check.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/axis_layout.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// The single-pass form keeps a line of up to this many keys, with their positions, in local
// memory.
constexpr int64_t kOnePassKeys = 2048;

// One operand of a sort: its description and buffer.
struct SortOperand {
  // Both pointers are borrowed from the derived constructor's arguments. The base constructor
  // copies what they point to and doesn't keep them.
  const TensorOption* option;
  const Buffer* buffer;
};

}  // namespace

// Sorts a tensor along one dimension with a bitonic network: in one launch per line in local
// memory when the line fits, otherwise one launch per pass of the network over the caller's
// temporaries. The two registered forms differ only in whether positions come out.
class BitonicSortBase : public KernelImpl {
 public:
  // The outputs must come in slot order: temp, temp_indices, values, indices, or just temp,
  // values. Later code finds them by position alone.
  BitonicSortBase(const char* name, const BitonicSortOption& option, const TensorOption& input,
                  const Buffer& input_buffer, std::vector<SortOperand> outputs)
      : KernelImpl(name), option_(option), input_option_(input), input_buffer_(input_buffer) {
    for (const SortOperand& o : outputs) {
      options_.push_back(*o.option);
      buffers_.push_back(*o.buffer);
    }
  }

  // Looks only at the extent along the sorted dimension. By the formula in the message, 5 keys
  // need a temporary of 4, half of the padded length 8.
  bool Verify() const override {
    const int64_t extent = input_option_.shape_[option_.dim_];
    const int64_t scratch = detail::SortScratchSize(extent);
    if (options_[kTemp].shape_[option_.dim_] != scratch) {
      throw std::runtime_error(
          "temp tensor's axis_size should be 2^n, n = max(ceil(log2(input_axis_size/2)),0)");
    }
    // Slot 1 holds the values in the form without positions, so with_indices() has to be tested
    // first. Comparing with temp is enough, as temp has already passed the check above.
    if (with_indices() &&
        options_[kTempIndices].shape_[option_.dim_] != options_[kTemp].shape_[option_.dim_]) {
      throw std::runtime_error(
          "temp_indices tensor's axis_size should be 2^n, n = "
          "max(ceil(log2(input_axis_size/2)),0)");
    }
    return true;
  }

  // Checks the operands first, then chooses the plan. An input without elements returns after the
  // checks and leaves the kernel with no unit.
  void Compile(std::shared_ptr<SessionImpl> session) override {
    const AxisFold fold = FoldAxis(input_option_.shape_, option_.dim_);
    CheckFold32(fold, name());
    CheckReduceDeviceType(*session, input_option_.data_type_, name(), "input");
    CheckReduceOperand(input_option_, input_buffer_, "input");
    const char* roles[] = {"temp", "temp_indices", "values", "indices"};
    for (size_t i = 0; i < options_.size(); ++i) {
      // The two-slot form uses every other role: slot 0 is "temp" and slot 1 is roles[2],
      // "values".
      const char* role = roles[with_indices() ? i : i * 2];
      CheckReduceDeviceType(*session, options_[i].data_type_, name(), role);
      CheckReduceOperand(options_[i], buffers_[i], role);
    }
    // One sorted value (and position) per input element.
    for (size_t i = with_indices() ? 2 : 1; i < options_.size(); ++i) {
      CheckOperandElements(options_[i].shape_, fold.size(), name(),
                           roles[with_indices() ? i : i * 2]);
    }
    if (input_option_.shape_.size() == 0) return;  // Nothing to sort: no unit.

    // Finds the smallest stages for which 2 << stages covers the line. With 5 keys, 2 and 4 are
    // too small and 8 fits, so stages = 2 and pairs = 4: half the padded length, one work item per
    // compared pair. Lines of one or two keys give stages = 0 and one pair.
    int stages = 0;
    while ((int64_t{2} << stages) < fold.extent) ++stages;
    const size_t pairs = size_t{1} << stages;
    const uint64_t key_bytes =
        TypeTraitsHelper::GetSize(ExtremumCompareType(input_option_.data_type_));
    // Sized for the full 2048 keys with positions, even when the line is shorter or positions
    // aren't wanted. A 4-byte comparison type gives 2048 * (4 + 4) = 16384 bytes.
    const uint64_t one_pass_bytes = kOnePassKeys * (key_bytes + sizeof(uint32_t));
    // Stage 10 means 1024 pairs, which is the 2048-key limit. The work-group limit is compared
    // with pairs, not keys, since each work item takes a pair.
    const bool one_pass = stages <= 10 && pairs <= session->max_work_group_size_ &&
                          one_pass_bytes <= session->local_mem_size_;
    if (one_pass) {
      CompileOnePass(session, fold, stages);
    } else {
      CompileMultiPass(session, fold, stages);
    }
  }

 protected:
  // Output slots: with positions temp, temp_indices, values, indices; else temp, values.
  static constexpr size_t kTemp = 0;
  // Valid only with positions; otherwise this slot holds the values.
  static constexpr size_t kTempIndices = 1;

  // The slot count is the only record of which form this is, so a new output slot in either form
  // would break this test.
  bool with_indices() const { return options_.size() == 4; }
  size_t values_slot() const { return with_indices() ? 2 : 1; }

 private:
  // The tensor folded as the sort sees it, keeping its own extent along the sorted dimension.
  ClTensor View(const AxisFold& fold, const TensorOption& option, const Buffer& buffer) const {
    // Taken from the operand rather than the fold, because the temporaries are shorter or longer
    // than the input along this dimension.
    const long extent = option.shape_[option_.dim_];
    std::vector<long> dims;
    // last() is tested before axis == 0, here and in Global, so a one-dimensional tensor takes the
    // {outer, extent} form. Shape {2, 3, 4} sorted along dimension 1 keeps three extents: outer 2,
    // sorted 3, inner 4.
    if (fold.last()) {
      dims = {static_cast<long>(fold.outer), extent};
    } else if (fold.axis == 0) {
      dims = {extent, static_cast<long>(fold.inner)};
    } else {
      dims = {static_cast<long>(fold.outer), extent, static_cast<long>(fold.inner)};
    }
    return ClTensor(Shape(dims), option.data_type_, buffer, {1}, 0, true);
  }

  std::string BaseFunction(const AxisFold& fold) const {
    return fold.last() ? "bitonicsort_axis0" : "bitonicsort_axis1";
  }

  // The global range with `pairs` work items along the sorted direction.
  static std::vector<size_t> Global(const AxisFold& fold, size_t pairs) {
    // Ranges run innermost first, the reverse of View. For {2, 3, 4} sorted along dimension 1, 3
    // keys need 2 pairs and the range is {4, 2, 2}.
    if (fold.last()) return {pairs, static_cast<size_t>(fold.outer)};
    if (fold.axis == 0) return {static_cast<size_t>(fold.inner), pairs};
    return {static_cast<size_t>(fold.inner), pairs, static_cast<size_t>(fold.outer)};
  }

  // Makes one unit that sorts each line inside a single work-group. The temporaries are not bound
  // here, although Verify still requires their extents.
  void CompileOnePass(const std::shared_ptr<SessionImpl>& session, const AxisFold& fold,
                      int stages) {
    const size_t pairs = size_t{1} << stages;
    const TensorOption& values = options_[values_slot()];
    // The work-group size is compiled into the program, so it must equal the local range set at
    // the end of this method.
    BuildOption options({MakeMessage("-DLOCAL_SIZE0=", pairs),
                         "-DDTYPE_IN=" + GetDataTypeCode(input_option_.data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(values.data_type_)});
    if (with_indices()) {
      options.AddOption("-DDTYPE_INDICES=" + GetDataTypeCode(options_[3].data_type_));
      options.AddOption("-DWITH_INDICES");
    }
    options.AddOptionIf(!fold.last() && fold.axis != 0, "-DIS_3D");
    options.AddOptionIf(option_.descending_, "-DDESCENDING");
    AddSortKeyDefinitions(options, input_option_.data_type_, option_.descending_);
    const std::string function = BaseFunction(fold);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                      {"common.h", "sort_order.h", "bitonicsort_noloop.cl"}, options, function);
    const ClTensor in = View(fold, input_option_, input_buffer_);
    const ClTensor out = View(fold, values, buffers_[values_slot()]);
    // Positions are bound before the values, the opposite of their slot order.
    if (with_indices()) {
      unit->SetArgs(in, View(fold, options_[3], buffers_[3]), out, stages,
                    static_cast<int>(fold.extent));
    } else {
      unit->SetArgs(in, out, stages, static_cast<int>(fold.extent));
    }
    unit->global_ = KernelUnit::VectorToNDRange(Global(fold, pairs));
    // The group spans all pairs of a line and is 1 in the other directions, so no two lines share
    // a group. Its rank and the place of pairs must match Global: three entries by default, two
    // when the sorted dimension is last or first.
    std::vector<size_t> local = {1, pairs, 1};
    if (fold.last()) local = {pairs, 1};
    if (fold.axis == 0 && !fold.last()) local = {1, pairs};
    unit->local_ = KernelUnit::VectorToNDRange(local);
  }

  // Appends the units in the order the network needs them, since a pass works on the result of the
  // one before. Stage s has s + 1 passes, which makes (stages + 1) * (stages + 2) / 2 units: 78
  // for 4096 keys, where stages = 11.
  void CompileMultiPass(const std::shared_ptr<SessionImpl>& session, const AxisFold& fold,
                        int stages) {
    const TensorOption& values = options_[values_slot()];
    // True when the line is not a power of two of at least 2. For 3000 keys stages is 11, and the
    // network covers 4096 places.
    const bool padded = (int64_t{2} << stages) != fold.extent;
    // Without positions the padding is told apart by its key alone, which an integer scratch
    // cannot hold.
    if (!with_indices() && padded && !TypeTraitsHelper::IsFloattingPoint(values.data_type_)) {
      throw std::runtime_error(MakeMessage(name(), " cannot pad ", fold.extent, " keys of type ",
                                           GetDataTypeCode(values.data_type_),
                                           " beyond one work-group; sort with indices instead"));
    }
    const std::string base = BaseFunction(fold);
    const ClTensor in = View(fold, input_option_, input_buffer_);
    const ClTensor temp = View(fold, options_[kTemp], buffers_[kTemp]);
    const ClTensor out = View(fold, values, buffers_[values_slot()]);
    const size_t pairs = size_t{1} << stages;
    for (int s = 0; s <= stages; ++s) {
      for (int p = 0; p <= s; ++p) {
        BuildOption options;
        options.AddOption("-DIN_DTYPE=" + GetDataTypeCode(input_option_.data_type_));
        if (with_indices()) {
          options.AddOption("-DINDICES_DTYPE=" + GetDataTypeCode(options_[3].data_type_));
        }
        // LAST_LOOP marks only the final pass of the final stage. With stages = 0 the single unit
        // is both the first and the last.
        options.AddOption("-DOUT_DTYPE=" + GetDataTypeCode(values.data_type_))
            .AddOptionIf(with_indices(), "-DWITH_INDICES")
            .AddOptionIf(!fold.last() && fold.axis != 0, "-DIS_3D")
            .AddOptionIf(option_.descending_, "-DDESCENDING")
            .AddOptionIf(s == stages && p == stages, "-DLAST_LOOP");
        AddSortKeyDefinitions(options, input_option_.data_type_, option_.descending_);
        // Stage 0 has a single pass, so "_init" is used for exactly one unit.
        const std::string function = base + (s == 0 ? "_init" : "_loop");
        std::shared_ptr<KernelUnit> unit =
            MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                          {"common.h", "sort_order.h", "bitonicsort.cl"}, options, function);
        // Falls from s to 0 within a stage: for s = 2 the passes get shifts 2, 1, 0 and distances
        // 1 << shift of 4, 2, 1.
        const auto shift = static_cast<uint32_t>(s - p);
        const int width = static_cast<int>(fold.inner);
        // The true extent, not the padded one.
        const auto length = static_cast<uint32_t>(fold.extent);
        if (with_indices()) {
          const ClTensor temp_indices = View(fold, options_[kTempIndices], buffers_[kTempIndices]);
          const ClTensor indices = View(fold, options_[3], buffers_[3]);
          // The width argument exists only when the sorted dimension isn't last, so the argument
          // lists differ in length as well as in content.
          if (fold.last()) {
            unit->SetArgs(in, temp_indices, indices, temp, out, shift, uint32_t{1} << shift,
                          static_cast<uint32_t>(s), length);
          } else {
            unit->SetArgs(in, temp_indices, indices, temp, out, shift, uint32_t{1} << shift,
                          static_cast<uint32_t>(s), width, length);
          }
        } else if (fold.last()) {
          unit->SetArgs(in, temp, out, shift, uint32_t{1} << shift, static_cast<uint32_t>(s),
                        length);
        } else {
          unit->SetArgs(in, temp, out, shift, uint32_t{1} << shift, static_cast<uint32_t>(s),
                        width, length);
        }
        // The range is the same for all passes, as a pass always handles half of the padded length
        // in pairs. No local range is set here, unlike in the one-pass form.
        unit->global_ = KernelUnit::VectorToNDRange(Global(fold, pairs));
      }
    }
  }

  BitonicSortOption option_;
  TensorOption input_option_;
  Buffer input_buffer_;
  // Parallel to buffers_: index i in both is the same output slot.
  std::vector<TensorOption> options_;
  std::vector<Buffer> buffers_;
};

// The sorted values only.
class BitonicSortKernel : public BitonicSortBase {
 public:
  // Passing two operands is what makes with_indices() false in the base class.
  BitonicSortKernel(const BitonicSortOption& option, const TensorOption& input_option,
                    const Buffer& input, const TensorOption& temp_option, Buffer& temp,
                    const TensorOption& values_option, Buffer& values)
      : BitonicSortBase("BitonicSort", option, input_option, input,
                        {{&temp_option, &temp}, {&values_option, &values}}) {}
};

// The sorted values and each value's position along the sorted dimension.
class BitonicSortWithIndicesKernel : public BitonicSortBase {
 public:
  // Passing four operands turns positions on; their order here fixes the slot numbers used by the
  // base class.
  BitonicSortWithIndicesKernel(const BitonicSortOption& option, const TensorOption& input_option,
                               const Buffer& input, const TensorOption& temp_option, Buffer& temp,
                               const TensorOption& temp_indices_option, Buffer& temp_indices,
                               const TensorOption& values_option, Buffer& values,
                               const TensorOption& indices_option, Buffer& indices)
      : BitonicSortBase("BitonicSortWithIndices", option, input_option, input,
                        {{&temp_option, &temp},
                         {&temp_indices_option, &temp_indices},
                         {&values_option, &values},
                         {&indices_option, &indices}}) {}
};

namespace {

using SortCreate = Kernel (*)(std::shared_ptr<IQueueImpl>, const BitonicSortOption&,
                              const TensorOption&, const Buffer&, const TensorOption&, Buffer&,
                              const TensorOption&, Buffer&);
using SortWithIndicesCreate = Kernel (*)(std::shared_ptr<IQueueImpl>, const BitonicSortOption&,
                                         const TensorOption&, const Buffer&, const TensorOption&,
                                         Buffer&, const TensorOption&, Buffer&, const TensorOption&,
                                         Buffer&, const TensorOption&, Buffer&);

// Runs during static initialization. The casts select one overload of BitonicSort::Create by its
// signature.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "BitonicSortWithIndices",
                        WrapKernelCreator<KernelImpl, BitonicSortWithIndicesKernel>(
                            static_cast<SortWithIndicesCreate>(&BitonicSort::Create)));
  RegisterKernelCreator(ClModule::singleton(), "BitonicSort",
                        WrapKernelCreator<KernelImpl, BitonicSortKernel>(
                            static_cast<SortCreate>(&BitonicSort::Create)));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
