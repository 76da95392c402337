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

// Lines up to this length are sorted whole by one work-group; longer ones stream in chunks of
// this length while the best half of it is kept.
constexpr int64_t kWholeLine = 1024;
constexpr int64_t kSegmentBest = 512;
constexpr uint64_t kPlainEntries = 1024;
constexpr uint64_t kSegmentEntries = 1536;
// The largest k that a CPU device selects by scanning each line on one work item.
constexpr uint64_t kItemsMaxK = 64;

// A zero-dimensional tensor is one element along its only axis.
Shape AsAxisShape(const Shape& shape) { return shape.ndim() == 0 ? Shape({1}) : shape; }

}  // namespace

// The k largest or smallest entries along one axis, with their positions, in sorted order.
class TopKKernel : public KernelImpl {
 public:
  TopKKernel(const TopKOption& option, const TensorOption& input_option, const Buffer& input,
             const TensorOption& values_option, Buffer& values, const TensorOption& indices_option,
             Buffer& indices)
      : KernelImpl("TopK"),
        option_(option),
        options_{input_option, values_option, indices_option},
        buffers_{input, values, indices} {}

  bool Verify() const override {
    const Shape input = AsAxisShape(options_[0].shape_);
    const int64_t extent = input[option_.axis_];
    if (extent > kWholeLine && option_.k_ > static_cast<uint64_t>(kSegmentBest)) {
      throw std::runtime_error("TopK mode can't support if axis_size > 1024 and k > 512");
    }
    // The outputs are written along the whole of their shapes: they must be the input's with the
    // axis shortened to k.
    Shape want = input;
    want[option_.axis_] = static_cast<long>(option_.k_);
    for (size_t i = 1; i < 3; ++i) {
      if (AsAxisShape(options_[i].shape_).dims() != want.dims()) {
        throw std::runtime_error(MakeMessage("TopK ", i == 1 ? "values" : "indices",
                                             " shape should be the input's with the axis "
                                             "extent k = ",
                                             option_.k_));
      }
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const char* roles[] = {"input", "values", "indices"};
    for (size_t i = 0; i < 3; ++i) {
      CheckReduceDeviceType(*session, options_[i].data_type_, name(), roles[i]);
      CheckReduceOperand(options_[i], buffers_[i], roles[i]);
    }
    const AxisFold fold = FoldAxis(AsAxisShape(options_[0].shape_), option_.axis_);
    CheckFold32(fold, name());
    const bool no_work = option_.k_ == 0 || fold.size() == 0;

    int stages = 0;
    while ((int64_t{2} << stages) < fold.extent) ++stages;
    const bool segmented = fold.extent > kWholeLine;
    const int device_stages = segmented ? 9 : stages;
    const size_t group = size_t{1} << device_stages;
    // Values move in a type that holds each of them exactly.
    const DataType key = ExtremumCompareType(options_[0].data_type_);
    // A CPU device scans each line on one work item for a small k, without local memory; the
    // networks need their blocks of local memory and groups.
    const bool items = session->cpu_device_ && option_.k_ >= 1 && option_.k_ <= kItemsMaxK;
    const uint64_t local_bytes = (segmented ? kSegmentEntries : kPlainEntries) *
                                 (TypeTraitsHelper::GetSize(key) + sizeof(uint32_t));
    if (!items &&
        (local_bytes > session->local_mem_size_ || group > session->max_work_group_size_)) {
      throw std::runtime_error(MakeMessage("TopK needs ", local_bytes,
                                           " bytes of local memory and work-groups of ", group,
                                           "; the device has ", session->local_mem_size_,
                                           " bytes and groups of ", session->max_work_group_size_));
    }

    const bool row = fold.last();
    const bool is_3d = !row && fold.axis != 0;
    std::string function = items ? "topk_items" : row ? "topk_axis0" : "topk_axis1";
    if (segmented && !items) function += "_bitnoic_segment";
    BuildOption options({MakeMessage("-DLOCAL_SIZE0=", size_t{1} << stages),
                         "-DDTYPE_IN=" + GetDataTypeCode(options_[0].data_type_),
                         "-DDTYPE_OUT=" + GetDataTypeCode(options_[1].data_type_),
                         "-DDTYPE_INDICES=" + GetDataTypeCode(options_[2].data_type_),
                         "-DKEY_DTYPE=" + GetDataTypeCode(key)});
    options.AddOptionIf(option_.largest_, "-DLARGEST")
        .AddOptionIf(is_3d, "-DIS_3D")
        .AddOptionIf(segmented, "-DIS_SEGMENT")
        .AddOptionIf(row, "-DIS_AXIS0")
        .AddOptionIf(items, "-DTOPK_ITEMS");
    if (items) options.AddDefinitionAutoType("TOPK_K", static_cast<int>(option_.k_));
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "sort_order.h", "topk.cl"}, options, function);

    if (no_work) {
      unit->SetGlobal({0}, {});  // Nothing to select: the launch is a no-op.
      return;
    }
    std::vector<ClTensor> views;
    for (size_t i = 0; i < 3; ++i) {
      const long extent = i == 0 ? static_cast<long>(fold.extent) : static_cast<long>(option_.k_);
      std::vector<long> dims = {static_cast<long>(fold.outer), extent};
      if (fold.axis == 0 && !row) dims = {extent, static_cast<long>(fold.inner)};
      if (is_3d) dims = {static_cast<long>(fold.outer), extent, static_cast<long>(fold.inner)};
      views.emplace_back(Shape(dims), options_[i].data_type_, buffers_[i], std::vector<uint32_t>{1},
                         0, true);
    }
    const int width = static_cast<int>(row ? fold.extent : fold.inner);
    const int height = static_cast<int>(row ? fold.outer : fold.extent);
    const int limit = static_cast<int>((fold.extent + 511) / 512 * 512);
    unit->SetArgs(views[0], views[1], views[2], device_stages, static_cast<int>(option_.k_), width,
                  height, limit);

    std::vector<size_t> global = {group, static_cast<size_t>(fold.outer)};
    std::vector<size_t> local = {group, 1};
    if (fold.axis == 0 && !row) {
      global = {static_cast<size_t>(fold.inner), group};
      local = {1, group};
    } else if (is_3d) {
      global = {static_cast<size_t>(fold.inner), group, static_cast<size_t>(fold.outer)};
      local = {1, group, 1};
    }
    if (items) {
      // One line per item and per group: rows along x, columns (x, z) with z in dimension 2.
      global = {static_cast<size_t>(row ? fold.outer : fold.inner), 1,
                static_cast<size_t>(is_3d ? fold.outer : 1)};
      local = {1, 1, 1};
    }
    unit->global_ = KernelUnit::VectorToNDRange(global);
    unit->local_ = KernelUnit::VectorToNDRange(local);
  }

 private:
  TopKOption option_;
  std::vector<TensorOption> options_;  // Input, values, indices.
  std::vector<Buffer> buffers_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "TopK",
                        WrapKernelCreator<KernelImpl, TopKKernel>(&TopK::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
