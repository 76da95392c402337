/*
 * Declares the value type that carries matrix dims, along with free helpers for resolving axes,
 * broadcasting and sizing filter windows. A Shape owns nothing but its dims vector, and strides()
 * and size() are computed from it on request. Shape converts implicitly both from and to a vector
 * of dims, so either can be passed where the other is expected.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace mblas {

// Dims of a matrix, outermost first. Strides are always derived (row-major), never stored.
class Shape {
 public:
  Shape() = default;
  Shape(std::vector<int64_t> dims) : dims_(std::move(dims)) {}
  // Braces list dims: Shape{3} is one dim of extent 3, while Shape{} has no dims.
  Shape(std::initializer_list<int64_t> dims) : dims_(dims) {}

  // Refers to the member itself, so the result must not outlive this Shape.
  operator const std::vector<int64_t>&() const { return dims_; }
  const std::vector<int64_t>& dims() const { return dims_; }
  size_t ndim() const { return dims_.size(); }

  // Product of the dims in 64-bit arithmetic; 0 for a shape without dims.
  int64_t size() const;
  std::vector<int64_t> strides() const;
  bool IsValid() const;
  std::string Str() const;

  // A negative axis counts from the end; an axis naming no dim throws std::out_of_range.
  int64_t operator[](int axis) const;
  // Writes through this reference change the shape in place.
  int64_t& operator[](int axis);

  Shape operator+(const Shape& other) const;
  Shape& operator+=(const Shape& other);

  Shape Slice(int start, int end) const;
  Shape Expand(int axis) const;
  Shape ExpandTo(int axis, int ndim) const;
  Shape Transpose(const std::vector<int>& order) const;
  Shape Reshape(const std::vector<int64_t>& dims) const;
  Shape Reverse() const;
  Shape Insert(int axis, int64_t value) const;
  Shape Erase(int index) const;
  std::vector<int64_t> GetBroadcastStrides(const Shape& broadcast_to, int start, int end) const;

 private:
  std::vector<int64_t> dims_;
};

int GetRealAxis(int axis, unsigned long ndim);
int GetRealAxisWithMaxDim(int axis, unsigned long max_dim);
std::vector<int> GetRealAxes(const std::vector<int>& axes, unsigned long ndim);

std::string VectorToString(const std::vector<int>& values);
std::string VectorToString(const std::vector<int64_t>& values);

Shape BroadcastShape(const Shape& a, const Shape& b);
bool CanBroadcastShape(const Shape& a, const Shape& b);
bool CanBroadcastDims(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// The division is passed in, so the caller decides how an uneven quotient is rounded.
int64_t ComputeFilterSize(int64_t in, uint32_t kernel, uint32_t pad_begin, uint32_t pad_end,
                          uint32_t stride, uint32_t dilation,
                          const std::function<int64_t(int64_t, int64_t)>& divide);
int64_t ComputeUnFilterSize(int64_t in, uint32_t kernel, uint32_t pad_begin, uint32_t pad_end,
                            uint32_t stride, uint32_t dilation);

}  // namespace mblas
