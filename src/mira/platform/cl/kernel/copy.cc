#include "mira/platform/cl/kernel/copy.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Offsets, strides and table entries are uint on the device.
constexpr int64_t kMax32 = std::numeric_limits<uint32_t>::max();

// A shape without dims is one element.
int64_t Count(const Shape& shape) { return shape.ndim() == 0 ? 1 : shape.size(); }

// The shape padded with leading 1s to at least three dims.
Shape Padded(const Shape& shape) {
  Shape padded = shape;
  return padded.ExpandTo_(0, 3);
}

// Refuses what the build cannot compile on this device, before the build fails less clearly.
void CheckDeviceType(const SessionImpl& session, DataType type, const std::string& label) {
  if (type == DataType::kBFloat && !session.bf16_supported_) {
    throw std::runtime_error(MakeMessage("Tensor ", label,
                                         " is bfloat16, which needs the device extension "
                                         "cl_kor_bhalf"));
  }
  if ((type == DataType::kFloat8_e4m3fn || type == DataType::kFloat8_e5m2) &&
      !session.fp8_supported_) {
    throw std::runtime_error(MakeMessage("Tensor ", label,
                                         " is an 8-bit float, which needs the device extension "
                                         "cl_kor_fp8"));
  }
}

// Refuses a value beyond the 32-bit kernel arguments; `what` names it in the message.
void CheckFits32(int64_t value, const std::string& label, const char* what) {
  if (value < 0 || value > kMax32) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " ", what, " ", value,
                                         " does not fit the 32-bit offsets of the copy kernels"));
  }
}

// `buffer` must hold `count` elements of `type`.
void CheckCapacity(DataType type, int64_t count, const Buffer& buffer, const std::string& label) {
  ErrorOnInvalidTensor<false>(TensorOption(Shape({count}), type), buffer, label);
}

// The side of the tiles of a transposing strided copy.
constexpr int64_t kTile = 16;

// The layout of the strided path over the output padded to three dims, innermost first, before
// narrowing to the uint device tables.
struct StridedLayout {
  std::vector<int64_t> extents;
  std::vector<int64_t> in_strides;   // input elements; 0 where the option has no entry
  std::vector<int64_t> out_strides;  // output elements where given, else contiguous bytes
  int64_t count = 1;
};

StridedLayout MakeStridedLayout(const CopyOption& option, const TensorOption& output) {
  const Shape padded = Padded(output.shape_);
  const std::vector<long>& dims = padded.dims();
  const size_t ndim = dims.size();
  const size_t n = option.strides_.size();
  const size_t m = option.out_strides_.size();
  StridedLayout layout;
  int64_t contiguous = static_cast<int64_t>(output.item_size());
  for (size_t i = 0; i < ndim; ++i) {
    const int64_t extent = dims[ndim - 1 - i];
    layout.extents.push_back(extent);
    layout.in_strides.push_back(i < n ? option.strides_[n - 1 - i] : 0);
    layout.out_strides.push_back(i < m ? option.out_strides_[m - 1 - i] : contiguous);
    if (__builtin_mul_overflow(contiguous, extent, &contiguous)) contiguous = kMax32 + 1;
  }
  layout.count = Count(output.shape_);
  return layout;
}

// The highest index that base + sum((e_i - 1) * strides[i]) reaches. Every stride and every
// partial sum must fit the device's uint arithmetic.
int64_t Reach(const StridedLayout& layout, const std::vector<int64_t>& strides, uint64_t base,
              const std::string& label, const char* unit) {
  if (base > static_cast<uint64_t>(kMax32)) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " offset ", base,
                                         " does not fit the 32-bit offsets of the copy kernels"));
  }
  int64_t reach = static_cast<int64_t>(base);
  for (size_t i = 0; i < strides.size(); ++i) {
    if (strides[i] < 0) {
      throw std::runtime_error(MakeMessage("Tensor ", label, " stride ", strides[i],
                                           " is negative; the copy kernels take unsigned "
                                           "strides"));
    }
    CheckFits32(strides[i], label, "stride");
    int64_t term = 0;
    if (__builtin_mul_overflow(layout.extents[i] - 1, strides[i], &term) ||
        __builtin_add_overflow(reach, term, &reach)) {
      reach = kMax32 + 1;
    }
    CheckFits32(reach, label, unit);
  }
  return reach;
}

uint32_t Narrow(int64_t value) { return static_cast<uint32_t>(value); }

// A float converted to a 8- or 16-bit integer goes through int first and keeps its low bits, as
// the host's conversion does; a direct vector conversion saturates instead (NaN and values past
// the type's range differ).
bool NarrowsFloatViaInt(DataType in, DataType out) {
  return TypeTraitsHelper::IsFloattingPoint(in) && out != DataType::kBool &&
         TypeTraitsHelper::IsIntegral(out, false) && TypeTraitsHelper::GetSize(out) < 4;
}

// A copy that keeps the element type moves the elements' bits as unsigned integers of their size:
// through float, a half or bfloat16 NaN would lose its payload (the host's copy keeps it).
std::string MovedTypeCode(DataType type, DataType other) {
  return type == other ? GetBitsTypeCode(type) : GetDataTypeCode(type);
}

}  // namespace

void AddRowShiftOption(BuildOption& options, uint32_t size, uint32_t leftover) {
  options.AddOptionIf(leftover % size != 0, "-DROW_SHIFTED");
}

CopyVector GetCopyVector(int64_t extent) {
  if (extent <= 0) return {1, 0};
  const uint32_t size = static_cast<uint32_t>(AdjustVecSize(4, extent));
  return {size, static_cast<uint32_t>(extent % size)};
}

MemCopyKernel::MemCopyKernel(std::optional<CopyOption> option, const TensorOption& input_option,
                             const Buffer& input, const TensorOption& output_option, Buffer& output)
    : KernelImpl("MemCopy"),
      option_(std::move(option)),
      input_option_(input_option),
      input_(input),
      output_option_(output_option),
      output_(output) {}

MemCopyKernel::~MemCopyKernel() = default;

bool MemCopyKernel::Verify() const {
  if (option_) {
    VerifyStridedCopy();
  } else {
    VerifyCopy();
  }
  return true;
}

void MemCopyKernel::VerifyCopy() const {
  const int64_t count = Count(input_option_.shape_);
  // The flat copy writes the input's element count: any other output would be left partly
  // unwritten or overrun.
  if (Count(output_option_.shape_) != count) {
    throw std::runtime_error(MakeMessage("Copy output ", output_option_.shape_.Str(), " has ",
                                         Count(output_option_.shape_), " elements, input ",
                                         input_option_.shape_.Str(), " has ", count));
  }
  if (count == 0) return;
  const DataType in = input_option_.data_type_;
  const DataType out = output_option_.data_type_;
  CheckCapacity(in, count, input_, "copy/x");
  CheckCapacity(out, count, output_, "copy/y");
  CheckFits32(TensorOption(Shape({count}), in).bytes(), "copy/x", "byte size");
  CheckFits32(TensorOption(Shape({count}), out).bytes(), "copy/y", "byte size");
  // Elements of different sizes in one buffer would overwrite inputs not yet read.
  if (SameFirstByte(input_, output_) &&
      TypeTraitsHelper::GetSize(in) != TypeTraitsHelper::GetSize(out)) {
    throw std::runtime_error(
        MakeMessage("Copy in place from ", in, " to ", out, " needs element types of equal size"));
  }
}

void MemCopyKernel::VerifyStridedCopy() const {
  const StridedLayout layout = MakeStridedLayout(*option_, output_option_);
  if (layout.count == 0) return;
  CheckFits32(layout.count, "strided_copy/y", "element count");
  const DataType in = input_option_.data_type_;
  const DataType out = output_option_.data_type_;
  const int64_t in_reach =
      Reach(layout, layout.in_strides, option_->offset_, "strided_copy/x", "element index");
  CheckCapacity(in, in_reach + 1, input_, "strided_copy/x");
  if (option_->out_strides_.empty()) {
    CheckCapacity(out, layout.count, output_, "strided_copy/y");
    Reach(layout, layout.out_strides, 0, "strided_copy/y", "byte offset");
  } else {
    const int64_t out_reach =
        Reach(layout, layout.out_strides, option_->out_offset_, "strided_copy/y", "element index");
    CheckCapacity(out, out_reach + 1, output_, "strided_copy/y");
  }
}

void MemCopyKernel::Compile(std::shared_ptr<SessionImpl> session) {
  if (option_) {
    CompileStridedCopyKernel(session);
  } else {
    CompileCopyKernel(session);
  }
}

void MemCopyKernel::CompileCopyKernel(std::shared_ptr<SessionImpl> session) {
  const DataType in = input_option_.data_type_;
  const DataType out = output_option_.data_type_;
  CheckDeviceType(*session, in, "copy/x");
  CheckDeviceType(*session, out, "copy/y");

  // Any factorisation in the same element order serves a flat copy; one row (Verify has bounded
  // its bytes to the programs' 32-bit offsets) has a single tail, and its launch rounds up to
  // whole groups by one part in eight at most, where rows of an awkward length would each carry
  // idle work items.
  const int64_t count = Count(input_option_.shape_);
  const int64_t z = 1;
  const int64_t y = 1;
  const int64_t x = count;
  // In place, a shifted tail vector would convert elements its neighbour has already written.
  const bool in_place = count != 0 && SameFirstByte(input_, output_);
  const CopyVector vec = in_place ? CopyVector{1, 0} : GetCopyVector(x);

  BuildOption options;
  options.AddDefinitionAutoType("VEC_SIZE", static_cast<unsigned long>(vec.size))
      .AddDefinition("IN_DTYPE", GetDataTypeCode(in))
      .AddDefinition("DTYPE", GetDataTypeCode(out))
      .AddOptionIf(out == DataType::kBool, "-DCAST_TO_BOOL")
      .AddOptionIf(NarrowsFloatViaInt(in, out), "-DVIA_INT")
      .AddOption("-DGUARD_X");
  AddRowShiftOption(options, vec.size, vec.leftover);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "copy.cl"},
                    options, "copy_kernel");
  if (count == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  const Shape folded({z, y, x});
  const size_t items = static_cast<size_t>((x + vec.size - 1) / vec.size);
  unit->SetArgs(ClTensor(folded, in, input_, {vec.size}, 0, true),
                ClTensor(folded, out, output_, {vec.size}, 0, true), vec.shift(),
                static_cast<unsigned>(items));
  unit->SetGuardedGlobal(items, static_cast<size_t>(y), static_cast<size_t>(z));
}

void MemCopyKernel::CompileStridedCopyKernel(std::shared_ptr<SessionImpl> session) {
  const DataType in = input_option_.data_type_;
  const DataType out = output_option_.data_type_;
  CheckDeviceType(*session, in, "strided_copy/x");
  CheckDeviceType(*session, out, "strided_copy/y");

  const StridedLayout layout = MakeStridedLayout(*option_, output_option_);
  const std::vector<int64_t>& e = layout.extents;
  const size_t ndim = e.size();
  const bool use_out_strides = !option_->out_strides_.empty();
  int64_t batch = 1;
  for (size_t i = 3; i < ndim; ++i) batch *= e[i];
  // An input adjacent along the output's second dimension rather than its first (a transpose)
  // moves in tiles, read along one and written along the other.
  bool tiles = false;

  BuildOption options;
  options.AddDefinition("IN_DTYPE", MovedTypeCode(in, out))
      .AddDefinition("DTYPE", MovedTypeCode(out, in));
  if (layout.count != 0) {
    // Verify has checked that every entry fits.
    uint32_t product = 1;
    for (size_t i = 2; i < ndim; ++i) {
      fold_shapes_.push_back(product);
      product *= Narrow(e[i]);
    }
    for (size_t i = 0; i < ndim; ++i) {
      in_strides_.push_back(Narrow(layout.in_strides[i]));
      out_strides_.push_back(Narrow(layout.out_strides[i]));
    }
    tiles = in_strides_[1] == 1 && in_strides_[0] > 1 && e[0] >= kTile && e[1] >= kTile;
    options.AddOptionIf(use_out_strides, "-DUSE_OUT_STRIDES")
        .AddOptionIf(tiles, "-DTILES")
        .AddOptionIf(batch >= 2, "-DFOLDED_BATCH")
        .AddOptionIf(in_strides_[1] == 0 && in_strides_[2] == 0, "-DIN_1D")
        .AddOptionIf(in_strides_[1] != 0 && in_strides_[2] == 0, "-DIN_2D")
        .AddOptionIf(out_strides_[1] == 0 && out_strides_[2] == 0, "-DOUT_1D")
        .AddOptionIf(out_strides_[1] != 0 && out_strides_[2] == 0, "-DOUT_2D")
        .AddOptionIf(out == DataType::kBool, "-DCAST_TO_BOOL")
        .AddOptionIf(NarrowsFloatViaInt(in, out), "-DVIA_INT");
    if (tiles) options.AddDefinitionAutoType("TILE", static_cast<int>(kTile));
    MakeInternalMem(session);
  }
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                    {"common.h", "stridedcopy.cl"}, options,
                    tiles ? "strided_copy_tiles" : "strided_copy");
  if (layout.count == 0) {
    unit->SetGlobal({0}, {});
    return;
  }

  const size_t x = static_cast<size_t>(e[0]);
  const size_t y = static_cast<size_t>(e[1]);
  const auto offset = Narrow(static_cast<int64_t>(option_->offset_));
  const uint32_t out_offset =
      use_out_strides ? Narrow(static_cast<int64_t>(option_->out_offset_)) : 0u;
  const auto z = static_cast<size_t>(layout.count / (e[0] * e[1]));
  if (tiles) {
    unit->SetArgs(input_, output_, internal_mems_[0], internal_mems_[1], internal_mems_[2],
                  static_cast<unsigned>(ndim), offset, out_offset, static_cast<unsigned>(x),
                  static_cast<unsigned>(y));
    unit->SetGuardedGlobal((x + kTile - 1) / kTile, (y + kTile - 1) / kTile, z);
    return;
  }
  unit->SetArgs(input_, output_, internal_mems_[0], internal_mems_[1], internal_mems_[2],
                static_cast<unsigned>(ndim), offset, out_offset, static_cast<unsigned>(x));
  unit->SetGuardedGlobal(x, y, z);
}

void MemCopyKernel::MakeInternalMem(std::shared_ptr<SessionImpl> session) {
  // The session keeps one buffer per table: queued work holds none of its own.
  internal_mems_ = {session->ConstantTable(in_strides_), session->ConstantTable(out_strides_),
                    session->ConstantTable(fold_shapes_)};
}

CopyKernel::CopyKernel(const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output)
    : MemCopyKernel(std::nullopt, input_option, input, output_option, output) {}

StridedCopyKernel::StridedCopyKernel(const CopyOption& option, const TensorOption& input_option,
                                     const Buffer& input, const TensorOption& output_option,
                                     Buffer& output)
    : MemCopyKernel(option, input_option, input, output_option, output) {}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Copy",
                        WrapKernelCreator<KernelImpl, CopyKernel>(&Cast::Create));
  RegisterKernelCreator(ClModule::singleton(), "StridedCopy",
                        WrapKernelCreator<KernelImpl, StridedCopyKernel>(&Copy::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
