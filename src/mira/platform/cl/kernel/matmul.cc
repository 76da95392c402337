#include "mira/platform/cl/kernel/matmul.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "mira/kernel/base/matmul.h"
#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/matmul_tuning.h"
#include "mira/platform/cl/kernel/tc_matmul.h"
#include "mira/platform/cl/kernel/tc_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/scratch_pool.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/tensor_partitioner.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Leading dimensions: all but the last two.
std::vector<long> BatchDims(const Shape& shape) {
  const std::vector<long>& dims = shape.dims();
  if (dims.size() <= 2) return {};
  return std::vector<long>(dims.begin(), dims.end() - 2);
}

// The last two dimensions swapped, for operands of at least two dimensions: a vector is its
// own transpose (swapping the padded view would broadcast its single column away).
bool Transposes(const Shape& shape, bool flag) { return flag && shape.ndim() >= 2; }

// An operand as the device kernel reads it: padded to three dimensions and its leading
// dimensions folded into one batch; a vector mat2 is a single column.
Shape KernelShape(const Shape& shape, bool column) {
  Shape folded = shape;
  if (column && folded.ndim() == 1) folded.Reshape_(std::vector<long>{1, folded[0], 1});
  folded.ExpandTo_(0, 3);
  folded.Reshape_(std::vector<long>{-1, folded[-2], folded[-1]});
  return folded;
}

// Refuses what would make the kernel read or write outside an operand's buffer.
void CheckFits(const char* name, const TensorOption& option, const Buffer& buffer) {
  const int64_t bytes = option.bytes();
  if (bytes > buffer.size()) {
    throw std::runtime_error(MakeMessage("Gemm ", name, " buffer is smaller than its tensor: ",
                                         buffer.size(), " vs ", bytes, " bytes"));
  }
  if (bytes > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw std::runtime_error(MakeMessage("Gemm ", name, " tensor of ", bytes,
                                         " bytes exceeds the 32-bit offsets of the kernel"));
  }
}

// Dot products on CPU devices: for at most this many rows or columns, or outputs, in blocks of
// up to kDotBlock x kDotBlock outputs per work item. Below these the blocked kernel has too few
// groups to spread over the threads.
constexpr uint32_t kDotMaxExtent = 64;
constexpr uint64_t kDotMaxOutputs = uint64_t{1} << 15;
constexpr uint32_t kDotBlock = 4;

// A blocking whose padded product (k padded to its steps) has at most this many multiply-adds is
// taken whatever it pads: such a product costs about a launch, and another blocking would be
// another program to build (seconds) for a shape seen once.
constexpr uint64_t kPadFreeMacs = uint64_t{1} << 21;

// How far a form already built may pad, or how many multiply-adds its padded product may have,
// for a new shape to take it rather than build the form chosen for it; a dot-product form is
// taken up to kReuseFactor times kDotMaxOutputs outputs.
constexpr uint64_t kReuseFactor = 4;
constexpr uint64_t kReuseMacs = uint64_t{1} << 23;

// Batches of fewer columns than this against a shared mat1 (the unfolded windows of a
// convolution's small images times its weight) multiply as y's transpose with the batches'
// columns as one run of rows: panels of a few columns would mostly pad.
constexpr uint32_t kFoldBelowColumns = 64;

// The most scratch memory mat2's packed panels take (see CompilePacked): well within the queue's
// scratch bound (ScratchPool::kBoundBytes), so that its pool keeps it from call to call.
constexpr size_t kPackAtMostBytes = size_t{16} << 20;

// Whether a view's elements are adjacent along dimension `axis` (0 batch, 1 rows, 2 columns).
bool UnitAlong(const ClTensor& view, size_t axis) {
  return view.strides[axis] == TypeTraitsHelper::GetSize(view.data_type);
}

// A batch read by every batch of y (stride 0) is transposed once.
uint32_t TransposedBatches(const ClTensor& b) {
  return b.strides[0] == 0 ? 1 : static_cast<uint32_t>(b.shape[0]);
}

size_t TransposedMat2Bytes(const ClTensor& b, uint32_t K, uint32_t N) {
  return size_t{TransposedBatches(b)} * K * N * TypeTraitsHelper::GetSize(b.data_type);
}

// The blocking and the element types, as both blocked kernels take them.
BuildOption& AddBlockingDefinitions(BuildOption& options, const GemmTuning& tuning, DataType mat1,
                                    DataType mat2, DataType acc, DataType y) {
  return options.AddDefinitionAutoType("MWI", static_cast<int>(tuning.mwi))
      .AddDefinitionAutoType("NWI", static_cast<int>(tuning.nwi))
      .AddDefinitionAutoType("VWN", static_cast<int>(tuning.vwn))
      .AddDefinitionAutoType("MDIMC", static_cast<int>(tuning.mdimc))
      .AddDefinitionAutoType("NDIMC", static_cast<int>(tuning.ndimc))
      .AddDefinitionAutoType("KWG", static_cast<int>(tuning.kwg))
      .AddDefinitionAutoType("VWL", static_cast<int>(tuning.vwl))
      .AddDefinition("MAT1_DTYPE", GetDataTypeCode(mat1))
      .AddDefinition("MAT2_DTYPE", GetDataTypeCode(mat2))
      .AddDefinition("ACC_DTYPE", GetDataTypeCode(acc))
      .AddDefinition("OUT_DTYPE", GetDataTypeCode(y))
      .AddOptionIf(TypeTraitsHelper::IsFloattingPoint(acc), "-DACC_FMA");
}

// Whether the device can run blocks of `t` with accumulators of `acc_bytes` bytes.
bool Runs(const SessionImpl& session, const GemmTuning& t, size_t acc_bytes) {
  return t.LocalBytes(acc_bytes) <= session.local_mem_size_ &&
         t.items() <= session.max_work_group_size_;
}

// On CPU devices a blocking of one column serves only a mat1 stored with its rows adjacent
// (`mat1_m_unit`): read along k, its blocks are several times slower than padding the device's
// own.
bool Suits(const SessionImpl& session, const GemmTuning& t, bool mat1_m_unit) {
  return !session.cpu_device_ || t.nwg() != 1 || mat1_m_unit;
}

// Whether `batch` M x N x K products padded to the blocks of `t` have at most `factor` times the
// real output area, or at most `macs` multiply-adds with k padded to its steps.
bool PaddedWithin(const GemmTuning& t, uint32_t batch, uint32_t M, uint32_t N, uint32_t K,
                  uint64_t factor, uint64_t macs) {
  const uint64_t padded_m = (M + t.m_step() - 1) / t.m_step() * uint64_t{t.m_step()};
  const uint64_t padded_n = (N + t.n_step() - 1) / t.n_step() * uint64_t{t.n_step()};
  const uint64_t padded_k = (K + t.kwg - 1) / t.kwg * uint64_t{t.kwg};
  return padded_m * padded_n <= factor * M * N || batch * padded_m * padded_n * padded_k <= macs;
}

// The first blocking of the device's list that it can run and whose padding at most doubles
// the work or costs little (kPadFreeMacs). Else, on GPUs, the last one it can run (the
// smallest); on CPU devices the first, whose padded blocks still run faster than small ones.
GemmTuning ChooseTuning(const SessionImpl& session, uint32_t batch, uint32_t M, uint32_t N,
                        uint32_t K, bool mat1_m_unit, size_t acc_bytes) {
  const std::vector<GemmTuning> tunings = GemmTuningsFor(session);
  const GemmTuning* first = nullptr;
  const GemmTuning* chosen = nullptr;
  for (const GemmTuning& t : tunings) {
    if (!Runs(session, t, acc_bytes)) continue;
    if (first == nullptr) first = &t;
    if (!Suits(session, t, mat1_m_unit)) continue;
    chosen = &t;
    if (PaddedWithin(t, batch, M, N, K, 2, kPadFreeMacs)) return t;
  }
  if (session.cpu_device_ && first != nullptr) return *first;
  if (chosen == nullptr) {
    const GemmTuning& least = tunings.back();
    throw std::runtime_error(MakeMessage(
        "Gemm needs ", least.LocalBytes(acc_bytes), " bytes of local memory and work-groups of ",
        least.items(), " items; the device has ", session.local_mem_size_, " bytes and ",
        session.max_work_group_size_, " items"));
  }
  return *chosen;
}

}  // namespace

std::vector<size_t> AdjustGlobalSizeWithLocal(const std::vector<size_t>& global,
                                              const std::vector<size_t>& local) {
  if (global.size() != local.size()) {
    throw std::invalid_argument(MakeMessage(
        "Adjust global size fail, size mismatch: ", global.size(), " vs ", local.size()));
  }
  std::vector<size_t> adjusted(global.size());
  for (size_t i = 0; i < global.size(); ++i) {
    adjusted[i] = (global[i] + local[i] - 1) / local[i] * local[i];
  }
  return adjusted;
}

GemmKernel::GemmKernel(const MatMulOption& option, const TensorOption& mat1_option,
                       const Buffer& mat1, const TensorOption& mat2_option, const Buffer& mat2,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& y_option, Buffer& y)
    : KernelImpl("MatMul"),
      option_(option),
      mat1_option_(mat1_option),
      mat1_(mat1),
      mat2_option_(mat2_option),
      mat2_(mat2),
      input_option_(input_option),
      input_(input),
      y_option_(y_option),
      y_(y) {}

GemmKernel::~GemmKernel() = default;

bool GemmKernel::Verify() const {
  if (mat1_.IsEmpty()) throw std::runtime_error("Gemm mat1 buffer cannot be empty!");
  if (mat2_.IsEmpty()) throw std::runtime_error("Gemm mat2 buffer cannot be empty!");
  if (y_.IsEmpty()) throw std::runtime_error("Gemm y buffer cannot be empty!");
  if (mat1_option_.IsEmpty()) throw std::runtime_error("Gemm mat1 option cannot be empty!");
  if (mat2_option_.IsEmpty()) throw std::runtime_error("Gemm mat2 option cannot be empty!");
  if (y_option_.IsEmpty()) throw std::runtime_error("Gemm y option cannot be empty!");
  const Shape& s1 = mat1_option_.shape_;
  const Shape& s2 = mat2_option_.shape_;
  const Shape& sy = y_option_.shape_;
  if (std::max(s1.ndim(), s2.ndim()) != sy.ndim()) {
    throw std::runtime_error(
        MakeMessage("Invalid Gemm shpae ", s1.Str(), " x ", s2.Str(), " -> ", sy.Str()));
  }
  const bool absent = input_.IsEmpty() && input_option_.IsEmpty();
  if (!absent) {
    if (input_option_.ndim() > 3) {
      throw std::runtime_error("Gemm mode only support 2D or 3D input tensor");
    }
    if (s1.ndim() > 3) throw std::runtime_error("Gemm mode only support 2D or 3D mat1 tensor");
    if (s2.ndim() > 3) throw std::runtime_error("Gemm mode only support 2D or 3D mat2 tensor");
    if (!CanBroadcastShape(input_option_.shape_, sy)) {
      throw std::runtime_error("Gemm mode input and output must be broadcastable.");
    }
    if (input_.IsEmpty()) throw std::runtime_error("Gemm mode input buffer cannot be empty!");
    if (input_option_.IsEmpty()) {
      throw std::runtime_error("Gemm mode input option cannot be empty!");
    }
    CheckFits("input", input_option_, input_);
  }
  VerifyExtents();
  return true;
}

void GemmKernel::VerifyExtents() const {
  CheckFits("mat1", mat1_option_, mat1_);
  CheckFits("mat2", mat2_option_, mat2_);
  CheckFits("y", y_option_, y_);
  const Shape& s1 = mat1_option_.shape_;
  const Shape& s2 = mat2_option_.shape_;
  const Shape& sy = y_option_.shape_;
  Shape a = KernelShape(s1, false);
  Shape b = KernelShape(s2, true);
  Shape y = KernelShape(sy, false);
  if (Transposes(s1, option_.transpose_a_)) a.Transpose_({-1, -2});
  if (Transposes(s2, option_.transpose_b_)) b.Transpose_({-1, -2});
  if (a[-1] != b[-2] || a[-2] != y[-2] || b[-1] != y[-1]) {
    throw std::runtime_error(
        MakeMessage("Gemm extents mismatch: ", s1.Str(), option_.transpose_a_ ? " transposed" : "",
                    " x ", s2.Str(), option_.transpose_b_ ? " transposed" : "", " -> ", sy.Str()));
  }
  // y's leading dimensions are those of the operands broadcast together.
  const std::vector<long> b1 = BatchDims(s1);
  const std::vector<long> b2 = BatchDims(s2);
  const std::vector<long> by = BatchDims(sy);
  for (size_t j = 0; j < by.size(); ++j) {
    long e1 = j < b1.size() ? b1[b1.size() - 1 - j] : 1;
    long e2 = j < b2.size() ? b2[b2.size() - 1 - j] : 1;
    long ey = by[by.size() - 1 - j];
    bool fits = (e1 == 1 || e2 == 1 || e1 == e2) && ey == (e1 == 1 ? e2 : e1);
    if (!fits) {
      throw std::runtime_error(MakeMessage("Gemm batch dimensions of ", s1.Str(), " x ", s2.Str(),
                                           " do not broadcast to ", sy.Str()));
    }
  }
}

bool GemmKernel::SupportBroadcast3D() const {
  const Shape& s1 = mat1_option_.shape_;
  const Shape& s2 = mat2_option_.shape_;
  if (s1.ndim() >= 4 && s2.ndim() >= 4 && BatchDims(s1) != BatchDims(s2)) return false;
  // Folding is exact only where an operand's folded batch is y's or 1 (mat1 [2, 3, M, K] with
  // mat2 [3, K, N] is not): the others go slice by slice.
  const long batch = KernelShape(y_option_.shape_, false)[0];
  for (long operand : {KernelShape(s1, false)[0], KernelShape(s2, true)[0]}) {
    if (operand != 1 && operand != batch) return false;
  }
  return true;
}

void GemmKernel::Compile(std::shared_ptr<SessionImpl> session) {
  if (input_.IsEmpty() && TcMatMul::IsSupport(option_, mat1_option_, mat2_option_, y_option_)) {
    TcMatMul::CreateClKernel(session, shared_from_this(), option_, mat1_option_, mat1_,
                             mat2_option_, mat2_, y_option_, y_);
    return;
  }
  if (SupportBroadcast3D()) {
    CompileGenericBroadcast3D(session);
  } else {
    CompilePartitioned(session);
  }
}

void GemmKernel::CompileGenericBroadcast3D(std::shared_ptr<SessionImpl> session) {
  ClTensor a(KernelShape(mat1_option_.shape_, false), mat1_option_.data_type_, mat1_, {}, 0, false);
  ClTensor b(KernelShape(mat2_option_.shape_, true), mat2_option_.data_type_, mat2_, {}, 0, false);
  ClTensor y(KernelShape(y_option_.shape_, false), y_option_.data_type_, y_, {}, 0, false);
  if (Transposes(mat1_option_.shape_, option_.transpose_a_)) a.Transpose_({-1, -2});
  if (Transposes(mat2_option_.shape_, option_.transpose_b_)) b.Transpose_({-1, -2});
  a.SetBroadcastDims(y);
  b.SetBroadcastDims(y);
  CompileBroadcast3D(session, a, b, y);
}

void GemmKernel::CompilePartitioned(std::shared_ptr<SessionImpl> session) {
  const Shape& sy = y_option_.shape_;
  auto p1 = TensorPartitioner::Make(mat1_option_.shape_, sy, 0, -4);
  auto p2 = TensorPartitioner::Make(mat2_option_.shape_, sy, 0, -4);
  auto py = TensorPartitioner::Make(sy, sy, 0, -4);
  auto view = [](TensorPartitioner& partitioner, const TensorOption& option, const Buffer& buffer) {
    auto [offset, shape] = partitioner.Slice(3).value();
    return ClTensor(shape, option.data_type_, buffer, {},
                    static_cast<int64_t>(offset) * static_cast<int64_t>(option.item_size()), false);
  };
  while (p1->GetRemainingDataDim() != 0) {
    ClTensor a = view(*p1, mat1_option_, mat1_);
    ClTensor b = view(*p2, mat2_option_, mat2_);
    ClTensor y = view(*py, y_option_, y_);
    if (option_.transpose_a_) a.Transpose_({-1, -2});
    if (option_.transpose_b_) b.Transpose_({-1, -2});
    a.SetBroadcastDims(y);
    b.SetBroadcastDims(y);
    CompileBroadcast3D(session, a, b, y);
  }
}

void GemmKernel::CompileBroadcast3D(std::shared_ptr<SessionImpl> session, const ClTensor& a,
                                    const ClTensor& b, const ClTensor& y) {
  if (option_.fuse_relu_ || option_.rescale_.has_value()) {
    throw std::runtime_error("Only tensorcore MatMul support fuse relu and rescale.");
  }
  const auto K = static_cast<uint32_t>(a.shape[-1]);
  const auto M = static_cast<uint32_t>(y.shape[-2]);
  const auto N = static_cast<uint32_t>(y.shape[-1]);
  const auto batch = static_cast<uint32_t>(y.shape[0]);

  CheckDeviceElementType(*session, a.data_type, "Gemm", "mat1");
  CheckDeviceElementType(*session, b.data_type, "Gemm", "mat2");
  CheckDeviceElementType(*session, y.data_type, "Gemm", "y");
  if (!input_.IsEmpty()) {
    CheckDeviceElementType(*session, input_option_.data_type_, "Gemm", "input");
  }
  const DataType acc = GetAccDtype(a.data_type, b.data_type);
  const bool gemm = !input_.IsEmpty();
  // On a CPU device few rows or columns against operands both adjacent along k are dot products
  // of rows read in place: the blocked kernel would mostly pad, or spend more on copying mat2
  // into its layout than on the product.
  const bool dot_layout = session->cpu_device_ && UnitAlong(a, 2) && UnitAlong(b, 1);
  const uint64_t outputs = uint64_t{M} * N;
  if (dot_layout && (M <= kDotMaxExtent || N <= kDotMaxExtent || outputs <= kDotMaxOutputs)) {
    CompileDot(session, a, b, y, acc);
    return;
  }
  if (session->cpu_device_ && CompileFoldedTranspose(session, a, b, y, acc)) return;
  // The views are dense: each operand is contiguous along its last dimension, or, transposed,
  // along the one before, and its blocks are loaded in vectors along that dimension.
  const bool a_m_unit = !UnitAlong(a, 2) && UnitAlong(a, 1);
  const size_t acc_bytes = TypeTraitsHelper::GetSize(acc);
  GemmTuning tuning = ChooseTuning(*session, batch, M, N, K, a_m_unit, acc_bytes);

  if (!UnitAlong(a, 2) && !UnitAlong(a, 1)) throw std::logic_error("Gemm mat1 view is not dense");
  if (!UnitAlong(b, 2) && !UnitAlong(b, 1)) throw std::logic_error("Gemm mat2 view is not dense");
  if (!UnitAlong(y, 2)) throw std::logic_error("Gemm y view is not dense");
  if (tuning.panels && CompilePacked(session, a, b, y, acc, tuning)) return;
  // On a CPU device a mat2 stored [N, K] is transposed once into scratch memory first, moved as
  // unsigned integers of its element's size; one whose copy would pass the queue's scratch bound
  // is read as stored.
  const size_t b_bytes = TypeTraitsHelper::GetSize(b.data_type);
  const bool movable = b_bytes == 1 || b_bytes == 2 || b_bytes == 4 || b_bytes == 8;
  const bool transpose = session->cpu_device_ && !UnitAlong(b, 2) && movable &&
                         TransposedMat2Bytes(b, K, N) <= ScratchPool::kBoundBytes;
  const bool b_k_unit = !transpose && !UnitAlong(b, 2) && UnitAlong(b, 1);
  const std::string key = ConcatenateStrings("::", name(), "test");
  const std::vector<std::string> sources = {"common.h", "matmul.cl"};
  // A new shape takes a form whose program this process has already built, where the form
  // chosen for it is not built and that one's padding stays bounded: a build costs seconds, the
  // padding at most a few times a small product.
  BuildOption options = BlockedOptions(tuning, a, b, y, acc, a_m_unit, b_k_unit);
  if (session->cpu_device_ && !tuning.panels && !ProgramBuilt(*session, key, sources, options)) {
    if (dot_layout && outputs <= kReuseFactor * kDotMaxOutputs &&
        ProgramBuilt(*session, ConcatenateStrings("::", name(), "dot"), sources,
                     DotOptions(a, b, y, acc))) {
      CompileDot(session, a, b, y, acc);
      return;
    }
    for (const GemmTuning& t : GemmTuningsFor(*session)) {
      if (t.panels || !Runs(*session, t, acc_bytes) || !Suits(*session, t, a_m_unit) ||
          !PaddedWithin(t, batch, M, N, K, kReuseFactor, kReuseMacs)) {
        continue;
      }
      BuildOption built = BlockedOptions(t, a, b, y, acc, a_m_unit, b_k_unit);
      if (ProgramBuilt(*session, key, sources, built)) {
        tuning = t;
        options = std::move(built);
        break;
      }
    }
  }
  const uint32_t k_tiles = (K + tuning.kwg - 1) / tuning.kwg;
  const ClTensor b_read = transpose ? TransposedMat2(session, b, y, K, N) : b;
  if (tuning.panels) {
    CompilePanels(session, a, b_read, y, acc, tuning);
    return;
  }
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "MatMul");

  const LocalMemory tile_a{static_cast<size_t>(tuning.mwg()) * tuning.kwg * acc_bytes};
  const LocalMemory tile_b{static_cast<size_t>(tuning.nwg()) * tuning.kwg * acc_bytes};
  if (gemm) {
    unit->SetArgs(tile_a, tile_b, a, b_read, y, GemmInputView(y), option_.alpha_, option_.beta_,
                  batch, M, N, K, k_tiles);
  } else {
    unit->SetArgs(tile_a, tile_b, a, b_read, y, batch, M, N, K, k_tiles);
  }
  const std::vector<size_t> local = {tuning.ndimc, tuning.mdimc, 1};
  const size_t groups_n = (N + tuning.nwg() - 1) / tuning.nwg();
  const size_t groups_m = (M + tuning.mwg() - 1) / tuning.mwg();
  unit->global_ =
      KernelUnit::VectorToNDRange({groups_n * tuning.ndimc, groups_m * tuning.mdimc, batch});
  unit->local_ = KernelUnit::VectorToNDRange(local);
}

BuildOption GemmKernel::BlockedOptions(const GemmTuning& tuning, const ClTensor& a,
                                       const ClTensor& b, const ClTensor& y, DataType acc,
                                       bool a_m_unit, bool b_k_unit) const {
  BuildOption options;
  AddBlockingDefinitions(options, tuning, a.data_type, b.data_type, acc, y.data_type)
      .AddOptionIf(tuning.blocked, "-DLOAD_BLOCKED")
      .AddOptionIf(a_m_unit, "-DMAT1_M_UNIT")
      .AddOptionIf(b_k_unit, "-DMAT2_K_UNIT");
  AddGemmDefinitions(options);
  return options;
}

BuildOption GemmKernel::DotOptions(const ClTensor& a, const ClTensor& b, const ClTensor& y,
                                   DataType acc) const {
  const auto M = static_cast<uint32_t>(y.shape[-2]);
  const auto N = static_cast<uint32_t>(y.shape[-1]);
  BuildOption options;
  options.AddOption("-DDOT_PRODUCTS")
      .AddDefinitionAutoType("DOT_M", static_cast<int>(std::min<uint32_t>(M, kDotBlock)))
      .AddDefinitionAutoType("DOT_N", static_cast<int>(std::min<uint32_t>(N, kDotBlock)))
      .AddDefinition("MAT1_DTYPE", GetDataTypeCode(a.data_type))
      .AddDefinition("MAT2_DTYPE", GetDataTypeCode(b.data_type))
      .AddDefinition("ACC_DTYPE", GetDataTypeCode(acc))
      .AddDefinition("OUT_DTYPE", GetDataTypeCode(y.data_type))
      .AddOptionIf(TypeTraitsHelper::IsFloattingPoint(acc), "-DACC_FMA");
  AddGemmDefinitions(options);
  return options;
}

void GemmKernel::AddGemmDefinitions(BuildOption& options) const {
  if (input_.IsEmpty()) return;
  options.AddDefinitionAutoType("GEMM_MODE", 1)
      .AddDefinition("IN_DTYPE", GetDataTypeCode(input_option_.data_type_));
  if (TypeTraitsHelper::IsFloattingPoint(input_option_.data_type_)) {
    options.AddDefinitionAutoType("GEMM_FMA", 1);
  }
}

ClTensor GemmKernel::GemmInputView(const ClTensor& y) const {
  Shape input_shape = input_option_.shape_;
  input_shape.ExpandTo_(0, 3);
  ClTensor input(input_shape, input_option_.data_type_, input_, {}, 0, false);
  input.SetBroadcastDims(y);
  return input;
}

Buffer GemmKernel::SliceScratch(const std::shared_ptr<SessionImpl>& session, Buffer& slot,
                                size_t bytes) {
  if (slot.IsEmpty() || slot.size() < static_cast<int64_t>(bytes)) slot = Scratch(session, bytes);
  return slot;
}

ClTensor GemmKernel::TransposedMat2(std::shared_ptr<SessionImpl> session, const ClTensor& b,
                                    const ClTensor& y, uint32_t K, uint32_t N) {
  const uint32_t batches = TransposedBatches(b);
  BuildOption options;
  options.AddOption("-DTRANSPOSE_MAT2").AddDefinition("ELEM_T", GetBitsTypeCode(b.data_type));
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "transpose"),
                    {"common.h", "matmul.cl"}, options, "TransposeMat2");
  Shape dense({static_cast<long>(batches), static_cast<long>(K), static_cast<long>(N)});
  const Buffer scratch = SliceScratch(session, transposed_, TransposedMat2Bytes(b, K, N));
  unit->SetArgs(b, scratch, K, N);
  // Groups of 16 items along n (past the columns they return), so that groups are not so many
  // that their fixed cost counts.
  const size_t columns = (N + 15) / 16;
  unit->global_ = KernelUnit::VectorToNDRange({(columns + 15) / 16 * 16, (K + 15) / 16, batches});
  unit->local_ = KernelUnit::VectorToNDRange({16, 1, 1});
  ClTensor view(dense, b.data_type, scratch, {}, 0, false);
  view.SetBroadcastDims(y);
  return view;
}

bool GemmKernel::CompileFoldedTranspose(std::shared_ptr<SessionImpl> session, const ClTensor& a,
                                        const ClTensor& b, const ClTensor& y, DataType acc) {
  const auto M = static_cast<uint32_t>(y.shape[-2]);
  const auto N = static_cast<uint32_t>(y.shape[-1]);
  const auto batch = static_cast<uint32_t>(y.shape[0]);
  if (batch < 2 || a.strides[0] != 0 || N >= kFoldBelowColumns) return false;
  const GemmTuning tuning = ChooseTuning(*session, 1, batch * N, M,
                                         static_cast<uint32_t>(a.shape[-1]), false,
                                         TypeTraitsHelper::GetSize(acc));
  if (!tuning.panels || M < tuning.nwi) return false;
  ClTensor rows = b;
  rows.Transpose_({-1, -2});
  ClTensor columns = a;
  columns.Transpose_({-1, -2});
  ClTensor out = y;
  out.Transpose_({-1, -2});
  if (input_.IsEmpty()) return CompilePacked(session, rows, columns, out, acc, tuning, true);
  ClTensor input = GemmInputView(y);
  input.Transpose_({-1, -2});
  return CompilePacked(session, rows, columns, out, acc, tuning, true, &input);
}

bool GemmKernel::CompilePacked(std::shared_ptr<SessionImpl> session, const ClTensor& a,
                               const ClTensor& b, const ClTensor& y, DataType acc,
                               const GemmTuning& tuning, bool fold_batch, const ClTensor* input) {
  const auto K = static_cast<uint32_t>(a.shape[-1]);
  const auto M = static_cast<uint32_t>(y.shape[-2]);
  const auto N = static_cast<uint32_t>(y.shape[-1]);
  const auto batch = static_cast<uint32_t>(y.shape[0]);
  const size_t acc_bytes = TypeTraitsHelper::GetSize(acc);
  // mat2's panels are packed once for a mat2 shared by every batch (stride 0), else per batch:
  // a packed panel reads as one stream, faster than a row of mat2 per k. Batches of mat2 in the
  // accumulators' type and adjacent along n whose packed copy would be large are read in place
  // instead (their whole panels; the last, partial ones are packed). Other large ones are left
  // to the panels in local memory: fresh scratch memory of that size costs more to map than the
  // packing saves.
  const uint32_t panel_batches = b.strides[0] == 0 ? 1 : batch;
  const uint32_t panels = (N + tuning.nwi - 1) / tuning.nwi;
  const size_t panel_elements = static_cast<size_t>(K) * tuning.nwi;
  const bool large = panel_elements * panels * panel_batches * acc_bytes > kPackAtMostBytes;
  const bool in_place = large && b.data_type == acc && UnitAlong(b, 2) && panel_batches > 1;
  if (large && !in_place) return false;
  const uint32_t first_packed = in_place ? N / tuning.nwi : 0;
  const uint32_t packed = panels - first_packed;
  const size_t packed_batch = panel_elements * packed;
  if (packed_batch * panel_batches * acc_bytes > std::numeric_limits<uint32_t>::max()) {
    throw std::runtime_error(MakeMessage("Gemm mat2 of ", panel_batches, " x ", K, " x ", N,
                                         " exceeds the 32-bit offsets of the kernel"));
  }
  const Buffer scratch = SliceScratch(session, packed_, packed_batch * panel_batches * acc_bytes);
  const auto batch_stride = static_cast<uint32_t>(panel_batches == 1 ? 0 : packed_batch);
  if (packed != 0 && K != 0) {
    BuildOption pack_options;
    AddBlockingDefinitions(pack_options, tuning, a.data_type, b.data_type, acc, y.data_type)
        .AddOption("-DPACK_MAT2")
        .AddOptionIf(UnitAlong(b, 2), "-DMAT2_N_UNIT");
    std::shared_ptr<KernelUnit> pack =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "pack"), {"common.h", "matmul.cl"},
                      pack_options, "PackMat2");
    pack->SetArgs(b, scratch, K, N, first_packed, batch_stride);
    // Groups of 16 items along k (past K they return), so that groups are not so many that
    // their fixed cost counts.
    const size_t k_items = (K + 15) / 16;
    pack->global_ = KernelUnit::VectorToNDRange({(k_items + 15) / 16 * 16, packed, panel_batches});
    pack->local_ = KernelUnit::VectorToNDRange({16, 1, 1});
  }
  BuildOption options;
  AddBlockingDefinitions(options, tuning, a.data_type, b.data_type, acc, y.data_type)
      .AddOption("-DPACKED")
      .AddOptionIf(in_place, "-DMAT2_IN_PLACE")
      .AddOptionIf(fold_batch, "-DFOLD_BATCH");
  AddGemmDefinitions(options);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "packed"), {"common.h", "matmul.cl"},
                    options, "MatMulPacked");
  if (!input_.IsEmpty()) {
    unit->SetArgs(a, b, scratch, y, input != nullptr ? *input : GemmInputView(y),
                  option_.alpha_, option_.beta_, batch, M, N, K, first_packed, batch_stride);
  } else {
    unit->SetArgs(a, b, scratch, y, batch, M, N, K, first_packed, batch_stride);
  }
  const size_t rows = fold_batch ? static_cast<size_t>(batch) * M : M;
  // One item per group: an item's rows and panel are its own, and the groups spread over the
  // device's threads in order of rows, the items of a panel one after another.
  unit->global_ = KernelUnit::VectorToNDRange(
      {(rows + tuning.mwi - 1) / tuning.mwi, panels, fold_batch ? 1 : static_cast<size_t>(batch)});
  unit->local_ = KernelUnit::VectorToNDRange({1, 1, 1});
  return true;
}

void GemmKernel::CompilePanels(std::shared_ptr<SessionImpl> session, const ClTensor& a,
                               const ClTensor& b, const ClTensor& y, DataType acc,
                               const GemmTuning& tuning) {
  const auto K = static_cast<uint32_t>(a.shape[-1]);
  const auto M = static_cast<uint32_t>(y.shape[-2]);
  const auto N = static_cast<uint32_t>(y.shape[-1]);
  const auto batch = static_cast<uint32_t>(y.shape[0]);
  const size_t acc_bytes = TypeTraitsHelper::GetSize(acc);
  BuildOption options;
  AddBlockingDefinitions(options, tuning, a.data_type, b.data_type, acc, y.data_type)
      .AddOption("-DPANELS")
      .AddOptionIf(UnitAlong(b, 2), "-DMAT2_N_UNIT");
  const bool tile_mat1 = a.data_type != acc;
  if (tile_mat1) {
    options.AddOption("-DMAT1_TILE")
        .AddDefinitionAutoType("A_TILE_LD", static_cast<int>(tuning.a_tile_ld()))
        .AddDefinitionAutoType("MAT1_BYTES",
                               static_cast<int>(TypeTraitsHelper::GetSize(a.data_type)));
  }
  AddGemmDefinitions(options);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "panels"), {"common.h", "matmul.cl"},
                    options, "MatMulPanels");
  const LocalMemory tile_a{
      tile_mat1 ? static_cast<size_t>(tuning.mwg()) * tuning.a_tile_ld() * acc_bytes : acc_bytes};
  const LocalMemory tile_b{static_cast<size_t>(tuning.nwg()) * tuning.kwg * acc_bytes};
  if (!input_.IsEmpty()) {
    unit->SetArgs(tile_a, tile_b, a, b, y, GemmInputView(y), option_.alpha_, option_.beta_, batch,
                  M, N, K);
  } else {
    unit->SetArgs(tile_a, tile_b, a, b, y, batch, M, N, K);
  }
  const size_t row_blocks = (M + tuning.mwi - 1) / tuning.mwi;
  const size_t panels = (N + tuning.nwi - 1) / tuning.nwi;
  const std::vector<size_t> local = {tuning.mdimc, tuning.ndimc, 1};
  unit->global_ =
      KernelUnit::VectorToNDRange(AdjustGlobalSizeWithLocal({row_blocks, panels, batch}, local));
  unit->local_ = KernelUnit::VectorToNDRange(local);
}

void GemmKernel::CompileDot(std::shared_ptr<SessionImpl> session, const ClTensor& a,
                            const ClTensor& b, const ClTensor& y, DataType acc) {
  const auto K = static_cast<uint32_t>(a.shape[-1]);
  const auto M = static_cast<uint32_t>(y.shape[-2]);
  const auto N = static_cast<uint32_t>(y.shape[-1]);
  const auto batch = static_cast<uint32_t>(y.shape[0]);
  const uint32_t dot_m = std::min<uint32_t>(M, kDotBlock);
  const uint32_t dot_n = std::min<uint32_t>(N, kDotBlock);
  const bool gemm = !input_.IsEmpty();
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "dot"), {"common.h", "matmul.cl"},
                    DotOptions(a, b, y, acc), "MatMulDot");
  if (gemm) {
    unit->SetArgs(a, b, y, GemmInputView(y), option_.alpha_, option_.beta_, batch, M, N, K);
  } else {
    unit->SetArgs(a, b, y, batch, M, N, K);
  }
  // One item per group, so that the groups spread over the device's threads.
  unit->global_ = KernelUnit::VectorToNDRange(
      {(N + dot_n - 1) / dot_n, (M + dot_m - 1) / dot_m, static_cast<size_t>(batch)});
  unit->local_ = KernelUnit::VectorToNDRange({1, 1, 1});
}

DataType GemmKernel::GetAccDtype(DataType mat1, DataType mat2) {
  const int64_t bits = std::max(TypeTraitsHelper::GetBits(mat1), TypeTraitsHelper::GetBits(mat2));
  if (TypeTraitsHelper::IsFloattingPoint(mat1) || TypeTraitsHelper::IsFloattingPoint(mat2)) {
    return bits <= 32 ? DataType::kFloat : DataType::kDouble;
  }
  if (TypeTraitsHelper::IsSigned(mat1) || TypeTraitsHelper::IsSigned(mat2)) {
    return bits <= 8 ? DataType::kInt16 : bits <= 16 ? DataType::kInt32 : DataType::kInt64;
  }
  return bits <= 8 ? DataType::kUInt16 : bits <= 16 ? DataType::kUInt32 : DataType::kUInt64;
}

MatMulKernel::MatMulKernel(const MatMulOption& option, const TensorOption& mat1_option,
                           const Buffer& mat1, const TensorOption& mat2_option, const Buffer& mat2,
                           const TensorOption& y_option, Buffer& y)
    : GemmKernel(option, mat1_option, mat1, mat2_option, mat2,
                 TensorOption(Shape(), DataType::kUnknown), Buffer(), y_option, y) {}

MatMulKernel::~MatMulKernel() = default;

namespace {

using MatMulCreate = Kernel (*)(std::shared_ptr<IQueueImpl>, const MatMulOption&,
                                const TensorOption&, const Buffer&, const TensorOption&,
                                const Buffer&, const TensorOption&, Buffer&);
using GemmCreate = Kernel (*)(std::shared_ptr<IQueueImpl>, const MatMulOption&, const TensorOption&,
                              const Buffer&, const TensorOption&, const Buffer&,
                              const TensorOption&, const Buffer&, const TensorOption&, Buffer&);

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "Gemm",
      WrapKernelCreator<KernelImpl, GemmKernel>(static_cast<GemmCreate>(&MatMul::Create)));
  RegisterKernelCreator(
      ClModule::singleton(), "MatMul",
      WrapKernelCreator<KernelImpl, MatMulKernel>(static_cast<MatMulCreate>(&MatMul::Create)));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
