/*
 * Gathers elements of a matrix by integer positions, like numpy's advanced indexing. ExpandIndices
 * brings the index list to one entry per dim and one common shape, InferFromExpanded derives the
 * result's shape, and IndexImpl maps each output element to an input offset. An entry with
 * elements selects positions in its dim; one without leaves the dim whole. The index block
 * replaces the indexed dims in place if they are adjacent and goes to the front otherwise, a rule
 * that the shape inference and the stride record must both follow.
 */
#include "mblas/function/index.h"

#include <stdexcept>
#include <tuple>

#include "mblas/function/broadcast_to.h"

namespace mblas {
namespace {

// For each output dim, out_mask tells whether it belongs to the index block. If not, in_strides
// holds the stride of the input dim it walks; block dims keep 0. mask_start is the block's first
// dim, or out's rank while no block has been placed.
struct OutMaskAndInStrides {
  std::vector<int64_t> in_strides;
  std::vector<bool> out_mask;
  uint64_t mask_start;
};

// The two tests differ for an entry of shape {0}: it is shaped, so it takes part in the common
// index shape, but not given, so its dim stays whole.
bool IsShaped(const Matrix& m) { return m.ndim() > 0; }
bool IsGiven(const Matrix& m) { return m.size() != 0; }

// Pads the list to in's rank and replaces every shaped entry by its kInt64 broadcast to the common
// index shape; also returns the position of the last shaped entry (in.ndim() when there is none).
std::tuple<std::vector<Matrix>, size_t> ExpandIndices(const Matrix& in,
                                                      const std::vector<Matrix>& indices) {
  // Entry k indexes dim k: a longer list, or a matrix without dims, names dims that do not exist.
  MBLAS_CHECK_OR_THROW(in.ndim() > 0);
  MBLAS_CHECK_OR_THROW(indices.size() <= in.ndim());
  std::vector<Matrix> list = indices;
  while (list.size() < in.ndim()) list.emplace_back();
  size_t valid_index = in.ndim();
  Shape block;
  for (size_t k = 0; k < list.size(); ++k) {
    if (!IsShaped(list[k])) continue;
    // Rank 0 means that no shape has been seen yet. Entries of shapes {3, 1} and {4} meet in {3,
    // 4}.
    block = block.ndim() == 0 ? list[k].shape() : BroadcastShape(block, list[k].shape());
    valid_index = k;
  }
  for (Matrix& entry : list) {
    if (!IsShaped(entry)) continue;
    // An entry without elements has none to spread over a non-empty index block.
    if (!IsGiven(entry) && block.size() != 0) throw std::runtime_error("Cannot broadcast shapes");
    // IndexImpl reads the positions as int64_t, so they are converted first. The broadcast
    // multiplies by one in that same type, which keeps them exact.
    Matrix positions = entry.dtype() == kInt64 ? entry : entry.CastTo(kInt64);
    entry = positions.BroadcastTo(block.dims());
  }
  return {std::move(list), valid_index};
}

// Entries given at dims 1 and 2 are contiguous; at 0 and 2 they are not, because whole dim 1 lies
// between. With none given, the loop does not run and the answer is true.
bool HasContiguousSubspace(const std::vector<Matrix>& list) {
  size_t first = list.size(), last = 0;
  for (size_t k = 0; k < list.size(); ++k) {
    if (!IsGiven(list[k])) continue;
    if (first == list.size()) first = k;
    last = k;
  }
  for (size_t k = first; k < last; ++k) {
    if (!IsGiven(list[k])) return false;
  }
  return true;
}

Shape InferFromExpanded(const Matrix& in, const std::vector<Matrix>& list, size_t valid_index) {
  // The index block's shape comes from the last shaped entry.
  MBLAS_CHECK_OR_THROW(valid_index < in.ndim());
  const std::vector<int64_t>& block = list[valid_index].shape().dims();
  size_t insert_index = 0;
  // For in dims {5, 6, 7} and block {2, 3}, an entry at dim 1 alone gives {5, 2, 3, 7}, while
  // entries at 0 and 2 give {2, 3, 6}.
  if (HasContiguousSubspace(list)) {
    insert_index = in.ndim();
    for (size_t k = 0; k < in.ndim(); ++k) {
      if (IsGiven(list[k])) {
        insert_index = k;
        break;
      }
    }
  }
  MBLAS_CHECK(insert_index < in.ndim());
  std::vector<int64_t> dims;
  for (size_t k = 0; k < in.ndim(); ++k) {
    if (!IsGiven(list[k])) dims.push_back(in.shape().dims()[k]);
  }
  dims.insert(dims.begin() + std::min(insert_index, dims.size()), block.begin(), block.end());
  return Shape(std::move(dims));
}

OutMaskAndInStrides MakeOutMaskAndInStrides(const Matrix& in, const std::vector<Matrix>& list,
                                            const Matrix& out) {
  const size_t n_out = out.ndim();
  OutMaskAndInStrides record{std::vector<int64_t>(n_out, 0), std::vector<bool>(n_out, false),
                             n_out};
  const std::vector<int64_t> s = in.shape().strides();
  std::vector<size_t> order;
  if (HasContiguousSubspace(list)) {
    for (size_t k = 0; k < list.size(); ++k) order.push_back(k);
  } else {
    for (size_t k = 0; k < list.size(); ++k) {
      if (IsGiven(list[k])) order.push_back(k);
    }
    for (size_t k = 0; k < list.size(); ++k) {
      if (!IsGiven(list[k])) order.push_back(k);
    }
  }
  size_t p = 0;
  // The first given entry reserves the output dims of the whole block; later ones add none, as
  // they share it. With entries at dims 0 and 2 and strides {42, 7, 1}, the order is 0, 2, 1 and
  // in_strides becomes {0, 0, 7}.
  for (size_t k : order) {
    if (!IsGiven(list[k])) {
      record.in_strides[p++] = s[k];
    } else if (record.mask_start == n_out) {
      const size_t m = list[k].ndim();
      for (size_t j = 0; j < m; ++j) record.out_mask[p + j] = true;
      record.mask_start = p;
      p += m;
    }
  }
  return record;
}

template <DataType E>
void IndexImpl(const Matrix& in, Matrix& out, const std::vector<Matrix>& list) {
  using T = Underlying<E>;
  // An empty output returns before any position is checked, so out-of-range indices go unreported
  // then.
  const int64_t count = out.size();
  if (count <= 0) return;
  CheckStorage(in, in.size(), sizeof(T));
  CheckStorage(out, count, sizeof(T));
  const std::vector<int64_t> s = in.shape().strides();
  std::vector<const int64_t*> values;
  std::vector<int64_t> value_strides;
  std::vector<int64_t> block_strides;
  // All given entries have the same shape after expansion, so the first one's size holds for each.
  const int64_t block_size = [&] {
    for (const Matrix& entry : list) {
      if (IsGiven(entry)) return entry.size();
    }
    return int64_t{0};
  }();
  for (size_t t = 0; t < list.size(); ++t) {
    if (!IsGiven(list[t])) continue;
    if (block_strides.empty()) block_strides = list[t].shape().strides();
    const int64_t* v = list[t].data<int64_t>();
    const int64_t dim = in.shape().dims()[t];
    // Positions are absolute: each must name an element of its dim.
    for (int64_t j = 0; j < block_size; ++j) {
      // Negative positions do not count from the end; they are refused. This pass finishes before
      // the first write, so a bad index leaves out unchanged.
      if (v[j] < 0 || v[j] >= dim) {
        throw std::invalid_argument("Index " + std::to_string(v[j]) + " is out of range for dim " +
                                    std::to_string(t) + " of size " + std::to_string(dim));
      }
    }
    values.push_back(v);
    value_strides.push_back(s[t]);
  }
  const OutMaskAndInStrides record = MakeOutMaskAndInStrides(in, list, out);
  const std::vector<int64_t> out_strides = out.shape().strides();
  const T* src = in.data<T>();
  T* dst = out.data<T>();
  for (int64_t i = 0; i < count; ++i) {
    // Splits i into output coordinates. For out dims {2, 3, 6}, i = 25 is (1, 1, 1): the block
    // part gives pos = 1 * 3 + 1 = 4 and the whole dim gives off = 7. Positions 2 and 5 at pos 4
    // then add 2 * 42 + 5 * 1, so src[96] is read.
    int64_t r = i, pos = 0, off = 0;
    for (size_t d = 0; d < out_strides.size(); ++d) {
      const int64_t c = r / out_strides[d];
      r %= out_strides[d];
      if (record.out_mask[d]) {
        pos += c * block_strides[d - record.mask_start];
      } else {
        off += c * record.in_strides[d];
      }
    }
    for (size_t t = 0; t < values.size(); ++t) off += value_strides[t] * values[t][pos];
    dst[i] = src[off];
  }
}

}  // namespace

// Throws when no entry has a shape, as there is then no index block to place.
Shape InferIndexSize(const Matrix& in, const std::vector<Matrix>& indices) {
  const auto [list, valid_index] = ExpandIndices(in, indices);
  return InferFromExpanded(in, list, valid_index);
}

Matrix& Index(const Matrix& in, Matrix& out, const std::vector<Matrix>& indices) {
  MBLAS_CHECK(out.dtype() == in.dtype());
  const auto [list, valid_index] = ExpandIndices(in, indices);
  // The walk lays the index block and the whole dims out by the inferred shape.
  const Shape expected = InferFromExpanded(in, list, valid_index);
  // Equal element counts would not be enough: the stride record assigns a role to each output dim
  // by its place.
  MBLAS_CHECK_OR_THROW(out.shape().dims() == expected.dims());
  DispatchDataType(in.dtype(), [&](auto e) { IndexImpl<decltype(e)::value>(in, out, list); });
  return out;
}

Matrix Index(const Matrix& in, const std::vector<Matrix>& indices) {
  Matrix out = Empty(InferIndexSize(in, indices), in.dtype());
  return Index(in, out, indices);
}

}  // namespace mblas
