/*
 * Scatters update slices into a copy of data at the positions given by index tuples. Verify ties
 * the shapes of data, indices, updates and output together, and Compile relies on that when it
 * divides by the tuple size and reads data's leading extents. Compile turns those extents into
 * stride and size tables for the program, while BeforeEnqueue fills the output from data so that
 * the program has to touch just the named slices.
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
#include "mira/platform/cl/kernel/scatter_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Writes (or combines) slices of updates into a copy of data at the places that the index
// tuples (the last dimension of indices) name.
class ScatterNDKernel : public KernelImpl {
 public:
  ScatterNDKernel(const ScatterNDOption& option, const TensorOption& data_option,
                  const Buffer& data_buffer, const TensorOption& indices_option,
                  const Buffer& indices_buffer, const TensorOption& updates_option,
                  const Buffer& updates_buffer, const TensorOption& out_option, Buffer& out_buffer)
      : KernelImpl("ScatterND"),
        option_(option),
        data_(data_option),
        indices_(indices_option),
        updates_(updates_option),
        out_(out_option),
        data_buffer_(data_buffer),
        indices_buffer_(indices_buffer),
        updates_buffer_(updates_buffer),
        out_buffer_(out_buffer) {}
  ~ScatterNDKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  // The program is not given data, only the output, so this copy is what leaves data's values at
  // the positions that no tuple names.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    return CopySelfToOutput(*queue, out_, data_buffer_, out_buffer_, wait);
  }
  std::string GetOpCode() const { return ScatterOpCode(option_.reduction_); }

 private:
  // Coordinates per tuple, called K below. The rank test keeps back() from being called on an
  // empty list.
  long TupleSize() const { return indices_.shape_.ndim() == 0 ? 0 : indices_.shape_.dims().back(); }

  ScatterNDOption option_;
  TensorOption data_;
  TensorOption indices_;
  TensorOption updates_;
  TensorOption out_;
  Buffer data_buffer_;
  Buffer indices_buffer_;
  Buffer updates_buffer_;
  Buffer out_buffer_;
  std::vector<Buffer> tables_;
};

bool ScatterNDKernel::Verify() const {
  const std::vector<long>& data = data_.shape_.dims();
  const std::vector<long>& indices = indices_.shape_.dims();
  const long k = TupleSize();
  // Each tuple uses up K dimensions of data and the last dimension of indices. Data {4, 5, 6} with
  // indices {7, 2} gives 3 + 2 - 2 - 1 = 2, matching updates of shape {7, 6}.
  if (data.size() + indices.size() - k - 1 != updates_.shape_.ndim()) {
    throw std::runtime_error(
        "scatternd inputs rank is not correct(updates rank = data.rank + indices.rank - "
        "indices.shape[-1] - 1)!");
  }
  if (data_.data_type_ != out_.data_type_ || data_.data_type_ != updates_.data_type_) {
    throw std::runtime_error("scatternd x, y and updates tensor data type must be the same!");
  }
  // The updates must be the tuples' slices exactly: indices' leading extents, then data's from
  // dimension K on.
  std::vector<long> want(indices.begin(), indices.end() - 1);
  // The range test keeps data.begin() + k inside the list; a K out of range is refused just below,
  // with the partial shape in the message.
  if (k >= 1 && k <= static_cast<long>(data.size())) {
    want.insert(want.end(), data.begin() + k, data.end());
  }
  if (k < 1 || k > static_cast<long>(data.size()) || updates_.shape_.dims() != want ||
      out_.shape_.dims() != data) {
    throw std::runtime_error(MakeMessage("ScatterND needs tuples of 1 to ", data.size(),
                                         " coordinates, updates of shape ", Shape(want).Str(),
                                         " and an output like data; got data ", data_.shape_.Str(),
                                         ", indices ", indices_.shape_.Str(), ", updates ",
                                         updates_.shape_.Str(), ", output ", out_.shape_.Str()));
  }
  // Plain replacement (0) does no arithmetic, so the restriction on element types applies to the
  // combining reductions alone.
  if (option_.reduction_ != 0) CheckAccumulatedType(name(), out_.data_type_);
  CheckMovementOperand(data_, data_buffer_, "data");
  CheckIndexOperand(indices_, indices_buffer_, "indices");
  CheckMovementOperand(updates_, updates_buffer_, "updates");
  CheckMovementOperand(out_, out_buffer_, "output");
  return true;
}

void ScatterNDKernel::Compile(std::shared_ptr<SessionImpl> session) {
  CheckDeviceDataType(*session, data_.data_type_, "data");
  const std::string op = GetOpCode();
  const int k = static_cast<int>(TupleSize());
  const std::vector<long>& data = data_.shape_.dims();
  // Verify has refused tuples of size 0, so the division needs it to have passed.
  const int64_t tuples = ElementCount(indices_) / k;
  int64_t slice = 1;
  for (size_t d = k; d < data.size(); ++d) slice *= data[d];
  // Strides count elements and are built from the last coordinate back, starting at the slice
  // size. For data {4, 5, 6} and K = 2 the slice is 6, the strides are {30, 6} and the sizes {4,
  // 5}; tuple (2, 3) starts at 2 * 30 + 3 * 6 = 78.
  std::vector<uint32_t> strides(k);
  std::vector<int32_t> sizes(k);
  uint32_t stride = static_cast<uint32_t>(slice);
  for (int d = k; d-- > 0;) {
    strides[d] = stride;
    sizes[d] = static_cast<int32_t>(data[d]);
    stride *= static_cast<uint32_t>(data[d]);
  }

  BuildOption options;
  options.AddDefinition("DTYPE", GetDataTypeCode(data_.data_type_));
  options.AddDefinition("INDICES_DTYPE", GetDataTypeCode(indices_.data_type_));
  // The two definitions exclude each other: the program is built either to overwrite or with one
  // COMBINE operation.
  options.AddOptionIf(op == "NONE", "-DREDUCTION_NONE");
  if (op != "NONE") options.AddDefinition("COMBINE", "COMBINE_" + op);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "genenic"),
                    {"common.h", "atomic_update.h", "scatter_nd.cl"}, options, "scatter_nd");
  // Zero covers both having no tuples and having empty slices; the unit stays, with a zero range.
  if (tuples * slice == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  tables_ = MakeDeviceTables(session, {strides, sizes});
  unit->SetArgs(indices_buffer_, updates_buffer_, out_buffer_, tables_[0], tables_[1], k,
                static_cast<int>(slice));
  // One dimension runs over the elements of a slice and the other over the tuples, so 7 tuples
  // with slices of 6 span 6 by 7.
  SetPaddedGlobal(*unit, slice, tuples);
}

namespace {

// Runs during static initialization, so the creator is registered before a lookup in main.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "ScatterND",
                        WrapKernelCreator<KernelImpl, ScatterNDKernel>(&ScatterND::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
