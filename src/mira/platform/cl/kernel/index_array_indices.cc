/*
 * Gathers input elements at positions given by a list of index tensors, one per input dim, where
 * an undefined entry keeps its dim whole. The constructor pads the list to the input's rank and
 * records where the defined entries are, and the later steps work from that record. Verify checks
 * types, index shapes and buffers. The output's shape is compared only in Compile, after
 * MakeOutMaskAndInStrides has derived the expected dims along with the mask and strides that are
 * then uploaded as tables.
 */
#include <algorithm>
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
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// The error message in Verify spells this limit out, so the two have to change together.
constexpr size_t kMaxValidIndices = 16;

// An entry of the index list takes part when it has a type and elements (a rank-0 entry is one
// element).
bool IsDefined(const TensorOption& option) {
  // The type test is what excludes the entries appended by the constructor, whose rank-0 shape
  // would count as one element.
  return option.data_type_ != DataType::kUnknown && ElementCount(option) != 0;
}

// True when no undefined entry lies between two defined ones.
bool HasContiguousSubspace(const std::vector<TensorOption>& indices) {
  // Without a defined entry, first stays at the list's size and last at 0, so the second loop does
  // not run and the result is true. Entries defined at 0 and 2 only give first = 0 and last = 2,
  // and the gap at 1 makes it false. Undefined entries before first or after last do not matter.
  size_t first = indices.size();
  size_t last = 0;
  for (size_t p = 0; p < indices.size(); ++p) {
    if (!IsDefined(indices[p])) continue;
    first = std::min(first, p);
    last = p;
  }
  for (size_t p = first; p < last; ++p) {
    if (!IsDefined(indices[p])) return false;
  }
  return true;
}

// Dense element strides of `dims`, outermost first.
std::vector<int32_t> DenseStrides(const std::vector<long>& dims) {
  // Dims (2, 3, 4) give 12, 4 and 1, counted in elements. Rank 0 gives an empty table, which the
  // callers pass through NonEmpty before upload.
  std::vector<int32_t> strides(dims.size());
  int64_t stride = 1;
  for (size_t d = dims.size(); d-- > 0;) {
    strides[d] = static_cast<int32_t>(stride);
    stride *= dims[d];
  }
  return strides;
}

// A device table cannot be empty; a rank-0 operand gets one unread entry.
std::vector<int32_t> NonEmpty(std::vector<int32_t> table) {
  if (table.empty()) table.push_back(0);
  return table;
}

}  // namespace

// Advanced indexing by a list of index tensors (one per input dim, undefined entries taking the
// dim whole), all of one broadcast shape B.
class IndexWithIndicesArrayKernel : public KernelImpl {
 public:
  IndexWithIndicesArrayKernel(const TensorOption& input_option, const Buffer& input_buffer,
                              const std::vector<TensorOption>& index_options,
                              const std::vector<Buffer>& index_buffers,
                              const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("IndexWithIndicesArray"),
        input_option_(input_option),
        index_options_(index_options),
        output_option_(output_option),
        input_buffer_(input_buffer),
        index_buffers_(index_buffers),
        output_buffer_(output_buffer) {
    // Options and buffers grow in step, so a position names an entry in both lists. Lists of
    // unequal length therefore stay unequal, and a list longer than the rank is left as it is,
    // which lets Verify detect either case.
    while (index_options_.size() < input_option_.shape_.ndim()) {
      index_options_.emplace_back(Shape(), DataType::kUnknown);
      index_buffers_.emplace_back();
    }
    for (size_t p = 0; p < index_options_.size(); ++p) {
      // Positions are stored in ascending order, and the first one later serves as the reference
      // for index type and shape.
      if (IsDefined(index_options_[p])) valid_indices_.push_back(static_cast<int32_t>(p));
    }
  }
  ~IndexWithIndicesArrayKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 private:
  void CheckIndices() const;
  // The output dims the list produces; fills the out mask, out-in strides and mask start.
  std::vector<long> MakeOutMaskAndInStrides();

  TensorOption input_option_;
  std::vector<TensorOption> index_options_;
  TensorOption output_option_;
  Buffer input_buffer_;
  std::vector<Buffer> index_buffers_;
  Buffer output_buffer_;
  // For each output dim, 1 if it comes from the index shape and 0 if it is an input dim taken
  // whole.
  std::vector<int32_t> out_mask_;
  // For each output dim, its element stride in the input, or 0 if it comes from the index shape.
  std::vector<int32_t> out_in_strides_;
  std::vector<int32_t> valid_indices_;
  // The output dim at which the index shape begins, or the output's rank if no entry is defined.
  int32_t mask_start_ = 0;
  std::vector<Buffer> internal_buffers_;
};

bool IndexWithIndicesArrayKernel::Verify() const {
  if (valid_indices_.size() > kMaxValidIndices) {
    throw std::runtime_error("The max valid indices size is 16.");
  }
  // This has to come before the loop at the end, which reads index_buffers_ at positions found in
  // index_options_.
  if (index_options_.size() != index_buffers_.size()) {
    throw std::runtime_error("Indices option and buffer mismatch.");
  }
  if (input_option_.data_type_ != output_option_.data_type_) {
    throw std::runtime_error("Index input and output dtype mismatch.");
  }
  CheckIndices();
  // A list without defined entries passes only with an empty output, for which Compile returns
  // before it reads the first defined entry.
  if (valid_indices_.empty() && ElementCount(output_option_) != 0) {
    throw std::runtime_error("Index needs at least one defined index tensor.");
  }
  if (index_options_.size() > input_option_.shape_.ndim()) {
    throw std::runtime_error(MakeMessage("Index got ", index_options_.size(),
                                         " index tensors for an input of rank ",
                                         input_option_.shape_.ndim()));
  }
  CheckMovementOperand(input_option_, input_buffer_, "input");
  CheckMovementOperand(output_option_, output_buffer_, "output");
  for (int32_t p : valid_indices_) CheckIndexOperand(index_options_[p], index_buffers_[p], "index");
  return true;
}

void IndexWithIndicesArrayKernel::CheckIndices() const {
  // Comparing with the first defined entry is enough to make them all agree. Shapes must be
  // identical, so (3, 1) beside (3, 4) is refused and broadcasting has to happen before the kernel
  // is created.
  for (size_t k = 0; k < valid_indices_.size(); ++k) {
    const TensorOption& entry = index_options_[valid_indices_[k]];
    const TensorOption& first = index_options_[valid_indices_[0]];
    if (entry.data_type_ != DataType::kInt32 && entry.data_type_ != DataType::kInt64) {
      throw std::runtime_error(MakeMessage("Only support indices with type int32 or int64, got ",
                                           TypeTraitsHelper::Str(entry.data_type_)));
    }
    if (k == 0) continue;
    if (entry.shape_.dims() != first.shape_.dims()) {
      throw std::runtime_error(MakeMessage("Indices must be broadcasted, got ", first.shape_.Str(),
                                           " and ", entry.shape_.Str()));
    }
    if (entry.data_type_ != first.data_type_) {
      throw std::runtime_error(
          MakeMessage("Indices dtype mismatch: ", TypeTraitsHelper::Str(first.data_type_), " vs ",
                      TypeTraitsHelper::Str(entry.data_type_)));
    }
  }
}

// With contiguous entries the index dims take the place of the run; otherwise they move to the
// front and the whole dims follow. For input (4, 5, 6) and index shape (2, 3), an entry at dim 1
// gives (4, 2, 3, 6), while entries at dims 0 and 2 give (2, 3, 5).
std::vector<long> IndexWithIndicesArrayKernel::MakeOutMaskAndInStrides() {
  const std::vector<long>& in_dims = input_option_.shape_.dims();
  const std::vector<int32_t> in_strides = DenseStrides(in_dims);
  std::vector<size_t> order;
  const bool contiguous = HasContiguousSubspace(index_options_);
  // A contiguous list takes one pass that keeps each position in place. Otherwise pass 0 collects
  // the defined positions and pass 1 the undefined ones.
  for (int pass = contiguous ? 1 : 0; pass < 2; ++pass) {
    for (size_t p = 0; p < index_options_.size(); ++p) {
      if (contiguous || (pass == 0) == IsDefined(index_options_[p])) order.push_back(p);
    }
  }
  std::vector<long> out_dims;
  // The members are reset so that a repeated call does not append to the earlier result.
  out_mask_.clear();
  out_in_strides_.clear();
  // A negative start means that the index dims are not placed yet. The first defined entry places
  // them, and later ones add nothing because they share the same shape.
  mask_start_ = -1;
  for (size_t p : order) {
    if (!IsDefined(index_options_[p])) {
      out_dims.push_back(in_dims[p]);
      out_mask_.push_back(0);
      out_in_strides_.push_back(in_strides[p]);
    } else if (mask_start_ < 0) {
      mask_start_ = static_cast<int32_t>(out_dims.size());
      for (long extent : index_options_[p].shape_.dims()) {
        out_dims.push_back(extent);
        out_mask_.push_back(1);
        out_in_strides_.push_back(0);
      }
    }
  }
  // With no defined entry the start lies past the last dim, and the mask holds only zeros.
  if (mask_start_ < 0) mask_start_ = static_cast<int32_t>(out_dims.size());
  return out_dims;
}

void IndexWithIndicesArrayKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const DataType type = input_option_.data_type_;
  CheckDeviceDataType(*session, type, "input");
  // This call also fills the mask and the out-in strides, so it must precede the table upload
  // below.
  const std::vector<long> out_dims = MakeOutMaskAndInStrides();
  // The programs write the output from its dims, so they must be the dims the list produces.
  if (output_option_.shape_.dims() != out_dims && ElementCount(output_option_) != 0) {
    throw std::runtime_error(MakeMessage("Index output ", output_option_.shape_.Str(),
                                         " differs from the indexed shape ",
                                         Shape(out_dims).Str()));
  }
  // CheckIndices made the defined entries share one type, so the first speaks for them. The
  // fallback only completes the build options when there is no entry to ask.
  const DataType index_type =
      valid_indices_.empty() ? DataType::kInt64 : index_options_[valid_indices_[0]].data_type_;
  BuildOption options;
  options.AddDefinition("DTYPE", GetDataTypeCode(type));
  options.AddDefinition("INDEX_DTYPE", GetDataTypeCode(index_type));
  // An empty output may come without defined entries; its program still names one index.
  options.AddDefinition("INDEX_NUMBERS",
                        GenerateSequence(std::max<size_t>(valid_indices_.size(), 1)));
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "index_array_indices"),
                    {"static_assert.h", "nargs.h", "common.h", "index_array_indices.cl"}, options,
                    "index_array_indices");
  const int64_t n = ElementCount(output_option_);
  if (n == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  std::vector<int32_t> in_dims;
  for (long extent : input_option_.shape_.dims()) in_dims.push_back(static_cast<int32_t>(extent));
  // The tables are bound in the order of this list, so a change here needs the same change in the
  // program's parameters.
  internal_buffers_ = MakeDeviceTables(
      session, {NonEmpty(DenseStrides(input_option_.shape_.dims())), NonEmpty(in_dims),
                NonEmpty(DenseStrides(out_dims)),
                NonEmpty(DenseStrides(index_options_[valid_indices_[0]].shape_.dims())),
                NonEmpty(out_in_strides_), NonEmpty(out_mask_), NonEmpty(valid_indices_)});
  // Arguments go by position: the input, one buffer per defined entry, the output, the tables and
  // then the scalars. Undefined entries are skipped so that the number of index buffers equals the
  // length of INDEX_NUMBERS.
  unit->SetArg(input_buffer_);
  for (int32_t p : valid_indices_) unit->SetArg(index_buffers_[p]);
  unit->SetArg(output_buffer_);
  for (const Buffer& table : internal_buffers_) unit->SetArg(table);
  unit->SetArgs(static_cast<int>(out_dims.size()), static_cast<int>(mask_start_),
                static_cast<int>(n));
  // The range covers the output as one flat run of n elements, and the program also receives n
  // itself as its last argument.
  SetPaddedGlobal(*unit, n);
}

namespace {

const bool kRegistered = [] {
  // The listed types mirror the constructor's parameters, here with vectors for the index options
  // and buffers.
  RegisterKernelCreator(
      ClModule::singleton(), "IndexWithIndicesArray",
      MakeKernelCreator<KernelImpl, IndexWithIndicesArrayKernel, const TensorOption&, const Buffer&,
                        const std::vector<TensorOption>&, const std::vector<Buffer>&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
