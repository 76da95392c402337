/*
 * Finds medians in two steps: a bitonic sort fills two temporaries with the sorted keys and their
 * positions, then a pick unit reads one rank of each line into the outputs. The sort is a single
 * unit when a line fits a work-group and local memory, otherwise one unit per pass. Units are made
 * in the order of their data flow, since each later one reads what earlier ones left in the
 * temporaries. Views, ranges and kernel names all follow one of three layouts: reduced dimension
 * last, first, or between kept ones.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/reduction.h"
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

// The single-pass sort keeps a line of up to this many keys, with positions, in local memory.
constexpr int64_t kOnePassKeys = 2048;

}  // namespace

// The median along one dimension (the lower middle for an even count) and its position: the
// lines are sorted ascending into the caller's temporaries, then the median rank is picked.
class ReduceWithIndicesMedianKernel : public KernelImpl {
 public:
  // Fixes the operand order that Compile relies on by number: 0 input, 1 temp, 2 temp_indices, 3
  // values, 4 indices.
  ReduceWithIndicesMedianKernel(const ReduceWithIndicesMedianOption& option,
                                const TensorOption& input_option, const Buffer& input,
                                const TensorOption& temp_option, Buffer& temp,
                                const TensorOption& temp_indices_option, Buffer& temp_indices,
                                const TensorOption& values_option, Buffer& values,
                                const TensorOption& indices_option, Buffer& indices)
      : KernelImpl("ReduceWithIndicesMedian"),
        option_(option),
        options_{input_option, temp_option, temp_indices_option, values_option, indices_option},
        buffers_{input, temp, temp_indices, values, indices} {}

  // The operand checks are in Compile, where the fold they depend on is at hand.
  bool Verify() const override { return true; }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const AxisFold fold = FoldAxis(options_[0].shape_, option_.dim_);
    const char* roles[] = {"input", "temp", "temp_indices", "values", "indices"};
    for (size_t i = 0; i < options_.size(); ++i) {
      CheckReduceDeviceType(*session, options_[i].data_type_, name(), roles[i]);
      CheckReduceOperand(options_[i], buffers_[i], roles[i]);
    }
    CheckFold32(fold, name());
    // The temporaries carry the types of the outputs they feed.
    if (options_[1].data_type_ != options_[3].data_type_ ||
        options_[2].data_type_ != options_[4].data_type_) {
      // Later code depends on this equality: the multi-pass sort takes its types from values and
      // indices, the one-pass sort and the pick from the temporaries.
      throw std::runtime_error(
          "ReduceWithIndicesMedian temporaries must have the element types of values and indices");
    }
    const long outer = static_cast<long>(fold.outer);
    const long inner = static_cast<long>(fold.inner);
    const long count = outer * inner;
    // CheckReduceOperand compares a buffer only with its own tensor; this ties the two output
    // tensors to the fold, with exactly one element per line.
    for (size_t i = 3; i < 5; ++i) {
      if (options_[i].shape_.size() != count) {
        throw std::runtime_error(
            MakeMessage("ReduceWithIndicesMedian ", roles[i], " should hold ", count, " elements"));
      }
    }
    // A line without elements has no median, but that matters only if some output element asks for
    // one. Past this and the next check, outer, extent and inner are all at least 1.
    if (fold.extent == 0 && count != 0) {
      throw std::runtime_error(MakeMessage(name(), " over an empty dimension has no result: input ",
                                           options_[0].shape_.Str()));
    }
    if (count == 0) {
      // Nothing to pick: a single no-op unit.
      std::shared_ptr<KernelUnit> unit =
          MakeMedianUnit(session, "reducewithindicesmedian_axis0", 1, 0);
      // A zero range launches nothing, so the unit needs no arguments.
      unit->SetGlobal({0}, {});
      return;
    }

    // Finds the smallest stage count for which 2 << stages covers the extent, as a bitonic sort
    // needs a power of two. Extent 5 gives stages 2, a sorted length of 8 and 4 pairs; extent 1
    // gives stages 0 and one pair.
    int stages = 0;
    while ((int64_t{2} << stages) < fold.extent) ++stages;
    const long extent = static_cast<long>(fold.extent);
    const long padded = options_[1].shape_[option_.dim_];
    const bool row = fold.last();
    const bool is_3d = !row && fold.axis != 0;
    // Shapes operand i with `along` elements on the reduced dimension: {outer, along} when it is
    // last, {along, inner} when it is first, {outer, along, inner} in between. The sort passes
    // width 1, the pick its own vector width.
    auto view = [&](size_t i, long along, uint32_t vec) {
      std::vector<long> dims = {outer, along};
      if (fold.axis == 0 && !row) dims = {along, inner};
      if (is_3d) dims = {outer, along, inner};
      return ClTensor(Shape(dims), options_[i].data_type_, buffers_[i], {vec}, 0, true);
    };
    const ClTensor input = view(0, extent, 1);
    const ClTensor temp = view(1, padded, 1);
    const ClTensor temp_indices = view(2, padded, 1);
    // Each work item handles one compare-exchange pair, so a line takes half its padded length in
    // items.
    const size_t pairs = size_t{1} << stages;
    // Ranges run from the fastest dimension to the slowest, the reverse of the view's dimensions;
    // the reduced dimension counts pairs instead of elements.
    std::vector<size_t> global = {pairs, static_cast<size_t>(outer)};
    if (fold.axis == 0 && !row) global = {static_cast<size_t>(inner), pairs};
    if (is_3d) global = {static_cast<size_t>(inner), pairs, static_cast<size_t>(outer)};
    const std::string sort = row ? "bitonicsort_axis0" : "bitonicsort_axis1";

    // Keys are of the compare type: 8 bytes for double and 64-bit integers.
    const uint64_t key_bytes =
        TypeTraitsHelper::GetSize(ExtremumCompareType(options_[0].data_type_));
    // Sized for the longest line the single pass takes, not for the current one: 2048 * (4 + 4) =
    // 16384 bytes with 4-byte keys, 2048 * (8 + 4) = 24576 with 8-byte keys.
    const uint64_t one_pass_bytes = kOnePassKeys * (key_bytes + sizeof(uint32_t));
    // Ten stages mean 1024 pairs, that is 2048 keys, the kOnePassKeys limit; an extent of 2049
    // already needs eleven. The pairs of a line must also fit one work-group, because they share
    // its local memory.
    const bool one_pass = stages <= 10 && pairs <= session->max_work_group_size_ &&
                          one_pass_bytes <= session->local_mem_size_;
    if (one_pass) {
      BuildOption options(
          {MakeMessage("-DLOCAL_SIZE0=", pairs),
           "-DDTYPE_IN=" + GetDataTypeCode(options_[0].data_type_),
           "-DDTYPE_OUT=" + GetDataTypeCode(options_[1].data_type_),
           "-DDTYPE_INDICES=" + GetDataTypeCode(options_[2].data_type_), "-DWITH_INDICES"});
      options.AddOptionIf(is_3d, "-DIS_3D");
      AddSortKeyDefinitions(options, options_[0].data_type_, false);
      std::shared_ptr<KernelUnit> unit =
          MakeSubKernel(session, ConcatenateStrings("::", name(), sort),
                        {"common.h", "sort_order.h", "bitonicsort_noloop.cl"}, options, sort);
      // The sort kernels take positions before values, while the pick unit below takes values
      // first; swapping them would mix up the two temporaries.
      unit->SetArgs(input, temp_indices, temp, stages, static_cast<int>(extent));
      // The local range spans all pairs of one line and 1 elsewhere, so each group sorts exactly
      // one line.
      std::vector<size_t> local = {pairs, 1};
      if (fold.axis == 0 && !row) local = {1, pairs};
      if (is_3d) local = {1, pairs, 1};
      unit->global_ = KernelUnit::VectorToNDRange(global);
      unit->local_ = KernelUnit::VectorToNDRange(local);
    } else {
      // Stage s makes s + 1 passes, (stages + 1) * (stages + 2) / 2 in total: stages 2 gives 6
      // units. Their order matters, as each pass works on the result of the one before.
      for (int s = 0; s <= stages; ++s) {
        for (int p = 0; p <= s; ++p) {
          BuildOption options;
          options.AddOption("-DIN_DTYPE=" + GetDataTypeCode(options_[0].data_type_))
              .AddOption("-DINDICES_DTYPE=" + GetDataTypeCode(options_[4].data_type_))
              .AddOption("-DOUT_DTYPE=" + GetDataTypeCode(options_[3].data_type_))
              .AddOption("-DWITH_INDICES")
              .AddOptionIf(is_3d, "-DIS_3D")
              .AddOptionIf(s == stages && p == stages, "-DLAST_LOOP");
          AddSortKeyDefinitions(options, options_[0].data_type_, false);
          // The first stage has a single pass and its own function; all later stages share the
          // loop function.
          const std::string function = sort + (s == 0 ? "_init" : "_loop");
          std::shared_ptr<KernelUnit> unit =
              MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                            {"common.h", "sort_order.h", "bitonicsort.cl"}, options, function);
          // The pair distance halves with every pass of a stage: in stage 2 the shift runs 2, 1, 0
          // and the distance 4, 2, 1.
          const auto shift = static_cast<uint32_t>(s - p);
          if (row) {
            unit->SetArgs(input, temp_indices, temp_indices, temp, temp, shift,
                          uint32_t{1} << shift, static_cast<uint32_t>(s),
                          static_cast<uint32_t>(extent));
          } else {
            unit->SetArgs(input, temp_indices, temp_indices, temp, temp, shift,
                          uint32_t{1} << shift, static_cast<uint32_t>(s), static_cast<int>(inner),
                          static_cast<uint32_t>(extent));
          }
          // No local range is set here, unlike in the one-pass sort, where a group has to hold a
          // whole line.
          unit->global_ = KernelUnit::VectorToNDRange(global);
        }
      }
    }

    uint32_t vec = 1;
    // Off the last dimension, neighbouring lines are picked together as a vector: inner 3 keeps
    // width 3, inner 2 gives 2, inner 7 gives 4 with a leftover of 3. Rows are picked one by one.
    if (!row) {
      vec = inner == 3 ? 3 : 4;
      while (vec > inner) vec /= 2;
    }
    const uint32_t leftover = row ? 0 : static_cast<uint32_t>(inner % vec);
    const char* pick = row     ? "reducewithindicesmedian_axis0"
                       : is_3d ? "reducewithindicesmedian_axis1_3d"
                               : "reducewithindicesmedian_axis1";
    std::shared_ptr<KernelUnit> unit = MakeMedianUnit(session, pick, vec, leftover);
    // The outputs are viewed without the reduced dimension.
    std::vector<long> out_dims = {outer};
    if (!row) out_dims = is_3d ? std::vector<long>{outer, inner} : std::vector<long>{inner};
    // The last argument is the zero-based median rank. Integer division gives the lower middle for
    // even counts: extent 5 gives 3 - 1 = 2, extent 4 gives 2 - 1 = 1.
    unit->SetArgs(view(1, padded, vec), view(2, padded, vec),
                  ClTensor(Shape(out_dims), options_[3].data_type_, buffers_[3], {vec}, 0, true),
                  ClTensor(Shape(out_dims), options_[4].data_type_, buffers_[4], {vec}, 0, true),
                  static_cast<int>((extent + 1) / 2 - 1));
    if (row) {
      unit->global_ = KernelUnit::VectorToNDRange({static_cast<size_t>(outer)});
    } else {
      // Rounded up to cover the leftover columns: inner 7 with width 4 takes 2 items.
      const int64_t items = (inner + vec - 1) / vec;
      unit->SetGuardedGlobal(static_cast<size_t>(items), is_3d ? static_cast<size_t>(outer) : 1);
    }
  }

 private:
  // Shared by the real pick and the empty case. It reads types from the temporaries, not from the
  // input, because the pick sees only sorted data.
  std::shared_ptr<KernelUnit> MakeMedianUnit(const std::shared_ptr<SessionImpl>& session,
                                             const std::string& function, uint32_t vec,
                                             uint32_t leftover) {
    BuildOption options({MakeMessage("-DVEC_SIZE=", vec),
                         MakeMessage("-DVEC_SIZE_LEFTOVER=", leftover),
                         "-DDTYPE_IN=" + GetDataTypeCode(options_[1].data_type_),
                         "-DDTYPE_IN_INDICES=" + GetDataTypeCode(options_[2].data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(options_[3].data_type_),
                         "-DDTYPE_INDICES=" + GetDataTypeCode(options_[4].data_type_)});
    return MakeSubKernel(session, ConcatenateStrings("::", name(), function),
                         {"common.h", "reducewithindicesmedian.cl"}, options, function);
  }

  ReduceWithIndicesMedianOption option_;
  // Input, temp (sorted values), temp_indices (sorted positions), values, indices.
  std::vector<TensorOption> options_;
  std::vector<Buffer> buffers_;
};

namespace {

using MedianCreate = Kernel (*)(std::shared_ptr<IQueueImpl>, const ReduceWithIndicesMedianOption&,
                                const TensorOption&, const Buffer&, const TensorOption&, Buffer&,
                                const TensorOption&, Buffer&, const TensorOption&, Buffer&,
                                const TensorOption&, Buffer&);

// The cast names one exact signature of Create, which makes its address unambiguous for the
// wrapper.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ReduceWithIndicesMedian",
                        WrapKernelCreator<KernelImpl, ReduceWithIndicesMedianKernel>(
                            static_cast<MedianCreate>(&ReduceWithIndicesMedian::Create)));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
