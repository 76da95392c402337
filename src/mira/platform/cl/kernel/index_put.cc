/*
 * Writes values into a copy of self at indexed coordinates, either replacing elements or
 * accumulating into them when include_self_ is set. One kernel takes the coordinates as rows of a
 * matrix, the other as one tensor per leading dim, and both share the operand checks, the dim
 * tables and the build options. Verify must pass before Compile, which reads shapes without
 * testing them again. At enqueue time self is first copied to the output, and the program then
 * updates the addressed elements there.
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
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// Checks shared by both forms: output like self, accumulation only where the 32-bit
// compare-and-exchange holds an element, operands within their buffers.
void CheckIndexPutOperands(const std::string& kernel, const IndexPutOption& option,
                           const TensorOption& self, const Buffer& self_buffer,
                           const TensorOption& values, const Buffer& values_buffer, int64_t count,
                           const TensorOption& out, const Buffer& out_buffer) {
  // A rank-0 self has no dim to index and would leave both dim tables empty.
  if (self.shape_.ndim() == 0) {
    throw std::runtime_error(MakeMessage(kernel, " needs self of rank 1 or more."));
  }
  // The dims must match one by one, not just in total, because strides computed from self are used
  // to address the output.
  if (self.shape_.dims() != out.shape_.dims()) {
    throw std::runtime_error(MakeMessage(kernel, " output ", out.shape_.Str(),
                                         " differs from self ", self.shape_.Str()));
  }
  // Self is copied into the output before the program runs, so the two need the same element type.
  CheckSameDataType(self, out, kernel);
  // Plain replacement does not read the old element, so the type restriction applies only when
  // accumulating.
  if (option.include_self_) CheckAccumulatedType(kernel, out.data_type_);
  // The count is the number of positions to write. Surplus values are accepted, so 4 positions may
  // come with values of shape (2, 3), but too few would make the program read past the end.
  if (ElementCount(values) < count) {
    throw std::runtime_error(
        MakeMessage(kernel, " needs ", count, " values, got ", values.shape_.Str()));
  }
  CheckMovementOperand(self, self_buffer, "self");
  CheckMovementOperand(values, values_buffer, "values");
  CheckMovementOperand(out, out_buffer, "output");
}

// Element strides and extents of a dense self, outermost first.
void MakeDimTables(const TensorOption& self, std::vector<uint32_t>* strides,
                   std::vector<int32_t>* sizes) {
  // A self of (2, 3, 4) gives strides 12, 4, 1 and sizes 2, 3, 4. The strides count elements, not
  // bytes. Both vectors are reset first, so their earlier contents do not matter.
  const std::vector<long>& dims = self.shape_.dims();
  strides->assign(dims.size(), 0);
  sizes->clear();
  uint32_t stride = 1;
  for (size_t d = dims.size(); d-- > 0;) {
    (*strides)[d] = stride;
    stride *= static_cast<uint32_t>(dims[d]);
  }
  for (long extent : dims) sizes->push_back(static_cast<int32_t>(extent));
}

// Holds the macros common to both programs. Each caller adds the index type, and the form with
// several index tensors also adds INDEX_NUMBERS.
BuildOption IndexPutOptions(const IndexPutOption& option, const TensorOption& values,
                            const TensorOption& out) {
  BuildOption options;
  options.AddDefinition("DTYPE_SRC", GetDataTypeCode(values.data_type_));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(out.data_type_));
  // The choice between replacing and accumulating is made when the program is built, so it is not
  // among the arguments.
  options.AddOptionIf(option.include_self_, "-DINCLUDE_SELF");
  // Values that are already bool need no conversion, so the flag is left out for them.
  options.AddOptionIf(out.data_type_ == DataType::kBool && values.data_type_ != DataType::kBool,
                      "-DCAST_TO_BOOL");
  return options;
}

}  // namespace

// Writes values at element coordinates given as rows of an index matrix (N, rank of self).
class IndexPutKernel : public KernelImpl {
 public:
  IndexPutKernel(const IndexPutOption& option, const TensorOption& self_option,
                 const Buffer& self_buffer, const TensorOption& index_option,
                 const Buffer& index_buffer, const TensorOption& values_option,
                 const Buffer& values_buffer, const TensorOption& output_option,
                 Buffer& output_buffer)
      : KernelImpl("IndexPut"),
        option_(option),
        self_option_(self_option),
        index_option_(index_option),
        values_option_(values_option),
        output_option_(output_option),
        self_buffer_(self_buffer),
        index_buffer_(index_buffer),
        values_buffer_(values_buffer),
        output_buffer_(output_buffer) {}
  ~IndexPutKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  // The program writes only addressed elements, so the rest of the output has to come from self.
  // The copy waits for the caller's events, and the returned events let the program wait for the
  // copy.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    return CopySelfToOutput(*queue, output_option_, self_buffer_, output_buffer_, wait);
  }

 private:
  IndexPutOption option_;
  TensorOption self_option_;
  TensorOption index_option_;
  TensorOption values_option_;
  TensorOption output_option_;
  Buffer self_buffer_;
  Buffer index_buffer_;
  Buffer values_buffer_;
  Buffer output_buffer_;
  // Holds the stride table and then the size table once Compile has run with at least one row.
  std::vector<Buffer> internal_buffers_;
};

bool IndexPutKernel::Verify() const {
  const long rank = static_cast<long>(self_option_.shape_.ndim());
  const std::vector<long>& index_dims = index_option_.shape_.dims();
  // The rank is tested first so that index_dims[1] is not read from a shape that lacks it. For a
  // self of (4, 5) the index must be (N, 2).
  if (index_dims.size() != 2 || index_dims[1] != rank) {
    throw std::runtime_error(MakeMessage("IndexPut index ", index_option_.shape_.Str(),
                                         " must be rows of ", rank, " coordinates"));
  }
  CheckIndexOperand(index_option_, index_buffer_, "index");
  // One value is needed per index row, so the number of rows is passed as the required count.
  CheckIndexPutOperands(name(), option_, self_option_, self_buffer_, values_option_, values_buffer_,
                        index_dims[0], output_option_, output_buffer_);
  return true;
}

void IndexPutKernel::Compile(std::shared_ptr<SessionImpl> session) {
  CheckDeviceDataType(*session, output_option_.data_type_, "output");
  CheckDeviceDataType(*session, values_option_.data_type_, "values");
  const int rank = static_cast<int>(self_option_.shape_.ndim());
  std::vector<uint32_t> strides;
  std::vector<int32_t> sizes;
  // The tables come from self but serve the output as well, since Verify made their dims equal.
  MakeDimTables(self_option_, &strides, &sizes);
  BuildOption options = IndexPutOptions(option_, values_option_, output_option_);
  options.AddDefinition("DTYPE_INDEX", GetDataTypeCode(index_option_.data_type_));
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "genenic"),
                    {"common.h", "atomic_update.h", "index_put.cl"}, options, "index_put");
  const int64_t rows = index_option_.shape_[0];
  SetPaddedGlobal(*unit, rows);
  // Without rows there is nothing to write, and the zero range needs neither tables nor arguments.
  if (rows == 0) return;
  internal_buffers_ = MakeDeviceTables(session, {strides, sizes});
  // Values and index are bound as flat views cut to what the rows need. With 3 rows and a rank-2
  // self the index view has 6 entries, and coordinate d of row r is entry 2r + d. Surplus values
  // stay outside the view.
  unit->SetArgs(
      ClTensor(Shape({rows}), values_option_.data_type_, values_buffer_, {1}, 0, true),
      ClTensor(Shape({rows * rank}), index_option_.data_type_, index_buffer_, {1}, 0, true),
      ClTensor(Shape({ElementCount(output_option_)}), output_option_.data_type_, output_buffer_,
               {1}, 0, true),
      internal_buffers_[0], internal_buffers_[1], rank, static_cast<int>(rows));
}

// Writes values at element coordinates given by one index tensor per leading dim of self.
class IndexPutWithIndicesArrayKernel : public KernelImpl {
 public:
  IndexPutWithIndicesArrayKernel(const IndexPutOption& option, const TensorOption& self_option,
                                 const Buffer& self_buffer,
                                 const std::vector<TensorOption>& index_options,
                                 const std::vector<Buffer>& index_buffers,
                                 const TensorOption& values_option, const Buffer& values_buffer,
                                 const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("IndexPutWithIndicesArray"),
        option_(option),
        self_option_(self_option),
        index_options_(index_options),
        values_option_(values_option),
        output_option_(output_option),
        self_buffer_(self_buffer),
        index_buffers_(index_buffers),
        values_buffer_(values_buffer),
        output_buffer_(output_buffer) {}
  ~IndexPutWithIndicesArrayKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  // As in the matrix form, self must be in the output before the program updates single elements,
  // and the returned events carry that order.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    return CopySelfToOutput(*queue, output_option_, self_buffer_, output_buffer_, wait);
  }

 private:
  IndexPutOption option_;
  TensorOption self_option_;
  std::vector<TensorOption> index_options_;
  TensorOption values_option_;
  TensorOption output_option_;
  Buffer self_buffer_;
  // Runs parallel to index_options_; Verify refuses lists of different length.
  std::vector<Buffer> index_buffers_;
  Buffer values_buffer_;
  Buffer output_buffer_;
  std::vector<Buffer> internal_buffers_;
};

bool IndexPutWithIndicesArrayKernel::Verify() const {
  const size_t k = index_options_.size();
  // An empty list has to be refused before index_options_[0] is read below. More tensors than dims
  // would leave some without a dim to index.
  if (k == 0 || k > self_option_.shape_.ndim()) {
    throw std::runtime_error(MakeMessage("IndexPutWithIndicesArray needs 1 to ",
                                         self_option_.shape_.ndim(), " index tensors, got ", k));
  }
  if (index_buffers_.size() != k) throw std::runtime_error("Indices option and buffer mismatch.");
  const TensorOption& first = index_options_[0];
  // The loop starts at 0 so that the first tensor gets its operand check too; comparing it with
  // itself changes nothing.
  for (size_t n = 0; n < k; ++n) {
    CheckIndexOperand(index_options_[n], index_buffers_[n], "index");
    if (index_options_[n].data_type_ != first.data_type_) {
      throw std::runtime_error(
          MakeMessage("Indices dtype mismatch: ", TypeTraitsHelper::Str(first.data_type_), " vs ",
                      TypeTraitsHelper::Str(index_options_[n].data_type_)));
    }
    // Only the lengths are compared, so shapes (2, 3) and (6) may go together: the tensors are
    // read as flat lists of positions.
    if (ElementCount(index_options_[n]) != ElementCount(first)) {
      throw std::runtime_error(MakeMessage("Indices differ in length: ", first.shape_.Str(),
                                           " and ", index_options_[n].shape_.Str()));
    }
  }
  CheckIndexPutOperands(name(), option_, self_option_, self_buffer_, values_option_, values_buffer_,
                        ElementCount(first), output_option_, output_buffer_);
  return true;
}

void IndexPutWithIndicesArrayKernel::Compile(std::shared_ptr<SessionImpl> session) {
  CheckDeviceDataType(*session, output_option_.data_type_, "output");
  CheckDeviceDataType(*session, values_option_.data_type_, "values");
  std::vector<uint32_t> strides;
  std::vector<int32_t> sizes;
  MakeDimTables(self_option_, &strides, &sizes);
  BuildOption options = IndexPutOptions(option_, values_option_, output_option_);
  options.AddDefinition("DTYPE_INDEX", GetDataTypeCode(index_options_[0].data_type_));
  // The sequence has one number per index tensor, and the argument loop below must bind exactly
  // that many buffers.
  options.AddDefinition("INDEX_NUMBERS", GenerateSequence(index_options_.size()));
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(
      session, ConcatenateStrings("::", name(), "genenic"),
      {"static_assert.h", "nargs.h", "common.h", "atomic_update.h", "index_put_array_indices.cl"},
      options, "index_put_array_indices");
  // Verify made the lengths equal, so the first tensor can stand for the others.
  const int64_t positions = ElementCount(index_options_[0]);
  SetPaddedGlobal(*unit, positions);
  if (positions == 0) return;
  internal_buffers_ = MakeDeviceTables(session, {strides, sizes});
  // Arguments go by position: values, the index buffers, the output, strides, sizes and the
  // position count. The buffers are bound directly, without the tensor views the matrix form uses.
  unit->SetArg(values_buffer_);
  for (const Buffer& index : index_buffers_) unit->SetArg(index);
  unit->SetArg(output_buffer_);
  for (const Buffer& table : internal_buffers_) unit->SetArg(table);
  unit->SetArgs(static_cast<int>(positions));
}

namespace {

const bool kRegistered = [] {
  // Each type list has to match the constructor of its kernel, parameter by parameter. The two
  // forms differ in how the index is passed: one tensor and buffer here, vectors of them in the
  // second registration.
  RegisterKernelCreator(
      ClModule::singleton(), "IndexPut",
      MakeKernelCreator<KernelImpl, IndexPutKernel, const IndexPutOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(
      ClModule::singleton(), "IndexPutWithIndicesArray",
      MakeKernelCreator<KernelImpl, IndexPutWithIndicesArrayKernel, const IndexPutOption&,
                        const TensorOption&, const Buffer&, const std::vector<TensorOption>&,
                        const std::vector<Buffer>&, const TensorOption&, const Buffer&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
