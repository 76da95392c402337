#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "mira/array_ref.h"

namespace mira {

// Sizes (outermost first) and element strides of a tensor layout. A plain value type.
class Shape {
 public:
  Shape() = default;
  explicit Shape(size_t n);
  Shape(const std::vector<long>& dims);  // NOLINT: implicit by design
  Shape(std::initializer_list<long> dims);
  Shape(IntArrayRef dims, std::optional<ArrayRef<long>> strides);

  const std::vector<long>& dims() const { return dims_; }
  const std::vector<long>& strides() const { return strides_; }
  size_t ndim() const { return dims_.size(); }
  // Element count as a checked 64-bit product; 0 for a shape with no dimensions.
  int64_t size() const;

  long operator[](int axis) const;
  long& operator[](int axis);

  std::string Str() const;
  // The strides are the contiguous ones of the sizes (those of size-1 dimensions aside); a
  // shape without elements is contiguous.
  bool IsContiguous() const;

  Shape Reshape(IntArrayRef new_sizes) const;
  Shape Expand(int axis) const;
  Shape ExpandTo(int axis, size_t n) const;
  Shape Transpose(const std::vector<int>& order) const;
  Shape Reverse() const;
  Shape Insert(int axis, int64_t value) const;
  Shape Erase(int axis) const;
  Shape Slice(int start, int end) const;

  Shape& Reshape_(IntArrayRef new_sizes) { return *this = Reshape(new_sizes); }
  Shape& Expand_(int axis) { return *this = Expand(axis); }
  Shape& ExpandTo_(int axis, size_t n) { return *this = ExpandTo(axis, n); }
  Shape& Transpose_(const std::vector<int>& order) { return *this = Transpose(order); }
  Shape& Reverse_() { return *this = Reverse(); }
  Shape& Insert_(int axis, int64_t value) { return *this = Insert(axis, value); }
  Shape& Erase_(int axis) { return *this = Erase(axis); }
  Shape& ContiguousStrides();

  // Append or drop the innermost dimension; strides become contiguous.
  void PushBack(int64_t value);
  void PopBack();

  // Compare sizes and strides.
  bool operator==(const Shape& other) const;
  bool operator!=(const Shape& other) const { return !(*this == other); }
  // Compare sizes only.
  bool operator==(const std::vector<long>& dims) const { return dims_ == dims; }
  bool operator!=(const std::vector<long>& dims) const { return dims_ != dims; }

 private:
  std::vector<long> dims_;
  std::vector<long> strides_;
};

std::ostream& operator<<(std::ostream& os, const Shape& shape);

Shape BroadcastShape(const Shape& a, const Shape& b);
bool CanBroadcastShape(const Shape& a, const Shape& b);

// Checked 64-bit product of a size list; an overflowing product is refused.
int64_t CheckedNumel(ArrayRef<long> sizes);

}  // namespace mira
