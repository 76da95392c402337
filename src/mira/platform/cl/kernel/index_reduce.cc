/*
 * Writes or accumulates slices of a source tensor into the output positions that a 1-D integer
 * index gives along one axis. Verify refuses operands the program cannot take, Compile folds the
 * shape around the axis into three extents and builds one program unit, and BeforeEnqueue copies
 * self into the output. That copy has to come first, because the program is bound to the source,
 * index and output buffers but not to self.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/indexing.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/index_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Folds source slices along one axis, scaled by alpha, into the output slices that a 1-D index
// names (index_copy is the store without scaling).
class IndexReduceKernel : public KernelImpl {
 public:
  IndexReduceKernel(const IndexReduceOption& option, const TensorOption& self_option,
                    const Buffer& self_buffer, const TensorOption& index_option,
                    const Buffer& index_buffer, const TensorOption& source_option,
                    const Buffer& source_buffer, const TensorOption& out_option, Buffer& out_buffer)
      : KernelImpl("IndexReduce"),
        option_(option),
        self_(self_option),
        index_(index_option),
        source_(source_option),
        out_(out_option),
        self_buffer_(self_buffer),
        index_buffer_(index_buffer),
        source_buffer_(source_buffer),
        out_buffer_(out_buffer) {}
  ~IndexReduceKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    return CopySelfToOutput(*queue, out_, self_buffer_, out_buffer_, wait);
  }
  std::string GetOpCode() const;

 private:
  IndexReduceOption option_;
  TensorOption self_;
  TensorOption index_;
  TensorOption source_;
  TensorOption out_;
  Buffer self_buffer_;
  Buffer index_buffer_;
  Buffer source_buffer_;
  Buffer out_buffer_;
};

std::string IndexReduceKernel::GetOpCode() const {
  // The reduction number is the position in this table, so 4 gives "MAX". The bounds test keeps
  // the lookup inside the six entries, and any other number throws std::invalid_argument.
  static const char* const kNames[] = {"NONE", "SUM", "PROD", "MEAN", "MAX", "MIN"};
  const int32_t reduction = option_.reduction_;
  if (reduction < 0 || reduction > 5) {
    throw std::invalid_argument(MakeMessage("Unsupport IndexReduce operator type: ", reduction));
  }
  return kNames[reduction];
}

bool IndexReduceKernel::Verify() const {
  if (option_.reduction_ == IndexReduceOption::kMean) {
    throw std::runtime_error("IndexReduce don't support MEAN temporarily ");
  }
  // The output already holds self's values when the program runs, so they take part in the fold; a
  // request to leave them out is refused.
  if (!option_.include_self_) {
    throw std::runtime_error("IndexReduce don't support if include_self_ false temporarily ");
  }
  const std::vector<long> out = Innermost(out_.shape_);
  const std::vector<long> src = Innermost(source_.shape_);
  // Innermost lists the extents from the last dimension to the first, so the axis is mirrored:
  // with 3 dimensions, axis 0 becomes k = 3 - 1 - 0 = 2.
  const size_t k = out.size() - 1 - static_cast<size_t>(GetRealAxis(option_.axis_, out.size()));
  // The tests run left to right: the ranks of source and index are confirmed before src[k] and the
  // index extent are read. The loop then compares every extent but k, where source and output may
  // differ.
  bool fits = Innermost(self_.shape_) == out && src.size() == out.size() &&
              index_.shape_.ndim() == 1 && index_.shape_[0] == src[k];
  for (size_t d = 0; fits && d < out.size(); ++d) fits = d == k || src[d] == out[d];
  if (!fits) {
    throw std::runtime_error(MakeMessage(
        "IndexReduce needs self and output of one shape, a source like them off the axis and a "
        "1-D index as long as the source's axis; got self ",
        self_.shape_.Str(), ", index ", index_.shape_.Str(), ", source ", source_.shape_.Str(),
        ", output ", out_.shape_.Str()));
  }
  // The copy in BeforeEnqueue moves raw bytes sized by the output's type, so self must share that
  // type. The source may have another, since the program gets its type separately as DTYPE_SRC.
  CheckSameDataType(self_, out_, name());
  CheckMovementOperand(self_, self_buffer_, "self");
  CheckIndexOperand(index_, index_buffer_, "index");
  CheckMovementOperand(source_, source_buffer_, "source");
  CheckMovementOperand(out_, out_buffer_, "output");
  return true;
}

void IndexReduceKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const std::string op = GetOpCode();
  const bool is_reduce = op != "NONE";
  // Plain stores skip this check, so NONE is not held to 4-byte elements here.
  if (is_reduce) CheckAccumulatedType(name(), out_.data_type_);
  CheckDeviceDataType(*session, out_.data_type_, "output");
  CheckDeviceDataType(*session, source_.data_type_, "source");
  const std::vector<long> out = Innermost(out_.shape_);
  const size_t k = out.size() - 1 - static_cast<size_t>(GetRealAxis(option_.axis_, out.size()));
  int64_t inner = 1;
  int64_t batch = 1;
  // Shape {4, 5, 6} with axis 1 gives k = 1, inner = 6, out[k] = 5 and batch = 4.
  for (size_t d = 0; d < k; ++d) inner *= out[d];
  for (size_t d = k + 1; d < out.size(); ++d) batch *= out[d];
  const int64_t index_count = ElementCount(index_);

  BuildOption options;
  options.AddDefinition("DTYPE_INDEX", GetDataTypeCode(index_.data_type_));
  options.AddDefinition("DTYPE_SRC", GetDataTypeCode(source_.data_type_));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(out_.data_type_));
  options.AddOptionIf(is_reduce, "-DIS_REDUCE");
  if (is_reduce) options.AddDefinition("COMBINE", "COMBINE_" + op);
  options.AddOptionIf(option_.alpha_ != 1.0f, "-DSCALED");
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "genenic"),
                    {"common.h", "atomic_update.h", "index_reduce.cl"}, options, "index_reduce");
  // One zero extent makes the product zero. The unit then gets an empty range and no arguments;
  // BeforeEnqueue does not depend on this and can still copy self to the output.
  if (inner * index_count * batch == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  unit->SetArgs(source_buffer_, index_buffer_, out_buffer_, option_.alpha_, static_cast<int>(inner),
                static_cast<int>(index_count), static_cast<int>(out[k]));
  SetPaddedGlobal(*unit, inner, index_count, batch);
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "IndexReduce",
                        WrapKernelCreator<KernelImpl, IndexReduceKernel>(&IndexReduce::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
