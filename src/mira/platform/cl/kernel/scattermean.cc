/*
 * Averages source values into the positions that an index names, over a copy of self. Verify
 * checks types and memory, Compile builds the passes and binds their arguments, and BeforeEnqueue
 * prepares the two buffers that the passes share: the output receives self and the counts receive
 * 1. An optional pass handles leaving self out, the next adds the sources, and the last turns sums
 * into means. Both buffers must be prepared before the first pass runs, since the passes pass
 * their results on through them.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/indexing.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/index_util.h"
#include "mira/platform/cl/kernel/scatter_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Each output position that the index names ends as the mean of the source values sent there
// (and self's value with include_self_); an int32 count of the output's shape holds the counts.
class ScatterMeanKernel : public KernelImpl {
 public:
  ScatterMeanKernel(const ScatterMeanOption& option, const TensorOption& self_option,
                    const Buffer& self_buffer, const TensorOption& index_option,
                    const Buffer& index_buffer, const TensorOption& count_option,
                    const Buffer& count_buffer, const TensorOption& source_option,
                    const Buffer& source_buffer, const TensorOption& out_option, Buffer& out_buffer)
      : KernelImpl("ScatterMean"),
        option_(option),
        self_(self_option),
        index_(index_option),
        source_(source_option),
        count_(count_option),
        out_(out_option),
        self_buffer_(self_buffer),
        index_buffer_(index_buffer),
        source_buffer_(source_buffer),
        count_buffer_(count_buffer),
        out_buffer_(out_buffer) {}
  ~ScatterMeanKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override;

 private:
  // The count as the programs use it: one int32 per output element.
  TensorOption CountOption() const { return TensorOption(out_.shape_, DataType::kInt32); }

  ScatterMeanOption option_;
  TensorOption self_;
  TensorOption index_;
  TensorOption source_;
  TensorOption count_;
  TensorOption out_;
  Buffer self_buffer_;
  Buffer index_buffer_;
  Buffer source_buffer_;
  Buffer count_buffer_;
  Buffer out_buffer_;
  // Lookup tables made by Compile for the pre and add passes; stays empty when there is nothing to
  // scatter.
  std::vector<Buffer> tables_;
};

bool ScatterMeanKernel::Verify() const {
  // Compares the type codes used in the programs rather than the types themselves, so two types
  // that share a code are accepted.
  if (GetDataTypeCode(self_.data_type_) != GetDataTypeCode(out_.data_type_)) {
    throw std::runtime_error("scatter mean x, y tensor data type must be the same!");
  }
  CheckScatterOperands(name(), option_.axis_, self_, self_buffer_, index_, index_buffer_, source_,
                       source_buffer_, out_, out_buffer_);
  CheckAccumulatedType(name(), out_.data_type_);
  // Checked against CountOption(), not the caller's description, because the programs address the
  // buffer as int32: an output of 6 elements needs 24 bytes.
  CheckMovementOperand(CountOption(), count_buffer_, "count");
  return true;
}

void ScatterMeanKernel::Compile(std::shared_ptr<SessionImpl> session) {
  CheckDeviceDataType(*session, source_.data_type_, "source");
  const ScatterLayout layout(option_.axis_, index_, source_, out_);
  BuildOption options;
  options.AddDefinition("DTYPE_INDEX", GetDataTypeCode(index_.data_type_));
  options.AddDefinition("DTYPE_SRC", GetDataTypeCode(source_.data_type_));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(out_.data_type_));
  // Each pass is its own program; only the adding one combines atomically.
  auto make_unit = [&](const std::string& function, std::vector<std::string> headers) {
    // common.h goes first and the pass's own source last, so that the source can use what the
    // headers define.
    headers.insert(headers.begin(), "common.h");
    headers.push_back(function + ".cl");
    return MakeSubKernel(session, ConcatenateStrings("::", name(), function), headers, options,
                         function);
  };
  std::vector<std::shared_ptr<KernelUnit>> units;
  // With self 1 and sources 2 and 6 at one position, the mean is 9 / 3 = 3 when self counts and 8
  // / 2 = 4 when it does not; the extra pass is for the second case.
  if (!option_.include_self_) units.push_back(make_unit("scattermean_pre", {"scatter_common.h"}));
  units.push_back(make_unit("scattermean_add", {"atomic_update.h", "scatter_common.h"}));
  std::shared_ptr<KernelUnit> mean = make_unit("scattermean_mean", {});
  const int64_t n = ElementCount(out_);
  // The programs exist by now even for empty work; they get a zero range and no arguments, and no
  // tables are made.
  if (layout.Empty() || n == 0) {
    // Nothing named: every count stays 1 and the output is self.
    for (auto& unit : units) unit->SetGlobal({0}, {});
    mean->SetGlobal({0}, {});
    return;
  }
  tables_ = layout.MakeTables(session);
  const ClTensor index = layout.IndexView(index_buffer_);
  // Two units mean that the pre pass is present at the front. The adding pass is at the back in
  // both cases, which is why it is reached through back() below.
  if (units.size() == 2) {
    units[0]->SetArgs(index, count_buffer_, out_buffer_, tables_[0], tables_[1], tables_[2],
                      layout.axis(), layout.dims(), layout.axis_size(), layout.items());
  }
  units.back()->SetArgs(index, source_buffer_, count_buffer_, out_buffer_, tables_[0], tables_[1],
                        tables_[2], layout.axis(), layout.dims(), layout.axis_size(),
                        layout.items());
  for (auto& unit : units) layout.SetGlobal(*unit);
  mean->SetArgs(count_buffer_, out_buffer_, static_cast<int>(n));
  SetPaddedGlobal(*mean, n);
}

ClEventVector ScatterMeanKernel::BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                                               const ClEventVector& wait) const {
  // The fill waits on the copy's events, so the returned event covers both steps.
  const ClEventVector copied = CopySelfToOutput(*queue, out_, self_buffer_, out_buffer_, wait);
  // Four bytes per int32 count: an output of shape {2, 3} gives 24 bytes. An empty output has no
  // counts to fill.
  const int64_t bytes = ElementCount(out_) * 4;
  if (bytes == 0) return copied;
  const int32_t one = 1;
  return {queue->FillBuffer(count_buffer_, &one, sizeof(one), 0, bytes, copied)};
}

namespace {

// The initializer runs the registration when the program or library loads. The type list must
// follow the constructor's order; the count pair precedes the source pair, and as both have the
// same types, the compiler would not notice a swap.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "ScatterMean",
      MakeKernelCreator<KernelImpl, ScatterMeanKernel, const ScatterMeanOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
