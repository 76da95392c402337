/*
 * Walks a tensor that is broadcast against another shape and hands out blocks of its innermost
 * dimensions one at a time. A factory sets up the walked sizes and the data strides, with stride 0
 * where data is repeated. Each slice call reports the current offset and then advances the outer
 * indices like an odometer. Offsets are in elements, so they need scaling by the item size before
 * use as a tensor's storage offset.
 */
#include "mira/tensor_partitioner.h"

#include <stdexcept>

#include "mira/util.h"

namespace mira {

TensorPartitioner::TensorPartitioner(const Shape& shape, std::vector<long> strides)
    : walk_shape_(shape), data_strides_(std::move(strides)), indices_(shape.ndim(), 0) {}

std::shared_ptr<TensorPartitioner> TensorPartitioner::Make(const Shape& x, const Shape& y, int start,
                                                           int end) {
  Shape xe = x.ExpandTo(0, y.ndim());
  Shape yc = y;
  int n = static_cast<int>(xe.ndim());
  int s = GetRealAxis(start, n);
  int e = GetRealAxis(end, n);
  if (s > e) {
    throw std::invalid_argument(
        MakeMessage("Make tensor partitioner fail, invalid start and end index ", s, ", ", e));
  }
  // Dimensions after e are not broadcast, so their sizes come from x. With x {3,1,4,5}, y
  // {3,2,9,9} and axes 0 to 1, the walk covers {3,2,4,5} with strides {20,0,5,1}, and Slice(2)
  // yields offsets 0, 0, 20, 20, 40, 40.
  for (int pos = -1; pos >= e + 1 - n; --pos) yc[pos] = xe[pos];
  if (y.ndim() < xe.ndim()) {
    throw std::invalid_argument(
        MakeMessage("Cannot get broadcast strides from ", xe.Str(), " to ", y.Str()));
  }
  std::vector<long> strides = xe.strides();
  for (int i = s; i <= e; ++i) {
    if (xe.dims()[i] == 1) {
      strides[i] = 0;
    } else if (xe.dims()[i] != y.dims()[i]) {
      throw std::invalid_argument(MakeMessage("Cannot get broadcast strides[", s, ", ", e,
                                              "] from ", xe.Str(), " to ", y.Str()));
    }
  }
  return std::make_shared<TensorPartitioner>(yc, strides);
}

size_t TensorPartitioner::GetRemainingDataDim() const {
  // The outermost index reaching its size marks the end of the walk.
  return indices_[0] < walk_shape_[0] ? walk_shape_.ndim() : 0;
}

int64_t TensorPartitioner::GetCurrentOffsetInElement() const {
  int64_t offset = 0;
  for (size_t i = 0; i < indices_.size(); ++i) offset += indices_[i] * data_strides_[i];
  return offset;
}

std::optional<std::tuple<size_t, Shape>> TensorPartitioner::Slice(size_t n) {
  size_t rem = GetRemainingDataDim();
  if (rem < n) {
    MIRA_LOGW << "No enough " << n << "D data in partitioner, the current remaining data dimension is "
              << rem;
    return std::nullopt;
  }
  size_t d = walk_shape_.ndim();
  // Taken before the indices advance, so it belongs to the block being returned.
  int64_t offset = GetCurrentOffsetInElement();
  std::vector<long> sizes(n);
  for (size_t j = 0; j < n; ++j) sizes[j] = walk_shape_.dims()[d - n + j] - indices_[d - n + j];
  if (n < d) {
    for (size_t i = d - n - 1;; --i) {
      ++indices_[i];
      // The outermost index is never reset to 0; that is how GetRemainingDataDim sees the end.
      // Stopping at 0 also keeps the unsigned i from wrapping.
      if (i == 0 || indices_[i] < walk_shape_.dims()[i]) break;
      indices_[i] = 0;
    }
  }
  return std::make_tuple(static_cast<size_t>(offset), Shape(sizes));
}

// The shape returned by Slice has contiguous strides of its own; the data's real strides for the
// same n dimensions come from here.
std::vector<long> TensorPartitioner::GetStrides(size_t n) const {
  if (n > data_strides_.size()) {
    throw std::out_of_range(MakeMessage("Partitioner strides of ", n, " dimensions requested, ",
                                        data_strides_.size(), " available"));
  }
  return std::vector<long>(data_strides_.end() - static_cast<long>(n), data_strides_.end());
}

}  // namespace mira
