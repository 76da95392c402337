/*
 * Computes sizes and strides for tensor layouts without touching any data. Operations that derive
 * a new shape work on a copy of the sizes and build the result from it, so the source's own
 * strides are not carried over. Code that must keep a view's strides, such as the tensor class,
 * handles them itself. Strides count elements, not bytes, and products of sizes are formed with
 * overflow checks.
 */
#include "mira/shape.h"

#include <ostream>
#include <stdexcept>

#include "mira/util.h"

namespace mira {
namespace {

// Checked like the element count: a stride past int64 is refused, never wrapped. The product of
// all sizes is not a stride, so it is not formed.
std::vector<long> ContiguousStridesOf(const std::vector<long>& dims) {
  // Works from the innermost dimension outwards: sizes {2,3,4} give strides {12,4,1}. A zero size
  // makes the strides outside it 0, so {2,0,3} gives {0,3,1}.
  std::vector<long> strides(dims.size());
  long stride = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = stride;
    if (i > 0 && __builtin_mul_overflow(stride, dims[i], &stride)) {
      throw std::overflow_error(MakeMessage("Strides of sizes ", dims, " overflow int64"));
    }
  }
  return strides;
}

}  // namespace

int64_t CheckedNumel(ArrayRef<long> sizes) {
  // An empty list gives 1 here, whereas Shape::size() gives 0 for a shape without dimensions.
  int64_t n = 1;
  for (long d : sizes) {
    if (__builtin_mul_overflow(n, static_cast<int64_t>(d), &n)) {
      throw std::overflow_error(MakeMessage("Element count of sizes ", sizes, " overflows int64"));
    }
  }
  return n;
}

// Parentheses matter to callers: Shape(3) is three zero sizes, while Shape{3} is one dimension of
// size 3.
Shape::Shape(size_t n) : dims_(n, 0), strides_(n, 0) {}

Shape::Shape(const std::vector<long>& dims) : Shape(IntArrayRef(dims), std::nullopt) {}

// Reads dims_ while initializing strides_, which relies on dims_ being declared first in the
// class.
Shape::Shape(std::initializer_list<long> dims) : dims_(dims), strides_(ContiguousStridesOf(dims_)) {}

Shape::Shape(IntArrayRef dims, std::optional<ArrayRef<long>> strides) : dims_(dims.vec()) {
  if (strides.has_value()) {
    if (strides->size() != dims.size()) {
      throw std::runtime_error(MakeMessage("New shape dims of sizes and strides mismatch ",
                                           dims.size(), " vs ", strides->size()));
    }
    strides_ = strides->vec();
  } else {
    strides_ = ContiguousStridesOf(dims_);
  }
}

int64_t Shape::size() const { return dims_.empty() ? 0 : CheckedNumel(dims_); }

long Shape::operator[](int axis) const { return dims_[GetRealAxis(axis, ndim())]; }
// Writing through this reference leaves strides_ as they were; call ContiguousStrides() afterwards
// if they matter.
long& Shape::operator[](int axis) { return dims_[GetRealAxis(axis, ndim())]; }

bool Shape::IsContiguous() const {
  if (size() == 0) return true;
  long expected = 1;
  for (size_t i = ndim(); i-- > 0;) {
    // A size-1 dimension is only ever indexed at 0, so its stride has no effect: sizes {2,1,3}
    // with strides {3,99,1} are contiguous.
    if (dims_[i] == 1) continue;
    if (strides_[i] != expected) return false;
    expected *= dims_[i];
  }
  return true;
}

std::string Shape::Str() const {
  std::string s = "[";
  for (size_t i = 0; i < dims_.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(dims_[i]);
  }
  return s + "]";
}

std::ostream& operator<<(std::ostream& os, const Shape& shape) {
  detail::WritePiece(os, shape.dims());
  return os;
}

// A single -1 stands for the size to infer and makes the product negative. With 12 elements and
// {3,-1}, the product is -3 and the missing size is 12 / 3 = 4. The division must leave no
// remainder.
Shape Shape::Reshape(IntArrayRef new_sizes) const {
  int64_t old = size();
  std::vector<long> sizes = new_sizes.vec();
  int64_t prod = CheckedNumel(new_sizes);
  if (prod < 0) {
    int pos = -1;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] == -1) pos = static_cast<int>(i);
    }
    if (pos < 0) throw std::runtime_error(MakeMessage("Invalid reshape size: ", new_sizes));
    if (old % -prod != 0) {
      throw std::runtime_error(MakeMessage("Cannot reshape: ", dims_, " to ", new_sizes));
    }
    sizes[pos] = old / -prod;
  } else if (old != prod) {
    throw std::runtime_error(MakeMessage("Cannot reshape: ", dims_, " to ", new_sizes,
                                         ", total size mismatch: ", old, " vs ", prod));
  }
  return Shape(sizes);
}

Shape Shape::Expand(int axis) const {
  std::vector<long> sizes = dims_;
  // Both -1 and ndim() append after the last dimension: {2,3} becomes {2,3,1}.
  if (axis == -1 || axis == static_cast<int>(ndim())) {
    sizes.push_back(1);
  } else {
    sizes.insert(sizes.begin() + GetRealAxis(axis, ndim()), 1);
  }
  return Shape(sizes);
}

Shape Shape::ExpandTo(int axis, size_t n) const {
  // Returns contiguous strides even when no dimension is added.
  if (n <= ndim()) return Shape(dims_);
  size_t k = n - ndim();
  int pos = GetRealAxisWithMaxDim(axis, ndim());
  std::vector<long> sizes = dims_;
  sizes.insert(sizes.begin() + pos, k, 1);
  return Shape(sizes);
}

Shape Shape::Transpose(const std::vector<int>& order) const {
  size_t n = ndim();
  size_t m = order.size();
  if (m > n) {
    throw std::runtime_error(MakeMessage("Invalid transpose order ", order, " with shape ", dims_));
  }
  std::vector<long> sizes = dims_;
  // Only the last order.size() dimensions are replaced, but the entries of order index the whole
  // shape: {2,3,4} with order {2,1} becomes {2,4,3}. Reading from dims_ and not from sizes keeps
  // earlier writes from affecting later ones.
  for (size_t i = 0; i < m; ++i) sizes[n - m + i] = dims_[GetRealAxis(order[i], n)];
  return Shape(sizes);
}

Shape Shape::Reverse() const { return Shape(std::vector<long>(dims_.rbegin(), dims_.rend())); }

Shape Shape::Insert(int axis, int64_t value) const {
  std::vector<long> sizes = dims_;
  sizes.insert(sizes.begin() + GetRealAxisWithMaxDim(axis, ndim()), value);
  return Shape(sizes);
}

Shape Shape::Erase(int axis) const {
  // A negative axis is refused here, not counted from the end.
  if (axis < 0 || axis >= static_cast<int>(ndim())) {
    throw std::out_of_range("Erase axis " + std::to_string(axis) + " out of range, the dimension is " +
                            std::to_string(ndim()));
  }
  std::vector<long> sizes = dims_;
  sizes.erase(sizes.begin() + axis);
  return Shape(sizes);
}

Shape Shape::Slice(int start, int end) const {
  int n = static_cast<int>(ndim());
  // end is inclusive and may count from the back: on {2,3,4,5}, Slice(1, -2) turns end into 2 and
  // yields sizes {3,4}. An end past the last dimension is clipped.
  if (end < 0) end += n;
  if (end > n - 1) end = n - 1;
  if (start >= n) return Shape();
  if (start < 0) start += n;
  if (start < 0) start = 0;  // below -ndim: clip instead of reading before the sizes
  // Also catches an end that is still negative after adding n, as start is at least 0 by now.
  if (end < start) return Shape();
  Shape out(static_cast<size_t>(end - start + 1));
  for (int i = start; i <= end; ++i) out.dims_[i - start] = dims_[i];
  return out;
}

Shape& Shape::ContiguousStrides() {
  strides_ = ContiguousStridesOf(dims_);
  return *this;
}

void Shape::PushBack(int64_t value) {
  dims_.push_back(value);
  ContiguousStrides();
}

void Shape::PopBack() {
  // pop_back on an empty vector is undefined behaviour, hence the explicit check.
  if (dims_.empty()) throw std::out_of_range("PopBack of a shape with no dimensions");
  dims_.pop_back();
  ContiguousStrides();
}

bool Shape::operator==(const Shape& other) const {
  return dims_ == other.dims_ && strides_ == other.strides_;
}

Shape BroadcastShape(const Shape& a, const Shape& b) {
  return Shape(BroadcastSizes(a.dims(), b.dims()));
}

bool CanBroadcastShape(const Shape& a, const Shape& b) { return CanBroadcast(a.dims(), b.dims()); }

}  // namespace mira
