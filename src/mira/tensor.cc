/*
 * Implements views over a shared storage buffer by rewriting sizes, strides and a byte offset. The
 * view operations compute a new layout in local vectors and hand it to one setter, which checks it
 * against the storage before replacing the old layout, so a refused view leaves the tensor as it
 * was. Strides are in elements while offsets are in bytes, and code that moves an offset must
 * convert. The in-place forms affect every handle sharing the implementation; splitting builds its
 * pieces from fresh implementations on the same storage.
 */
#include "mira/tensor.h"

#include <stdexcept>

#include "mira/util.h"

namespace mira {
namespace {

// Every element of the view must lie inside the storage: kernels index device memory directly.
void CheckViewInStorage(const TensorOption& option, const Buffer& storage, long offset) {
  // Without storage or a known element type there is nothing to measure against, so such a view is
  // accepted unchecked.
  if (storage.IsEmpty() || option.data_type_ == DataType::kUnknown) return;
  const Shape& shape = option.shape_;
  if (shape.ndim() == 0) return;  // a shape without dimensions holds no element
  for (long d : shape.dims()) {
    if (d < 0) throw std::runtime_error(MakeMessage("Invalid tensor sizes ", shape.dims()));
    if (d == 0) return;  // no element to reach
  }
  // The bounds are 128-bit, so adding the offset cannot wrap. With 4-byte elements, sizes {2,3}
  // and strides {3,1} span bytes 0 to 24: offset 8 just fits a 32-byte storage, offset 12 does
  // not.
  auto [lo, hi] = option.ByteSpan();
  lo += offset;
  hi += offset;
  if (lo < 0 || hi > storage.size()) {
    throw std::runtime_error(MakeMessage("Tensor view of sizes ", shape.dims(), " and strides ",
                                         shape.strides(), " at offset ", offset,
                                         " reaches outside its storage of ", storage.size(),
                                         " bytes"));
  }
}

void CheckOffset(const Buffer& storage, long offset) {
  // An offset equal to the storage size is refused as well, even for a view with no elements.
  if (storage.size() <= offset) {
    throw std::runtime_error(MakeMessage("Cannot set the offset ", offset,
                                         " over the storage size ", storage.size()));
  }
}

}  // namespace

TensorImpl::TensorImpl(const TensorOption& option, const Buffer& storage, long storage_offset)
    : option_(option), storage_(storage), storage_offset_(storage_offset) {
  CheckViewInStorage(option_, storage_, storage_offset_);
  is_contiguous_ = option_.shape_.IsContiguous();
}

TensorImpl& TensorImpl::set_storage_offset(long offset) {
  // Both checks come before the assignment, so a throw keeps the old offset.
  CheckOffset(storage_, offset);
  CheckViewInStorage(option_, storage_, offset);
  storage_offset_ = offset;
  return *this;
}

TensorImpl& TensorImpl::set_sizes_and_strides(IntArrayRef sizes, IntArrayRef strides) {
  return set_view(sizes, strides, storage_offset_);
}

TensorImpl& TensorImpl::set_view(IntArrayRef sizes, IntArrayRef strides, long offset) {
  // Builds the new option aside, copying sizes and strides, so option_ is replaced only once the
  // check has passed.
  TensorOption option(Shape(sizes, strides), option_.data_type_);
  CheckViewInStorage(option, storage_, offset);
  option_ = std::move(option);
  storage_offset_ = offset;
  // Must follow every layout change, since BroadcastTo_ relies on this cached flag to choose its
  // strides.
  is_contiguous_ = option_.shape_.IsContiguous();
  return *this;
}

Tensor::Tensor(const TensorOption& option, const Buffer& storage, long storage_offset)
    : impl_(std::make_shared<TensorImpl>(option, storage, storage_offset)) {}

void Tensor::ThrowEmpty() {
  throw std::invalid_argument("Tensor access fail, the tensor is empty!");
}

bool Tensor::defined() const {
  // Tests impl_ directly because option() would throw on an empty handle, while this question
  // should simply be answered with false.
  if (!impl_) return false;
  const TensorOption& opt = impl_->option_;
  return opt.data_type_ != DataType::kUnknown && opt.bytes() != 0 && !impl_->storage_.IsEmpty();
}

long Tensor::size(long dim) const { return option().shape_[static_cast<int>(dim)]; }

Tensor& Tensor::Reshape_(IntArrayRef sizes) {
  Shape shape = option().shape_.Reshape(sizes);
  Impl().set_view(shape.dims(), shape.strides(), storage_offset());
  return *this;
}

Tensor& Tensor::AsStrided_(IntArrayRef sizes, IntArrayRef strides, long storage_offset) {
  if (sizes.size() != strides.size()) {
    throw std::runtime_error(MakeMessage("AsStrided size of sizes and strides mismatch ",
                                         sizes.size(), " vs ", strides.size()));
  }
  CheckOffset(storage(), storage_offset);
  Impl().set_view(sizes, strides, storage_offset);
  return *this;
}

// Permutes sizes and strides together and moves no data: sizes {2,3} with strides {3,1} and order
// {1,0} become {3,2} with {1,3}. The order must name as many axes as the tensor has, unlike
// Shape::Transpose, which accepts a shorter one.
Tensor& Tensor::Transpose_(IntArrayRef order) {
  const Shape& shape = option().shape_;
  size_t n = shape.ndim();
  if (order.size() != n) throw std::runtime_error("Invalid order ");
  std::vector<long> sizes(n);
  std::vector<long> strides(n);
  for (size_t i = 0; i < n; ++i) {
    int axis = GetRealAxis(static_cast<int>(order[i]), n);
    sizes[i] = shape.dims()[axis];
    strides[i] = shape.strides()[axis];
  }
  return AsStrided_(sizes, strides, storage_offset());
}

Tensor& Tensor::BroadcastTo_(IntArrayRef sizes) {
  const Shape& shape = option().shape_;
  if (!CanBroadcast(shape.dims(), sizes)) {
    throw std::runtime_error(MakeMessage("Cannot broadcast ", shape.dims(), " to ", sizes));
  }
  std::vector<long> out = BroadcastSizes(shape.dims(), sizes);
  // ExpandTo adds leading 1s and recomputes contiguous strides, which are wrong for a
  // non-contiguous tensor; the copy below restores its own strides at the tail.
  Shape padded = shape.ExpandTo(0, out.size());
  std::vector<long> strides = padded.strides();
  if (!is_contiguous()) {
    // Keep the tensor's own strides for its own dimensions.
    std::copy(shape.strides().begin(), shape.strides().end(),
              strides.end() - static_cast<long>(shape.ndim()));
  }
  // A stride of 0 makes every index along a stretched dimension read the same element. Sizes {3,1}
  // broadcast to {2,3,4} are padded to {1,3,1} with strides {3,1,1}, which become {0,1,0}.
  for (size_t i = 0; i < out.size(); ++i) {
    if (padded.dims()[i] == 1 && out[i] != 1) strides[i] = 0;
  }
  return AsStrided_(out, strides, storage_offset());
}

Tensor& Tensor::Slice_(IntArrayRef starts, IntArrayRef ends, std::optional<IntArrayRef> steps) {
  size_t n = starts.size();
  if (ends.size() != n) {
    throw std::runtime_error(MakeMessage("Slice tensor fail, starts and ends size mismatch, ", n,
                                         " vs ", ends.size()));
  }
  if (steps.has_value() && steps->size() != n) {
    throw std::runtime_error(MakeMessage("Slice tensor fail, starts and steps size mismatch, ", n,
                                         " vs ", steps->size()));
  }
  const Shape& shape = option().shape_;
  if (n != shape.ndim()) {
    throw std::runtime_error(MakeMessage("AsStrided size of sizes and strides mismatch ", n,
                                         " vs ", shape.ndim()));
  }
  // starts are counted in elements but the storage offset in bytes, so the offset needs byte
  // strides.
  std::vector<long> byte_strides = strides_in_bytes();
  std::vector<long> sizes(n);
  std::vector<long> strides(n);
  long offset = storage_offset();
  for (size_t i = 0; i < n; ++i) {
    long step = steps.has_value() ? (*steps)[i] : 1;
    long dim = shape.dims()[i];
    // Ranges are half-open and taken literally: negative positions are refused, and an end past
    // the dimension is not clipped.
    if (step <= 0 || starts[i] < 0 || ends[i] < starts[i] || ends[i] > dim) {
      throw std::runtime_error(MakeMessage("Slice tensor fail, invalid range [", starts[i], ", ",
                                           ends[i], ") with step ", step, " on dim ", i,
                                           " of size ", dim));
    }
    // Rounds up so that a partial last step still counts: start 1, end 8 and step 3 give (8 - 1 -
    // 1 + 3) / 3 = 3 elements, at 1, 4 and 7. An empty range gives 0.
    sizes[i] = (ends[i] - starts[i] - 1 + step) / step;
    strides[i] = shape.strides()[i] * step;
    offset += starts[i] * byte_strides[i];
  }
  return AsStrided_(sizes, strides, offset);
}

std::vector<Tensor> Tensor::Split(IntArrayRef split_sizes, long dim) const {
  const Shape& shape = option().shape_;
  int axis = GetRealAxis(static_cast<int>(dim), shape.ndim());
  long extent = shape.dims()[axis];
  for (long s : split_sizes) {
    // Positive sizes also keep the division by c below from dividing by zero.
    if (s <= 0) {
      throw std::runtime_error(
          MakeMessage("Split tensor fail, split sizes must be positive, got ", split_sizes));
    }
  }
  std::vector<long> pieces;
  // A single value is a chunk length, not a list of one piece: extent 10 with 4 gives {4,4,2}, and
  // with 15 gives {10}. Extent 0 gives no pieces.
  if (split_sizes.size() == 1) {
    long c = split_sizes[0];
    long count = (extent + c - 1) / c;
    pieces.assign(count, c);
    if (extent % c != 0) pieces.back() = extent % c;
  } else {
    pieces = split_sizes.vec();
  }
  int64_t total = 0;
  for (long p : pieces) total += p;
  if (total != extent) {
    throw std::runtime_error(
        MakeMessage("Cannot split dim ", axis, " size ", extent, " to ", pieces));
  }
  long byte_stride = strides_in_bytes()[axis];
  std::vector<Tensor> out;
  out.reserve(pieces.size());
  std::vector<long> sizes = shape.dims();
  long offset = storage_offset();
  for (long p : pieces) {
    sizes[axis] = p;
    // The pieces keep the original strides. AsStrided works on a fresh implementation, so shape
    // stays valid and unchanged through the loop.
    out.push_back(AsStrided(sizes, shape.strides(), offset));
    offset += p * byte_stride;
  }
  return out;
}

}  // namespace mira
