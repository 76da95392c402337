/*
 * Gathers elements or slices of a dense tensor at rows of coordinates into an output of at most
 * three dims. Verify establishes that the axes form one run and that the output holds as many
 * elements as the index implies, and Compile relies on both. IndexedDims serves the two methods,
 * so the shape that is checked is also the shape that is dispatched. Compile turns the shapes into
 * byte strides, uploads the tables for the indexed axes and binds the buffers.
 */
#include <algorithm>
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
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Selection by rows of coordinates along a run of adjacent input dims; the run collapses into
// one output dim that enumerates the rows.
class IndexKernel : public KernelImpl {
 public:
  IndexKernel(const IndexOption& option, const TensorOption& input_option,
              const Buffer& input_buffer, const TensorOption& index_option,
              const Buffer& index_buffer, const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("Index"),
        option_(option),
        input_option_(input_option),
        index_option_(index_option),
        output_option_(output_option),
        input_buffer_(input_buffer),
        index_buffer_(index_buffer),
        output_buffer_(output_buffer) {}
  ~IndexKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 private:
  // The output dims the option and index produce: the run replaced by the row count.
  std::vector<long> IndexedDims() const;

  IndexOption option_;
  TensorOption input_option_;
  TensorOption index_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer index_buffer_;
  Buffer output_buffer_;
  // Device tables made by Compile, axis strides first and axis sizes second. They stay empty when
  // the output has no elements.
  std::vector<Buffer> internal_buffers_;
};

// Input (5, 6, 7, 8) with axes {1, 2} and 20 index values has first = 1 and 10 rows, which gives
// (5, 10, 8). Only the smallest axis and the axis count matter here, so the order of the axes does
// not. The axes must already be known to be non-empty, in range and adjacent, or the iterators
// would run outside the dims.
std::vector<long> IndexKernel::IndexedDims() const {
  const std::vector<long>& in_dims = input_option_.shape_.dims();
  const size_t first = *std::min_element(option_.axes_.begin(), option_.axes_.end());
  const long rows = ElementCount(index_option_) / static_cast<long>(option_.axes_.size());
  std::vector<long> dims(in_dims.begin(), in_dims.begin() + first);
  dims.push_back(rows);
  dims.insert(dims.end(), in_dims.begin() + first + option_.axes_.size(), in_dims.end());
  return dims;
}

bool IndexKernel::Verify() const {
  // The output is dispatched over a three-dimensional range with three strides, which leaves no
  // room for a fourth dim.
  if (output_option_.shape_.ndim() > 3) throw std::runtime_error("Output need ndim <= 3.");
  const size_t rank = input_option_.shape_.ndim();
  const std::vector<int32_t>& axes = option_.axes_;
  if (axes.empty() || axes.size() > 4) {
    throw std::runtime_error(MakeMessage("Index needs 1 to 4 axes, got ", axes.size()));
  }
  // A copy is sorted because Compile still needs the option's own order. Axes {2, 1} sort to {1,
  // 2} and pass, while {1, 3} and {1, 1} both fail at k = 1, where 2 is expected.
  std::vector<int32_t> sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  for (size_t k = 0; k < sorted.size(); ++k) {
    // Distinct dims of the input that form one run.
    const bool in_run = sorted[k] == sorted[0] + static_cast<int32_t>(k);
    if (sorted[k] < 0 || static_cast<size_t>(sorted[k]) >= rank || !in_run) {
      throw std::runtime_error("Index axes must be distinct adjacent input dims.");
    }
  }
  // A remainder would mean an incomplete last row, and IndexedDims would silently drop it in its
  // division.
  if (ElementCount(index_option_) % static_cast<int64_t>(axes.size()) != 0) {
    throw std::runtime_error(MakeMessage("Index rows of ", axes.size(), " values do not divide ",
                                         index_option_.shape_.Str()));
  }
  // The programs write the output from the indexed dims.
  const std::vector<long> dims = IndexedDims();
  // Only the element counts have to agree, so an output of (50, 8) is accepted for indexed dims
  // (5, 10, 8). That is why the rank of the indexed dims is tested again here, apart from the rank
  // of the output.
  if (Shape(dims).size() != output_option_.shape_.size() || dims.size() > 3) {
    throw std::runtime_error(MakeMessage("Index output ", output_option_.shape_.Str(),
                                         " differs from the indexed shape ", Shape(dims).Str()));
  }
  CheckMovementOperand(input_option_, input_buffer_, "input");
  CheckIndexOperand(index_option_, index_buffer_, "index");
  CheckMovementOperand(output_option_, output_buffer_, "output");
  return true;
}

void IndexKernel::Compile(std::shared_ptr<SessionImpl> session) {
  CheckDeviceDataType(*session, input_option_.data_type_, "input");
  CheckDeviceDataType(*session, output_option_.data_type_, "output");
  const std::vector<int32_t>& axes = option_.axes_;
  const std::vector<long>& in_dims = input_option_.shape_.dims();
  const size_t first = *std::min_element(axes.begin(), axes.end());
  const size_t in_size = static_cast<size_t>(TypeTraitsHelper::GetSize(input_option_.data_type_));
  // Byte strides of the dense input, outermost first.
  std::vector<int64_t> in_strides(in_dims.size());
  // With a 4-byte type and dims (2, 3, 4) the loop stores 4, 16 and 48 from the innermost dim
  // outwards.
  int64_t stride = static_cast<int64_t>(in_size);
  for (size_t d = in_dims.size(); d-- > 0;) {
    in_strides[d] = stride;
    stride *= in_dims[d];
  }
  std::vector<uint32_t> axis_strides;
  std::vector<int32_t> axis_sizes;
  // Both tables follow the option's axis order and not the dim order, so that entry k belongs to
  // the k-th axis the caller named. Sorting them would pair coordinates with the wrong dims.
  for (int32_t a : axes) {
    axis_strides.push_back(static_cast<uint32_t>(in_strides[a]));
    axis_sizes.push_back(static_cast<int32_t>(in_dims[a]));
  }
  // Strides of the output dims in the input, innermost first; the row dim has none.
  std::vector<long> out_dims = IndexedDims();
  std::vector<uint32_t> strides;
  uint32_t row_axis = 0;
  // Here j counts from the innermost output dim and d is the same dim counted from the outermost.
  // Dims behind the run shift by the axes that collapsed: with first = 1 and two axes, output dim
  // 2 reads input dim 2 + 2 - 1 = 3.
  for (size_t j = 0; j < out_dims.size(); ++j) {
    const size_t d = out_dims.size() - 1 - j;
    if (d == first) {
      row_axis = static_cast<uint32_t>(j);
      strides.push_back(0);
    } else {
      const size_t in_d = d < first ? d : d + axes.size() - 1;
      strides.push_back(static_cast<uint32_t>(in_strides[in_d]));
    }
  }
  // Outputs of fewer than three dims get zero strides for the missing outer ones, because the
  // program takes exactly three stride arguments.
  strides.resize(3, 0);
  Shape out_shape(out_dims);
  out_shape.ExpandTo_(0, 3);
  const bool to_bool =
      output_option_.data_type_ == DataType::kBool && input_option_.data_type_ != DataType::kBool;
  BuildOption options;
  options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(axes.size()));
  options.AddDefinition("DTYPE_IN", GetDataTypeCode(input_option_.data_type_));
  options.AddDefinition("DTYPE_INDEX", GetDataTypeCode(index_option_.data_type_));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(output_option_.data_type_));
  // The flag is set only for a real conversion to bool; a bool input needs none.
  options.AddOptionIf(to_bool, "-DCAST_TO_BOOL");
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "genenic"), {"common.h", "index.cl"},
                    options, "index");
  const int64_t n = ElementCount(output_option_);
  // The innermost dim comes first, matching the order of strides. The first extent is also the
  // program's last argument, so the real width is known there whatever range SetPaddedGlobal
  // picks.
  const std::vector<long> global = {out_shape[2], out_shape[1], out_shape[0]};
  SetPaddedGlobal(*unit, n == 0 ? 0 : global[0], global[1], global[2]);
  // An empty output leaves a zero range behind, and no tables or arguments are prepared for it.
  if (n == 0) return;
  // The order in this list fixes which of the two buffers is bound first below.
  internal_buffers_ = MakeDeviceTables(session, {axis_strides, axis_sizes});
  // Input and index are bound as flat, rank-1 tensors, since the stride arguments carry the
  // input's layout.
  unit->SetArgs(ClTensor(Shape({ElementCount(input_option_)}), input_option_.data_type_,
                         input_buffer_, {1}, 0, true),
                ClTensor(Shape({ElementCount(index_option_)}), index_option_.data_type_,
                         index_buffer_, {1}, 0, true),
                ClTensor(out_shape, output_option_.data_type_, output_buffer_, {1}, 0, true),
                internal_buffers_[0], internal_buffers_[1], row_axis, strides[0], strides[1],
                strides[2], static_cast<int>(global[0]));
}

namespace {

const bool kRegistered = [] {
  // The type list repeats the constructor's parameters in order and has to change together with
  // them.
  RegisterKernelCreator(ClModule::singleton(), "Index",
                        MakeKernelCreator<KernelImpl, IndexKernel, const IndexOption&,
                                          const TensorOption&, const Buffer&, const TensorOption&,
                                          const Buffer&, const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
