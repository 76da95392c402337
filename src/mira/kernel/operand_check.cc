#include "mira/kernel/operand_check.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mira/buffer.h"
#include "mira/queue.h"
#include "mira/tensor.h"
#include "mira/tensor_option.h"
#include "mira/util.h"

namespace mira::detail {

IQueueImpl& CheckedQueue(const std::shared_ptr<IQueueImpl>& queue, const char* op) {
  if (queue == nullptr) {
    throw std::invalid_argument(std::string("Create kernel ") + op + " fail, queue is empty.");
  }
  return *queue;
}

void CheckOperand(const IQueueImpl& queue, const char* op, const char* operand,
                  const Buffer& buffer) {
  if (buffer.IsEmpty()) return;
  std::string why = queue.ExplainForeign(buffer);
  if (!why.empty()) {
    throw std::invalid_argument(MakeMessage(op, " fail, the ", operand, " buffer ", why));
  }
}

namespace {

// Element i of one is element i of the other: elements of one size, both dense, or of one
// layout.
bool SameLayout(const TensorOption& a, const TensorOption& b) {
  if (a.item_size() != b.item_size()) return false;
  if (a.shape_.IsContiguous() && b.shape_.IsContiguous()) return true;
  return a.shape_ == b.shape_;
}

// The bytes of a layout as nested blocks: `base` is its lowest byte; each dim of more than one
// element, by growing stride, repeats the block of the dims before it (`item` bytes at first).
struct Blocks {
  __int128 base;
  __int128 item;
  std::vector<std::pair<__int128, __int128>> dims;  // (count, byte stride), strides growing
};

// Nested when each stride is at least the extent of the block it repeats, so that the blocks
// of a dim are disjoint and in order; false otherwise (an expanded or overlapping layout).
bool MakeBlocks(const TensorOption& option, __int128 lo, Blocks* blocks) {
  blocks->base = lo;
  blocks->item = option.item_size();
  blocks->dims.clear();
  for (size_t d = 0; d < option.shape_.ndim(); ++d) {
    const __int128 count = option.shape_.dims()[d];
    const __int128 stride = static_cast<__int128>(option.shape_.strides()[d]) * blocks->item;
    if (count > 1 && stride != 0) blocks->dims.push_back({count, stride < 0 ? -stride : stride});
  }
  std::sort(blocks->dims.begin(), blocks->dims.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  __int128 extent = blocks->item;
  for (const auto& [count, stride] : blocks->dims) {
    if (stride < extent) return false;
    extent += (count - 1) * stride;
  }
  return true;
}

constexpr __int128 kNoByte = -1;

// The first byte of the block of the first `k` dims at or after offset x (from the block's
// start), or kNoByte.
__int128 FirstByteFrom(const Blocks& blocks, size_t k, __int128 x) {
  if (x <= 0) return 0;
  if (k == 0) return x < blocks.item ? x : kNoByte;
  const auto& [count, stride] = blocks.dims[k - 1];
  const __int128 i = x / stride;
  if (i >= count) return kNoByte;
  const __int128 inner = FirstByteFrom(blocks, k - 1, x - i * stride);
  if (inner != kNoByte) return i * stride + inner;
  return i + 1 < count ? (i + 1) * stride : kNoByte;
}

// Whether two nested layouts share a byte: each contiguous run of `a` is looked up in `b`. Past a
// bound on the runs the answer is yes, as it is for layouts that are not nested.
bool SharesByte(const TensorOption& a_option, __int128 a_lo, const TensorOption& b_option,
                __int128 b_lo) {
  constexpr __int128 kMaxRuns = 1 << 16;
  Blocks a, b;
  if (!MakeBlocks(a_option, a_lo, &a) || !MakeBlocks(b_option, b_lo, &b)) return true;
  // The innermost dims that continue the run without a gap join it.
  auto runs = [](const Blocks& l, size_t* joined, __int128* length) {
    *joined = 0;
    *length = l.item;
    while (*joined < l.dims.size() && l.dims[*joined].second == *length) {
      *length *= l.dims[(*joined)++].first;
    }
    __int128 n = 1;
    for (size_t k = *joined; k < l.dims.size() && n <= kMaxRuns; ++k) n *= l.dims[k].first;
    return n;
  };
  size_t a_joined, b_joined;
  __int128 a_length, b_length;
  if (runs(a, &a_joined, &a_length) > runs(b, &b_joined, &b_length)) {
    std::swap(a, b);
    std::swap(a_joined, b_joined);
    std::swap(a_length, b_length);
  }
  if (runs(a, &a_joined, &a_length) > kMaxRuns) return true;
  std::vector<__int128> index(a.dims.size(), 0);
  while (true) {
    __int128 start = a.base;
    for (size_t k = a_joined; k < a.dims.size(); ++k) start += index[k] * a.dims[k].second;
    const __int128 first = FirstByteFrom(b, b.dims.size(), start - b.base);
    if (first != kNoByte && b.base + first < start + a_length) return true;
    size_t k = a_joined;
    while (k < a.dims.size() && ++index[k] == a.dims[k].first) index[k++] = 0;
    if (k == a.dims.size()) return false;
  }
}

}  // namespace

void RequestOperands::Add(std::string name, const TensorOption& option, const Buffer& buffer,
                          int64_t offset, bool written, bool apart, const char* writer,
                          int64_t entry) {
  CheckOperand(queue_, op_, name.c_str(), buffer);
  for (long d : option.shape_.dims()) {
    if (d < 0) {
      throw std::invalid_argument(
          MakeMessage(op_, " fail, the ", name, " has a negative size: ", option.shape_.dims()));
    }
  }
  if (buffer.IsEmpty() || option.data_type_ == DataType::kUnknown) return;
  auto [lo, hi] = option.ByteSpan();
  if (lo == hi) return;
  const __int128 start = static_cast<__int128>(buffer.impl()->root_offset()) + offset;
  spans_.push_back({std::move(name), buffer.impl()->root(), start + lo, start + hi, &option,
                    written, apart, writer, entry});
}

void RequestOperands::AddList(const char* name, const std::vector<TensorOption>& options,
                              const std::vector<Buffer>& buffers, bool written, bool apart) {
  // A list whose lengths differ is the kernel's to refuse; a buffer without an option is
  // checked alone.
  static const TensorOption kNone;
  for (size_t i = 0; i < buffers.size(); ++i) {
    Add(MakeMessage(name, "[", i, "]"), i < options.size() ? options[i] : kNone, buffers[i], 0,
        written, apart, nullptr, static_cast<int64_t>(i));
  }
  for (size_t i = buffers.size(); i < options.size(); ++i) {
    Add(MakeMessage(name, "[", i, "]"), options[i], Buffer(), 0, written, apart, nullptr,
        static_cast<int64_t>(i));
  }
}

void RequestOperands::In(const char* name, const TensorOption& option, const Buffer& buffer,
                         bool apart) {
  Add(name, option, buffer, 0, false, apart);
}

void RequestOperands::InFor(const char* name, const char* writer, const TensorOption& option,
                            const Buffer& buffer) {
  Add(name, option, buffer, 0, false, true, writer);
}

void RequestOperands::Out(const char* name, const TensorOption& option, const Buffer& buffer) {
  Add(name, option, buffer, 0, true, false);
}

void RequestOperands::In(const char* name, const std::vector<TensorOption>& options,
                         const std::vector<Buffer>& buffers, bool apart) {
  AddList(name, options, buffers, false, apart);
}

void RequestOperands::Out(const char* name, const std::vector<TensorOption>& options,
                          const std::vector<Buffer>& buffers) {
  AddList(name, options, buffers, true, false);
}

void RequestOperands::In(const char* name, const Tensor& tensor) {
  if (tensor.impl() != nullptr) {
    Add(name, tensor.option(), tensor.storage(), tensor.storage_offset(), false, false);
  }
}

void RequestOperands::Out(const char* name, const Tensor& tensor) {
  if (tensor.impl() != nullptr) {
    Add(name, tensor.option(), tensor.storage(), tensor.storage_offset(), true, false);
  }
}

void RequestOperands::CheckOverlaps() const {
  for (const Span& out : spans_) {
    if (!out.written) continue;
    for (const Span& in : spans_) {
      if (in.written || in.root != out.root || in.hi <= out.lo || out.hi <= in.lo) continue;
      if (in.lo != out.lo || in.hi != out.hi) {
        // An output in the gaps of a strided input (or the other way round) is apart from it.
        if (!SharesByte(*in.option, in.lo, *out.option, out.lo)) continue;
        throw std::invalid_argument(MakeMessage(
            op_, " fail, the ", out.name, " overlaps the ", in.name,
            " in part: an output may share no byte with an input unless it is that input"));
      }
      if (!SameLayout(*in.option, *out.option)) {
        throw std::invalid_argument(MakeMessage(op_, " fail, the ", out.name,
                                                " lays out the bytes of the ", in.name,
                                                " otherwise: its elements would land on others"));
      }
      if (in.entry >= 0 && out.entry >= 0 && in.entry != out.entry) {
        throw std::invalid_argument(MakeMessage(
            op_, " fail, the ", out.name, " is the ", in.name, ": ", op_,
            " takes its lists entry by entry, so an entry may be written only over its own"));
      }
      if (in.apart && in.writer == nullptr) {
        throw std::invalid_argument(MakeMessage(op_, " fail, the ", out.name, " is the ", in.name,
                                                ": ", op_, " reads the ", in.name,
                                                " across elements and cannot write over it"));
      }
      if (in.apart && out.name != in.writer) {
        throw std::invalid_argument(MakeMessage(
            op_, " fail, the ", out.name, " is the ", in.name, ": ", op_, " still reads the ",
            in.name, " after writing the ", out.name, "; only the ", in.writer,
            " may be written over it"));
      }
    }
  }
}

int64_t SortScratchSize(int64_t n) {
  // Unsigned, so that the largest extents cannot overflow the doubling.
  uint64_t size = 2;
  while (size < static_cast<uint64_t>(std::max<int64_t>(n, 0))) size <<= 1;
  return static_cast<int64_t>(size);
}

void CheckSortScratch(const char* what, int64_t n, int64_t extent) {
  const int64_t required = SortScratchSize(n);
  if (extent != required) {
    throw std::runtime_error(MakeMessage(what, " should be ", required,
                                         " (the smallest power of two not below ", n,
                                         ", and at least 2), got ", extent));
  }
}

void CheckFlatSortScratch(const char* op, int64_t n, const TensorOption& temp_indices,
                          const TensorOption& temp) {
  CheckSortScratch((std::string(op) + " temp_indices tensor's size").c_str(), n,
                   temp_indices.size());
  CheckSortScratch((std::string(op) + " temp tensor's size").c_str(), n, temp.size());
}

int64_t ExtentAt(const TensorOption& option, int32_t axis) { return option.shape_[axis]; }

void CheckNumGroups(int32_t num_groups, const TensorOption& input) {
  // The channels are axis 1: a rank-1 input has none to group.
  if (input.shape_.ndim() < 2) throw std::runtime_error("dim is at least 2!");
  // The kernels divide by it.
  if (num_groups <= 0) {
    throw std::runtime_error(MakeMessage("num_groups must be positive, got ", num_groups));
  }
  if (ExtentAt(input, 1) % num_groups != 0) {
    throw std::runtime_error("num_channels must be divisible by num_groups!");
  }
}

void CheckSameListSizes(const char* op, std::initializer_list<size_t> sizes) {
  for (size_t size : sizes) {
    if (size != *sizes.begin()) {
      throw std::runtime_error(MakeMessage(op, " lists must have the same size!"));
    }
  }
}

}  // namespace mira::detail
