/*
 * Does the arithmetic on dimension lists: element counts, strides, axis lookup, shape edits,
 * broadcasting and kernel window sizes. Edits return a new Shape and leave the current one alone,
 * except operator+= and the mutable operator[]. Negative axes count from the end and are resolved
 * by GetRealAxis, which does not check the range, so its callers test the result or rely on at().
 * Insertion resolves axes through GetRealAxisWithMaxDim instead, because n dims offer n + 1 places
 * to insert.
 */
#include "mblas/shape.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "mblas/logger.h"

namespace mblas {
namespace {

template <typename T>
std::string JoinValues(const std::vector<T>& values) {
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < values.size(); ++i) os << (i ? "," : "") << values[i];
  os << "]";
  return os.str();
}

}  // namespace

int64_t Shape::size() const {
  // A shape without dims counts as empty, not as a scalar with one element.
  if (dims_.empty()) return 0;
  int64_t n = 1;
  for (int64_t d : dims_) {
    if (__builtin_mul_overflow(n, d, &n))
      throw std::length_error("Element count overflows: " + Str());
  }
  return n;
}

// Strides are in elements with the last dim contiguous: [2,3,4] gives [12,4,1].
std::vector<int64_t> Shape::strides() const {
  std::vector<int64_t> s(dims_.size());
  int64_t stride = 1;
  for (size_t i = dims_.size(); i-- > 0;) {
    s[i] = stride;
    stride *= dims_[i];
  }
  return s;
}

bool Shape::IsValid() const {
  return !dims_.empty() &&
         std::all_of(dims_.begin(), dims_.end(), [](int64_t d) { return d >= 1; });
}

std::string Shape::Str() const { return JoinValues(dims_); }

int64_t Shape::operator[](int axis) const {
  // An axis still negative after resolution becomes a huge size_t, so at() throws for it as well:
  // with three dims, -4 resolves to -1.
  return dims_.at(static_cast<size_t>(GetRealAxis(axis, dims_.size())));
}

int64_t& Shape::operator[](int axis) {
  return dims_.at(static_cast<size_t>(GetRealAxis(axis, dims_.size())));
}

Shape Shape::operator+(const Shape& other) const {
  Shape r = *this;
  r += other;
  return r;
}

Shape& Shape::operator+=(const Shape& other) {
  dims_.insert(dims_.end(), other.dims_.begin(), other.dims_.end());
  return *this;
}

// Both ends are inclusive: on [2,3,4,5], Slice(1, -2) resolves end to 2 and returns [3,4]. An end
// past the last dim is clamped, and an end before start gives a shape without dims.
Shape Shape::Slice(int start, int end) const {
  const int n = static_cast<int>(dims_.size());
  if (start >= n) return Shape();
  if (end < 0) end += n;
  if (end >= n) end = n - 1;
  if (start < 0) start += n;
  if (end < start) return Shape();
  if (start < 0) throw std::out_of_range("Shape::Slice start out of range");
  return Shape(std::vector<int64_t>(dims_.begin() + start, dims_.begin() + end + 1));
}

Shape Shape::Expand(int axis) const {
  const int n = static_cast<int>(dims_.size());
  // Both -1 and n append. Other negative axes count existing dims, so -2 on [2,3] gives [1,2,3]
  // here, whereas Insert would resolve -2 to position 1 and give [2,1,3].
  if (axis == -1 || axis == n) return Insert(n, 1);
  const int real = GetRealAxis(axis, dims_.size());
  if (real < 0 || real > n) throw std::out_of_range("Shape::Expand axis out of range");
  return Insert(real, 1);
}

Shape Shape::ExpandTo(int axis, int ndim) const {
  const int n = static_cast<int>(dims_.size());
  // A shape that already has enough dims is returned before axis is even looked at.
  if (n >= ndim) return *this;
  const int real = GetRealAxis(axis, dims_.size());
  if (real < 0 || real > n) throw std::out_of_range("Shape::ExpandTo axis out of range");
  std::vector<int64_t> dims = dims_;
  dims.insert(dims.begin() + real, ndim - n, 1);
  return Shape(std::move(dims));
}

Shape Shape::Transpose(const std::vector<int>& order) const {
  const size_t n = dims_.size();
  const size_t k = order.size();
  if (k > n) {
    throw std::invalid_argument("Invalid transpose order " + VectorToString(order) +
                                " with shape " + Str());
  }
  std::vector<int64_t> dims = dims_;
  // The order applies to the last k dims and the leading ones stay, yet its entries index the
  // whole shape: {-1,-2} turns [2,3,4,5] into [2,3,5,4].
  for (size_t i = 0; i < k; ++i) dims[n - k + i] = (*this)[order[i]];
  return Shape(std::move(dims));
}

Shape Shape::Reshape(const std::vector<int64_t>& dims) const {
  const int64_t count = size();
  int64_t requested = 1;
  for (int64_t d : dims) requested *= d;
  // A negative product means that a -1 placeholder is wanted. For 24 elements and {4,-1},
  // requested is -4, 24 % 4 is 0 and the placeholder becomes 6. A zero among the dims makes the
  // product 0 and leads to the plain comparison below, so the modulo never divides by zero.
  if (!dims.empty() && requested < 0) {
    auto it = std::find(dims.rbegin(), dims.rend(), -1);
    if (it == dims.rend())
      throw std::invalid_argument("Invalid reshape size: " + VectorToString(dims));
    if (count % -requested != 0) {
      throw std::invalid_argument("Cannot reshape: " + Str() + " to " + VectorToString(dims));
    }
    std::vector<int64_t> result = dims;
    // Converts the reverse iterator's distance from the end into a forward index.
    result[dims.size() - 1 - (it - dims.rbegin())] = count / -requested;
    return Shape(std::move(result));
  }
  if (count != requested) {
    throw std::invalid_argument("Cannot reshape: " + Str() + " to " + VectorToString(dims) +
                                ", total size mismatch: " + std::to_string(count) + " vs " +
                                std::to_string(requested));
  }
  return Shape(dims);
}

Shape Shape::Reverse() const { return Shape(std::vector<int64_t>(dims_.rbegin(), dims_.rend())); }

Shape Shape::Insert(int axis, int64_t value) const {
  const int real = GetRealAxisWithMaxDim(axis, dims_.size());
  // The helper throws for positions past the end but returns those before the start as negative
  // numbers, which must not reach begin() + real.
  if (real < 0) throw std::out_of_range("index " + std::to_string(axis) + " out of range");
  std::vector<int64_t> dims = dims_;
  dims.insert(dims.begin() + real, value);
  return Shape(std::move(dims));
}

Shape Shape::Erase(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= dims_.size()) {
    throw std::out_of_range("Shape::Erase index out of range");
  }
  std::vector<int64_t> dims = dims_;
  dims.erase(dims.begin() + index);
  return Shape(std::move(dims));
}

// Returns strides with which a walk over broadcast_to can read this shape's elements. Only dims
// from start to end, inclusive, are checked and adjusted; the others keep their plain strides. For
// [3,1] to [3,4] over 0 to -1, the strides [1,1] become [1,0].
std::vector<int64_t> Shape::GetBroadcastStrides(const Shape& broadcast_to, int start,
                                                int end) const {
  MBLAS_CHECK(broadcast_to.ndim() >= ndim());
  const Shape expanded = ExpandTo(0, static_cast<int>(broadcast_to.ndim()));
  std::vector<int64_t> strides = expanded.strides();
  const int real_start = GetRealAxis(start, ndim());
  const int real_end = GetRealAxis(end, ndim());
  MBLAS_CHECK(real_start <= real_end);
  MBLAS_CHECK(real_end < static_cast<int>(ndim()));
  // Positions are clamped to both shapes, so a range that names no dim reads nothing.
  const int limit = static_cast<int>(std::min(expanded.ndim(), broadcast_to.ndim()));
  for (int i = std::max(real_start, 0); i <= real_end && i < limit; ++i) {
    const int64_t d = expanded.dims_[i];
    if (d == 1) {
      // A zero stride makes each step along this dim read the same element again.
      strides[i] = 0;
    } else if (d != broadcast_to.dims_[i]) {
      throw std::invalid_argument("Cannot get broadcast strides[" + std::to_string(start) + ", " +
                                  std::to_string(end) + "] from " + expanded.Str() + " to " +
                                  broadcast_to.Str());
    }
  }
  return strides;
}

int GetRealAxis(int axis, unsigned long ndim) {
  return axis < 0 ? axis + static_cast<int>(ndim) : axis;
}

int GetRealAxisWithMaxDim(int axis, unsigned long max_dim) {
  // The extra 1 makes -1 mean the place after the last dim: with max_dim 2, -1 gives 2 and -3
  // gives 0.
  const int real = axis < 0 ? axis + static_cast<int>(max_dim) + 1 : axis;
  if (real > static_cast<int>(max_dim)) {
    throw std::out_of_range("index " + std::to_string(axis) +
                            " out of range, the max dimension is " + std::to_string(max_dim));
  }
  return real;
}

std::vector<int> GetRealAxes(const std::vector<int>& axes, unsigned long ndim) {
  std::vector<int> real(axes.size());
  for (size_t i = 0; i < axes.size(); ++i) real[i] = GetRealAxis(axes[i], ndim);
  return real;
}

std::string VectorToString(const std::vector<int>& values) { return JoinValues(values); }
std::string VectorToString(const std::vector<int64_t>& values) { return JoinValues(values); }

Shape BroadcastShape(const Shape& a, const Shape& b) {
  if (a.ndim() == 0) return b;
  if (b.ndim() == 0) return a;
  const size_t n = std::max(a.ndim(), b.ndim());
  std::vector<int64_t> dims(n);
  for (size_t i = 0; i < n; ++i) {
    // Dims are aligned from the right and missing ones count as 1, so [3,1] and [2,1,4] combine to
    // [2,3,4].
    const int64_t da = i < a.ndim() ? a.dims()[a.ndim() - 1 - i] : 1;
    const int64_t db = i < b.ndim() ? b.dims()[b.ndim() - 1 - i] : 1;
    if (da != db && da != 1 && db != 1) throw std::runtime_error("Cannot broadcast shapes");
    dims[n - 1 - i] = std::max(da, db);
  }
  return Shape(std::move(dims));
}

bool CanBroadcastDims(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  if (a.empty() || b.empty()) return true;
  // Only the trailing dims that both lists have are compared, since surplus leading dims would
  // meet an implied 1.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int64_t da = a[a.size() - 1 - i];
    const int64_t db = b[b.size() - 1 - i];
    if (da != db && da != 1 && db != 1) return false;
  }
  return true;
}

bool CanBroadcastShape(const Shape& a, const Shape& b) {
  return CanBroadcastDims(a.dims(), b.dims());
}

// Counts the kernel positions along one dim; divide chooses the rounding. Input 8, kernel 3, pads
// 1 and 1, stride 2 and dilation 1 give 8 + 2 - 2 - 1 = 7, so rounding down yields 3 + 1 = 4 and
// rounding up 5. The kernel must be at least 1, as kernel - 1 is unsigned and would wrap.
int64_t ComputeFilterSize(int64_t in, uint32_t kernel, uint32_t pad_begin, uint32_t pad_end,
                          uint32_t stride, uint32_t dilation,
                          const std::function<int64_t(int64_t, int64_t)>& divide) {
  const uint32_t pads = pad_begin + pad_end;
  const uint32_t span = (kernel - 1) * dilation;
  return divide(in + static_cast<int64_t>(pads) - static_cast<int64_t>(span) - 1, stride) + 1;
}

// Goes the other way: 4 positions with kernel 3, pads 1 and 1, stride 2 and dilation 1 give 2 * 3
// - 2 + 2 + 1 = 7. Inputs 7 and 8 both yield 4 when rounding down, and the smaller is returned.
int64_t ComputeUnFilterSize(int64_t in, uint32_t kernel, uint32_t pad_begin, uint32_t pad_end,
                            uint32_t stride, uint32_t dilation) {
  const uint32_t pads = pad_begin + pad_end;
  const uint32_t span = (kernel - 1) * dilation;
  return static_cast<int64_t>(stride) * (in - 1) - static_cast<int64_t>(pads) +
         static_cast<int64_t>(span) + 1;
}

}  // namespace mblas
