/*
 * Compiles softmax and log-softmax, forward and backward, into OpenCL units. Each Compile folds
 * the shape around the axis into three extents, picks a vector width, decides from the device's
 * local memory whether rows can be cached there, and turns these choices into build options. Only
 * then does it create the unit, bind views of the buffers and set the work size. The cache
 * decision steers both the options and the row argument list, so the two must change together.
 */
#include "mira/platform/cl/kernel/softmax_layout.h"

#include <string>
#include <vector>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/norm_layout.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// The program's own file selects the log forms of the shared file that follows it.
std::vector<std::string> Sources(const std::string& source, const std::string& shared) {
  // The common files come first so that the later ones can use their definitions.
  std::vector<std::string> sources = {"common.h", "norm_common.h", source};
  // A program that is itself the shared file is listed once; a second copy would define its
  // kernels twice.
  if (source != shared) sources.push_back(shared);
  return sources;
}

// The folded (outer, A, inner) extents; an `other` operand (`role` of `kernel`) of another
// element count is refused.
std::vector<int64_t> FoldedDims(const AxisFold& fold, bool row, const Shape& other,
                                const std::string& kernel, const char* role) {
  // Shape [2, 3, 8] gives (1, 6, 8) as rows along the last axis, and (2, 3, 8) for axis 1.
  std::vector<int64_t> dims = row ? std::vector<int64_t>{1, fold.outer, fold.extent}
                                  : std::vector<int64_t>{fold.outer, fold.extent, fold.inner};
  // Only the element count is compared, so [6, 8] is accepted next to [2, 3, 8].
  CheckOperandElements(other, dims[0] * dims[1] * dims[2], kernel, role);
  return dims;
}

}  // namespace

AxisSoftmaxKernel::AxisSoftmaxKernel(const std::string& name, const Program& program, int32_t axis,
                                     const TensorOption& input_option, const Buffer& input_buffer,
                                     const TensorOption& output_option, Buffer& output_buffer)
    : KernelImpl(name),
      program_(program),
      axis_(axis),
      input_option_(input_option),
      output_option_(output_option),
      input_buffer_(input_buffer),
      output_buffer_(output_buffer) {}

AxisSoftmaxKernel::~AxisSoftmaxKernel() = default;

// Looks at each operand alone; whether input and output agree in size is settled by FoldedDims in
// Compile.
bool AxisSoftmaxKernel::Verify() const {
  CheckNormOperand(name(), "input", input_option_, input_buffer_);
  CheckNormOperand(name(), "output", output_option_, output_buffer_);
  return true;
}

void AxisSoftmaxKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const AxisFold fold = FoldAroundAxis(input_option_.shape_, axis_);
  const bool row = fold.last;
  const std::vector<int64_t> dims = FoldedDims(fold, row, output_option_.shape_, name(), "output");
  // Vectors run along the row when the axis is last, otherwise across the inner positions, so that
  // one vector holds neighbours in memory.
  const FlatVector vec = GetFlatVector(row ? fold.extent : fold.inner);
  // Whole vectors in the axis extent: 1024 elements at width 4 give 256. A zero width gives 0
  // instead of a division by zero.
  const uint32_t count = static_cast<uint32_t>(vec.size == 0 ? 0 : fold.extent / vec.size);

  // Computed in double when the input or the result is double: a float input converts exactly.
  BuildOption options({MakeMessage("-DBLOCK_SIZE=", kRowBlock)});
  const uint64_t bytes = AddComputeType(
      options, NormComputeType({input_option_.data_type_, output_option_.data_type_}));

  // The row cache holds compute-type vectors next to two reduction arrays of 64 such vectors;
  // log-softmax states twice the compute type's bytes per cached element.
  const uint64_t scale = bytes / 4;
  // For a 4-byte compute type, width 4 and count 256, softmax states (1024 + 512) * 4 = 6144 bytes
  // and log-softmax 2048 + 8192 = 10240. An 8-byte type doubles both.
  const uint64_t stated = scale * (program_.log ? 512ull * vec.size + 8ull * vec.size * count
                                                : (4ull * count + 512) * vec.size);
  const uint64_t cache = VectorBytes(vec.size, count, bytes);
  // An axis shorter than one vector gets no cache. The second size adds the reduction arrays,
  // while the local argument below is only as large as the cache.
  const bool shared =
      vec.size <= fold.extent &&
      FitsLocalMemory(*session, stated, cache + VectorBytes(vec.size, 2 * kRowBlock, bytes));

  // DTYPE is the input's type here, but the output's type in the backward kernel.
  options.AddOption("-DDTYPE=" + GetDataTypeCode(input_option_.data_type_))
      .AddOption("-DOUT_DTYPE=" + GetDataTypeCode(output_option_.data_type_))
      .AddOption(MakeMessage("-DVEC_SIZE=", vec.size))
      .AddOptionIf(shared, "-DUSE_SHARE_MEMORY")
      .AddOptionIf(dims[0] == 1, "-DIS_2D_TENSOR");

  // The online function needs a row of at least 4096 elements and no leftover; a row of 4096 with
  // a leftover falls back to the row function.
  const bool online =
      row && program_.online_function != nullptr && vec.leftover == 0 && fold.extent >= 4096;
  const char* function = !row     ? program_.general_function
                         : online ? program_.online_function
                                  : program_.row_function;
  const std::string key = ConcatenateStrings("::", name(), "test");
  const std::vector<std::string> sources = Sources(program_.source, "softmax.cl");
  // Leaves before any view is made or argument set, and before the division by the vector width
  // below.
  if (input_option_.size() == 0) {
    MakeIdleUnit(*this, session, key, sources, options, function);
    return;
  }
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, function);
  const ClTensor input = MakeDenseView(dims, input_option_, input_buffer_, vec.size);
  const ClTensor output = MakeDenseView(dims, output_option_, output_buffer_, vec.size);
  const int leftover = static_cast<int>(vec.leftover);
  if (!row) {
    // Rounds up so that a partial vector gets its own work item: 10 inner positions at width 4
    // need 3 items.
    const int64_t items = (fold.inner + vec.size - 1) / vec.size;
    unit->SetArgs(input, output, static_cast<int>(fold.extent), leftover,
                  static_cast<int>(items));
    SetPaddedGlobal(*unit, items, 1, fold.outer);
    return;
  }
  // The local argument leads the list exactly when USE_SHARE_MEMORY was defined, since both follow
  // the same flag. The log programs receive count as int, the others as uint32_t.
  const LocalMemory local{cache};
  if (program_.log && shared) {
    unit->SetArgs(local, input, output, static_cast<int>(count), leftover);
  } else if (program_.log) {
    unit->SetArgs(input, output, static_cast<int>(count), leftover);
  } else if (shared) {
    unit->SetArgs(local, input, output, count, leftover);
  } else {
    unit->SetArgs(input, output, count, leftover);
  }
  SetRowWork(*unit, fold.outer);
}

AxisSoftmaxBackwardKernel::AxisSoftmaxBackwardKernel(
    const std::string& name, const Program& program, int32_t axis, const TensorOption& grad_option,
    const Buffer& grad_buffer, const TensorOption& src_option, const Buffer& src_buffer,
    const TensorOption& output_option, Buffer& output_buffer)
    : KernelImpl(name),
      program_(program),
      axis_(axis),
      grad_option_(grad_option),
      src_option_(src_option),
      output_option_(output_option),
      grad_buffer_(grad_buffer),
      src_buffer_(src_buffer),
      output_buffer_(output_buffer) {}

AxisSoftmaxBackwardKernel::~AxisSoftmaxBackwardKernel() = default;

bool AxisSoftmaxBackwardKernel::Verify() const {
  CheckNormOperand(name(), "grad", grad_option_, grad_buffer_);
  CheckNormOperand(name(), "src", src_option_, src_buffer_);
  CheckNormOperand(name(), "output", output_option_, output_buffer_);
  return true;
}

void AxisSoftmaxBackwardKernel::Compile(std::shared_ptr<SessionImpl> session) {
  // The forward output sets the shape; gradient and result are measured against it.
  const AxisFold fold = FoldAroundAxis(src_option_.shape_, axis_);
  // With only extents of 1 behind the axis, its elements are already contiguous: [8, 5, 1] on axis
  // 1 is handled as 8 rows of 5.
  const bool row = fold.last || fold.inner == 1;
  const std::vector<int64_t> dims = FoldedDims(fold, row, grad_option_.shape_, name(), "grad");
  // Called for its size check alone; the extents it returns equal dims.
  FoldedDims(fold, row, output_option_.shape_, name(), "output");
  const FlatVector vec = GetFlatVector(row ? fold.extent : fold.inner);
  const uint32_t count = static_cast<uint32_t>(vec.size == 0 ? 0 : fold.extent / vec.size);

  // DTYPE names the result's type; the gradient and forward output get definitions of their own
  // further down.
  BuildOption options({MakeMessage("-DBLOCK_SIZE=", kRowBlock),
                       "-DDTYPE=" + GetDataTypeCode(output_option_.data_type_)});
  const uint64_t bytes = AddComputeType(
      options, NormComputeType({grad_option_.data_type_, src_option_.data_type_,
                                output_option_.data_type_}));

  // Row caches of compute-type vectors next to the reduction array: softmax caches the gradient,
  // then also its output, as far as they fit; log-softmax caches the gradient only.
  const uint64_t scale = bytes / 4;
  const uint64_t cache = VectorBytes(vec.size, count, bytes);
  const uint64_t arrays = VectorBytes(vec.size, 2 * kRowBlock, bytes);
  int caches = 0;
  // caches stays 0 for an axis shorter than one vector, which selects the argument list without
  // local memory.
  if (vec.size <= fold.extent) {
    if (program_.log) {
      // The stated size for log-softmax does not depend on the vector width: count 256 with a
      // 4-byte compute type gives 4096 + 2048 = 6144 bytes.
      caches = FitsLocalMemory(*session, scale * (16ull * count + 2048), cache + arrays) ? 1 : 0;
    } else {
      // The largest k that fits wins. At width 4, count 256 and 4-byte elements, one cache states
      // 2048 + 4096 = 6144 bytes and two state 10240, so a budget between them leaves only the
      // gradient cached.
      for (uint64_t k = 1; k <= 2; ++k) {
        if (FitsLocalMemory(*session, scale * (512ull * vec.size + 4ull * k * vec.size * count),
                            k * cache + arrays)) {
          caches = static_cast<int>(k);
        }
      }
    }
  }

  // The log and plain programs use different macro names for the same facts, so a renamed
  // definition has to be matched in its own program.
  options
      .AddOption((program_.log ? "-DGRAD_TYPE=" : "-DGRAD_DTYPE=") +
                 GetDataTypeCode(grad_option_.data_type_))
      .AddOption(MakeMessage("-DVEC_SIZE=", vec.size));
  if (program_.log) {
    options.AddOptionIf(caches >= 1, "-DUSE_SHARE_MEMORY")
        .AddOptionIf(dims[0] == 1, "-DGRID_DIM_Z");
  } else {
    options.AddOptionIf(caches >= 1, "-DUSE_GRAD_SHARE_MEMORY")
        .AddOptionIf(caches >= 2, "-DUSE_SRC_SHARE_MEMORY")
        .AddOptionIf(dims[0] == 1, "-DGRID_DIM_Z_ONE");
  }
  // The forward output is read in its own type.
  options.AddOption("-DSRC_DTYPE=" + GetDataTypeCode(src_option_.data_type_));

  const char* function = row ? program_.row_function : program_.general_function;
  const std::string key = ConcatenateStrings("::", name(), "test");
  const std::vector<std::string> sources = Sources(program_.source, "softmax_backward.cl");
  // Same early exit as in the forward kernel: no views, arguments or work size are set on the idle
  // unit.
  if (src_option_.size() == 0) {
    MakeIdleUnit(*this, session, key, sources, options, function);
    return;
  }
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, function);
  const ClTensor grad = MakeDenseView(dims, grad_option_, grad_buffer_, vec.size);
  const ClTensor src = MakeDenseView(dims, src_option_, src_buffer_, vec.size);
  const ClTensor output = MakeDenseView(dims, output_option_, output_buffer_, vec.size);
  const int leftover = static_cast<int>(vec.leftover);
  if (!row) {
    // Rounded up as in the forward kernel, so the last partial vector is covered.
    const int64_t items = (fold.inner + vec.size - 1) / vec.size;
    unit->SetArgs(grad, src, output, static_cast<int>(fold.extent), leftover,
                  static_cast<int>(items));
    SetPaddedGlobal(*unit, items, 1, fold.outer);
    return;
  }
  const LocalMemory local{cache};
  // Two caches mean two local arguments of equal size, ahead of the buffers. The number of local
  // arguments must match the share-memory definitions chosen above.
  if (caches == 2) {
    unit->SetArgs(local, local, grad, src, output, count, leftover);
  } else if (caches == 1) {
    unit->SetArgs(local, grad, src, output, count, leftover);
  } else {
    unit->SetArgs(grad, src, output, count, leftover);
  }
  SetRowWork(*unit, fold.outer);
}

}  // namespace cl
}  // namespace mira
