/*
 * Works out how a program walks inputs that broadcast to an output: extents, vector widths and
 * byte strides, where a stride of 0 repeats an input along a dimension. The constructor checks the
 * shapes and fills this state, collapsing everything to one row when no input with more than one
 * element is broadcast. AddLayoutOptions then turns the state into build macros and
 * MakeInternalMem hands the tables to the session, so both need a constructed layout. The free
 * functions at the end check operands and list lengths for callers.
 */
#include "mira/platform/cl/kernel/broadcast_layout.h"

#include <algorithm>
#include <stdexcept>

#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// The programs form byte offsets in 32-bit signed arithmetic.
constexpr int64_t kMaxOperandBytes = int64_t{1} << 31;

// Dimensions beyond the rank count as 1, which is what right-aligned broadcasting needs.
long DimAt(const std::vector<long>& reversed, size_t j) {
  return j < reversed.size() ? reversed[j] : 1;
}

// An empty list gives 1, so a 0-d shape counts as one element; a zero extent gives 0.
int64_t Count(const std::vector<long>& dims) {
  int64_t n = 1;
  for (long d : dims) n *= d;
  return n;
}

// An operand's extents innermost first, as the layout uses them: no dimensions count as one
// element, and without broadcasting the whole operand is one row.
std::vector<long> PreparedDims(const TensorOption& option, bool broadcast,
                               BroadcastLayout::Flatten flatten) {
  std::vector<long> dims = option.shape_.dims();
  if (dims.empty()) dims = {1};
  // Pads with leading ones, so {5} becomes {1, 1, 5} and the data stays innermost.
  if (flatten == BroadcastLayout::Flatten::kToRow3D && dims.size() < 3) {
    dims.insert(dims.begin(), 3 - dims.size(), 1);
  }
  // {2, 3, 4} becomes {24}, or {1, 1, 24} for kToRow3D.
  if (!broadcast) {
    long n = static_cast<long>(Count(dims));
    dims = flatten == BroadcastLayout::Flatten::kToRow3D ? std::vector<long>{1, 1, n}
                                                         : std::vector<long>{n};
  }
  return {dims.rbegin(), dims.rend()};
}

// Dense byte strides of extents given innermost first.
std::vector<int64_t> DenseStrides(const std::vector<long>& reversed, DataType type) {
  // For 4-byte elements and extents {4, 3}, innermost first, the strides are 4 and 16.
  std::vector<int64_t> strides(reversed.size());
  int64_t stride = TypeTraitsHelper::GetSize(type);
  for (size_t i = 0; i < reversed.size(); ++i) {
    strides[i] = stride;
    stride *= reversed[i];
  }
  return strides;
}

// Each input dimension, right-aligned, must equal the output's or be 1; otherwise the vector
// loads of the programs would read past the input.
void CheckBroadcastable(const std::string& kernel, size_t k, const TensorOption& input,
                        const TensorOption& output) {
  const std::vector<long>& in = input.shape_.dims();
  const std::vector<long>& out = output.shape_.dims();
  // The caller skips this check for an empty output, so an input without elements can't match here
  // and is refused.
  bool ok = Count(in) > 0;
  for (size_t j = 0; ok && j < std::min(in.size(), out.size()); ++j) {
    long d = in[in.size() - 1 - j];
    ok = d == 1 || d == out[out.size() - 1 - j];
  }
  if (!ok) {
    throw std::runtime_error(MakeMessage(kernel, " input ", k, " of shape ", in,
                                         " does not broadcast to the output shape ", out));
  }
}

// The limit itself is refused: 2^29 elements of 4 bytes are exactly 2^31 bytes. Shapes without
// elements count as one.
void CheckBytes(const std::string& kernel, const TensorOption& option) {
  int64_t count = std::max<int64_t>(Count(option.shape_.dims()), 1);
  if (count * TypeTraitsHelper::GetSize(option.data_type_) >= kMaxOperandBytes) {
    throw std::runtime_error(MakeMessage(kernel, " operand of shape ", option.shape_.dims(),
                                         " reaches 2^31 bytes, beyond the kernel's byte offsets"));
  }
}

}  // namespace

BroadcastLayout::BroadcastLayout(const std::string& kernel,
                                 const std::vector<const TensorOption*>& inputs,
                                 const TensorOption& output, Flatten flatten) {
  // An output without elements still gets a valid layout (of one element) to build its program.
  empty_ = !output.shape_.dims().empty() && Count(output.shape_.dims()) == 0;
  TensorOption one(Shape({1}), output.data_type_);
  const TensorOption& out = empty_ ? one : output;
  std::vector<TensorOption> ones;
  for (const TensorOption* in : inputs) {
    ones.emplace_back(Shape({1}), in != nullptr ? in->data_type_ : output.data_type_);
  }
  CheckBytes(kernel, out);
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k] == nullptr || empty_) continue;
    CheckBroadcastable(kernel, k, *inputs[k], out);
    CheckBytes(kernel, *inputs[k]);
  }

  std::vector<const TensorOption*> present(inputs.size());
  // A single element (a scalar bound, a 0-d operand) reads the same under any flattening, so
  // only larger operands keep the output from being one row.
  std::vector<const TensorOption*> shaped;
  for (size_t k = 0; k < inputs.size(); ++k) {
    present[k] = inputs[k] == nullptr ? nullptr : empty_ ? &ones[k] : inputs[k];
    if (present[k] != nullptr && Count(present[k]->shape_.dims()) != 1) {
      shaped.push_back(present[k]);
    }
  }
  // With only single-element inputs shaped is empty and the result is false, so a {2, 3} output
  // plus a scalar runs as one row of 6.
  bool broadcast = IsBroadCastShape(shaped, out);
  std::vector<long> out_dims = PreparedDims(out, broadcast, flatten);
  std::vector<int64_t> out_wide = DenseStrides(out_dims, out.data_type_);

  out_ndim_ = static_cast<int>(out_dims.size());
  x_ = static_cast<size_t>(out_dims[0]);
  y_ = static_cast<size_t>(DimAt(out_dims, 1));
  z_ = static_cast<size_t>(DimAt(out_dims, 2));
  batch_ = 1;
  for (size_t j = 3; j < out_dims.size(); ++j) batch_ *= static_cast<size_t>(out_dims[j]);

  // Takes the widest of 4, 2 and 1 that fits the row, or 3 for a row of exactly 3. The row has at
  // least one element because an empty output was replaced above, so the halving stops at 1. For
  // x_ = 10 the width is 4, with 3 items and a leftover of 2.
  vec_size_out_ = 4;
  if (x_ == 3) {
    vec_size_out_ = 3;
  } else {
    while (static_cast<size_t>(vec_size_out_) > x_) vec_size_out_ /= 2;
  }
  leftover_ = static_cast<int>(x_ % static_cast<size_t>(vec_size_out_));
  x_items_ = (x_ + vec_size_out_ - 1) / vec_size_out_;

  // Running products of the extents from the third dimension outward. With a third extent of 2 and
  // a fourth of 3, a rank 5 output gives {1, 2, 6}.
  fold_shapes_.push_back(1);
  for (int j = 3; j < out_ndim_; ++j) {
    fold_shapes_.push_back(fold_shapes_.back() * static_cast<uint32_t>(out_dims[j - 1]));
  }

  // At least three entries, because AddLayoutOptions reads indices 1 and 2 of each table.
  const size_t rows = std::max<size_t>(3, out_dims.size());
  in_strides_.resize(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (present[k] == nullptr) {
      in_strides_[k].assign(rows, 0);
      vec_size_in_.push_back(vec_size_in_.empty() ? vec_size_out_ : vec_size_in_[0]);
      continue;
    }
    std::vector<long> dims = PreparedDims(*present[k], broadcast, flatten);
    std::vector<int64_t> wide = DenseStrides(dims, present[k]->data_type_);
    for (size_t j = 0; j < rows; ++j) {
      // A 4-byte input {3, 1} against an output {3, 4} gets strides {0, 4, 0}: it repeats along
      // the row and advances by one element per row.
      bool moves = j < dims.size() && dims[j] == DimAt(out_dims, j);
      in_strides_[k].push_back(moves ? static_cast<uint32_t>(wide[j]) : 0);
    }
    // An innermost extent of 1 leaves just one element to load per row.
    vec_size_in_.push_back(dims[0] == 1 ? 1 : vec_size_out_);
  }
  for (size_t j = 0; j < rows; ++j) {
    out_strides_.push_back(j < out_wide.size() ? static_cast<uint32_t>(out_wide[j]) : 0);
  }
  // Bytes to advance per vector: 16 for 4-byte elements at width 4, and 0 for an input that
  // repeats along the row.
  for (const std::vector<uint32_t>& table : in_strides_) {
    src_steps_.push_back(static_cast<int>(table[0]) * vec_size_out_);
  }
  dst_step_ = static_cast<int>(out_strides_[0]) * vec_size_out_;
}

// Compares right-aligned and treats missing leading dimensions as 1, so {3} against {1, 3} is not
// a broadcast.
bool BroadcastLayout::IsBroadCastShape(const std::vector<const TensorOption*>& inputs,
                                       const TensorOption& output) {
  const std::vector<long>& out = output.shape_.dims();
  for (size_t i = 0; i < out.size(); ++i) {
    long out_dim = out[out.size() - 1 - i];
    for (const TensorOption* input : inputs) {
      if (input == nullptr) continue;
      const std::vector<long>& in = input->shape_.dims();
      long in_dim = i < in.size() ? in[in.size() - 1 - i] : 1;
      if (in_dim != out_dim) return true;
    }
  }
  return false;
}

void BroadcastLayout::AddLayoutOptions(BuildOption& options) const {
  options.AddOptionIf(batch_ >= 2, "-DFOLDED_BATCH");
  // Strides {4, 12, 0} select _2D and {4, 0, 0} select _1D. A nonzero third stride defines
  // neither.
  auto add_forms = [&options](const std::vector<uint32_t>& table, const std::string& operand) {
    options.AddOptionIf(table[1] == 0 && table[2] == 0, "-D" + operand + "_1D");
    options.AddOptionIf(table[1] != 0 && table[2] == 0, "-D" + operand + "_2D");
  };
  for (size_t k = 0; k < in_strides_.size(); ++k) add_forms(in_strides_[k], MakeMessage("IN", k));
  add_forms(out_strides_, "OUT");
}

// The order is one table per input, then the output strides, then fold_shapes_, so the last two
// sit at indices n and n + 1 for n inputs.
void BroadcastLayout::MakeInternalMem(const std::shared_ptr<SessionImpl>& session) {
  std::vector<const std::vector<uint32_t>*> tables;
  for (const std::vector<uint32_t>& table : in_strides_) tables.push_back(&table);
  tables.push_back(&out_strides_);
  tables.push_back(&fold_shapes_);
  internal_mems_.resize(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) internal_mems_[i] = session->ConstantTable(*tables[i]);
}

// A 0-d operand is checked as shape {1}, and one without elements is not checked at all.
void CheckBroadcastOperand(const TensorOption& option, const Buffer& buffer,
                           const std::string& name) {
  if (option.shape_.dims().empty()) {
    ErrorOnInvalidTensor<false>(TensorOption(Shape({1}), option.data_type_), buffer, name);
  } else if (Count(option.shape_.dims()) != 0) {
    ErrorOnInvalidTensor<false>(option, buffer, name);
  }
}

// Compares against the first length; an empty list passes because the loop never runs.
void CheckListLengths(const std::string& kernel, std::initializer_list<size_t> lengths) {
  for (size_t length : lengths) {
    if (length != *lengths.begin()) {
      throw std::runtime_error(MakeMessage(kernel, " lists must have one length, ",
                                           *lengths.begin(), " vs ", length, "!"));
    }
  }
}

size_t BroadcastLayout::RoundUpItems(size_t count) { return KernelUnit::RoundUpItems(count); }

}  // namespace cl
}  // namespace mira
