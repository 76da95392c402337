/*
 * Host side of writing a dense src into a strided window of an output, plus a flat copy that can
 * fill the output first. CheckScatterWindow is meant to run before AddSliceScatterUnit, which
 * computes offsets and strides from the same starts and steps without testing them again. The work
 * size follows src, while steps and starts apply to the output, the reverse of a slice. Units are
 * appended to the caller's kernel, so a caller that needs the flat copy adds it before the
 * scatter.
 */
#include "mira/platform/cl/kernel/slicescatter_layout.h"

#include <algorithm>
#include <stdexcept>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/copy.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Axes beyond the rank count as extent 1, so tensors of rank 1 or 2 can be handled as
// three-dimensional ones.
long At(const std::vector<long>& dims, size_t i) { return i < dims.size() ? dims[i] : 1; }

}  // namespace

void CheckScatterWindow(const std::string& kernel, const TensorOption& src,
                        const TensorOption& output, const std::vector<int64_t>& starts,
                        const std::vector<int64_t>& steps) {
  const std::vector<long>& in = src.shape_.dims();
  const std::vector<long>& out = output.shape_.dims();
  if (in.size() != out.size()) {
    throw std::runtime_error(MakeMessage(kernel, " src of shape ", in, " and y of shape ", out,
                                         " must have the same dimension number!"));
  }
  // Returning here also keeps count - 1 from going negative below.
  if (ElementCount(src) == 0) return;
  for (size_t i = 0; i < in.size(); ++i) {
    const int64_t start = Trailing(starts, i, 0);
    const int64_t step = Trailing(steps, i, 1);
    const int64_t extent = out[out.size() - 1 - i];
    const int64_t count = in[in.size() - 1 - i];
    // The bound is the last index the window may reach, rearranged so that no product can
    // overflow; step is tested before it divides. With extent 8, start 2 and step 3, (8 - 1 - 2) /
    // 3 = 1, so two elements fit (indices 2 and 5) and a third would land on 8.
    if (start < 0 || step < 1 || start >= extent || (count - 1) > (extent - 1 - start) / step) {
      throw std::runtime_error(MakeMessage(kernel, " window of dimension ", in.size() - 1 - i,
                                           " (start ", start, ", step ", step, ", ", count,
                                           " elements) lies outside y extent ", extent, "!"));
    }
  }
}

std::vector<Buffer> AddSliceScatterUnit(KernelImpl& kernel,
                                        const std::shared_ptr<SessionImpl>& session,
                                        const TensorOption& src, const Buffer& src_buffer,
                                        const TensorOption& output, const Buffer& output_buffer,
                                        const std::vector<int64_t>& starts,
                                        const std::vector<int64_t>& steps) {
  // This type describes src as well, so the caller must have made sure that the two types are
  // equal.
  const DataType type = output.data_type_;
  const std::vector<long> in = Innermost(src.shape_);
  const std::vector<long> out = Innermost(output.shape_);
  const std::vector<int64_t> in_bytes = DenseByteStrides(in, type);
  const std::vector<int64_t> out_bytes = DenseByteStrides(out, type);
  const size_t n = in.size();
  const size_t rank = std::max<size_t>(n, 3);
  int64_t batch = 1;
  for (size_t i = 3; i < n; ++i) batch *= in[i];

  // A whole vector can be written only where the target elements are adjacent, hence width 1 for
  // any other innermost step.
  const CopyVector vec = Trailing(steps, 0, 1) == 1 ? GetCopyVector(in[0]) : CopyVector{1, 0};
  BuildOption options({"-DDTYPE=" + GetDataTypeCode(type), MakeMessage("-DVEC_SIZE=", vec.size)});
  options.AddOptionIf(batch >= 2, "-DFOLDED_BATCH");
  AddRowShiftOption(options, vec.size, vec.leftover);
  std::shared_ptr<KernelUnit> unit =
      kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), "test"),
                           {"common.h", "slicescatter.cl"}, options, "slicescatter");
  // Without work there are no tables to keep alive, so the list is empty. Leaving here also avoids
  // dividing by a zero src extent further down.
  if (ElementCount(src) == 0) {
    unit->SetGlobal({0}, {});
    return {};
  }
  std::vector<uint32_t> src_strides;
  std::vector<uint32_t> out_strides;
  std::vector<uint32_t> fold_shapes;
  uint32_t product = 1;
  // Each entry is the product of the src extents between axis 2 and axis k, the distance between
  // neighbours on axis k in the folded z index: innermost-first {7, 5, 3, 2} gives {1, 3}.
  for (size_t k = 2; k < rank; ++k) {
    fold_shapes.push_back(product);
    product *= static_cast<uint32_t>(At(in, k));
  }
  int64_t offset = 0;
  // Src strides stay dense and output strides are multiplied by the step. For a 6 x 8 output of
  // 4-byte elements with starts {1, 2} and steps {2, 1}, the output strides begin 4, 64 and the
  // offset is 2 * 4 + 1 * 32 = 40 bytes.
  for (size_t i = 0; i < rank; ++i) {
    src_strides.push_back(static_cast<uint32_t>(i < n ? in_bytes[i] : 1));
    out_strides.push_back(
        static_cast<uint32_t>(Trailing(steps, i, 1) * (i < n ? out_bytes[i] : 1)));
    if (i < n) offset += Trailing(starts, i, 0) * out_bytes[i];
  }
  std::vector<Buffer> tables = MakeDeviceTables(session, {src_strides, out_strides, fold_shapes});
  // Everything beyond the two innermost axes becomes rows of z. A src with elements that passed
  // the window check implies output extents of at least 1, so neither division meets a zero.
  const long src_rows = ElementCount(src) / (in[0] * At(in, 1));
  const long out_rows = ElementCount(output) / (out[0] * At(out, 1));
  const size_t items = static_cast<size_t>((in[0] + vec.size - 1) / vec.size);
  unit->SetArgs(
      ClTensor(Shape({src_rows, At(in, 1), in[0]}), type, src_buffer, {vec.size}, 0, true),
      ClTensor(Shape({out_rows, At(out, 1), out[0]}), type, output_buffer, {vec.size}, offset,
               true),
      tables[0], tables[1], tables[2], static_cast<unsigned>(n), static_cast<unsigned>(items),
      vec.shift());
  unit->SetGuardedGlobal(items, static_cast<size_t>(At(in, 1)), static_cast<size_t>(src_rows));
  return tables;
}

void AddFlatCopyUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                     const TensorOption& input, const Buffer& input_buffer,
                     const TensorOption& output, const Buffer& output_buffer) {
  // The count comes from the output alone and is applied to the input too, so the caller must
  // guarantee equal element counts.
  const int64_t count = ElementCount(output);
  const CopyVector vec = GetCopyVector(count);
  BuildOption options;
  // Input and output types are defined separately, unlike in the scatter unit, which has a single
  // DTYPE.
  options.AddDefinitionAutoType("VEC_SIZE", static_cast<unsigned long>(vec.size))
      .AddDefinition("IN_DTYPE", GetDataTypeCode(input.data_type_))
      .AddDefinition("DTYPE", GetDataTypeCode(output.data_type_))
      .AddOption("-DGUARD_X");
  AddRowShiftOption(options, vec.size, vec.leftover);
  std::shared_ptr<KernelUnit> unit =
      kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), "test"),
                           {"common.h", "copy.cl"}, options, "copy_kernel");
  if (count == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  // Both tensors are viewed as one row, which ignores their real shapes and works because they are
  // dense. Ten elements at width 4 take 3 work items, the last covering the remaining two.
  const Shape row({1, 1, count});
  const size_t items = static_cast<size_t>((count + vec.size - 1) / vec.size);
  unit->SetArgs(ClTensor(row, input.data_type_, input_buffer, {vec.size}, 0, true),
                ClTensor(row, output.data_type_, output_buffer, {vec.size}, 0, true), vec.shift(),
                static_cast<unsigned>(items));
  unit->SetGuardedGlobal(items);
}

}  // namespace cl
}  // namespace mira
