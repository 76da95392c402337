#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mblas/logger.h"
#include "mblas/shape.h"
#include "mblas/type_traits.h"

namespace mblas {

// Element memory of a matrix.
class IStorage {
 public:
  virtual ~IStorage() = default;
  virtual void* data() = 0;
  virtual const void* data() const = 0;
  virtual size_t size() const = 0;
};

// Owned, zero-initialised bytes.
class Storage : public IStorage {
 public:
  explicit Storage(size_t size) : bytes_(size) {}
  void* data() override { return bytes_.empty() ? nullptr : bytes_.data(); }
  const void* data() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t size() const override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// A view of memory that the caller owns and keeps alive; never freed here.
class StorageMap : public IStorage {
 public:
  StorageMap(void* data, size_t size) : data_(data), size_(size) {}
  void* data() override { return data_; }
  const void* data() const override { return data_; }
  size_t size() const override { return size_; }

 private:
  void* data_;
  size_t size_;
};

struct MatrixImpl {
  Shape shape;
  DataType dtype = kUnknown;
  std::shared_ptr<IStorage> storage;
};

// Shared handle to a shape, an element type and element storage: copies share all three, in-place
// members (ending in an underscore) are seen through every copy, Clone makes a deep copy.
class Matrix {
 public:
  Matrix();
  Matrix(const Shape& shape, DataType dtype);
  Matrix(const Shape& shape, DataType dtype, void* data);
  ~Matrix();

  const Shape& shape() const { return impl_->shape; }
  DataType dtype() const { return impl_->dtype; }
  size_t ndim() const { return impl_->shape.ndim(); }
  int64_t size() const { return impl_->shape.size(); }
  const std::shared_ptr<IStorage>& storage() const { return impl_->storage; }
  // Bytes held by the storage (0 without storage).
  size_t nbytes() const { return impl_->storage ? impl_->storage->size() : 0; }
  // True when the storage holds every element that the shape describes.
  bool HoldsElements() const;

  template <typename T = void>
  T* data() {
    return impl_->storage ? static_cast<T*>(impl_->storage->data()) : nullptr;
  }
  template <typename T = void>
  const T* data() const {
    return impl_->storage ? static_cast<const T*>(std::as_const(*impl_->storage).data()) : nullptr;
  }

  Matrix& Reset();
  Matrix Clone() const;
  bool operator==(const Matrix& other) const;

  Matrix& Fill_(double value);
  Matrix& Fill_(long value);
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  Matrix& Fill_(I value) {
    return Fill_(static_cast<long>(value));
  }

  Matrix& Reverse_();
  Matrix& Expand_(int axis);
  Matrix& Reshape_(const std::vector<int64_t>& dims);
  Matrix Unsqueeze(int axis) const;
  Matrix& Unsqueeze_(int axis);
  Matrix Squeeze(int axis) const;
  Matrix& Squeeze_(int axis);

  void Dump(const std::string& path) const;
  Matrix& Load(const void* src);
  Matrix& LoadFromFile(const std::string& path);

  // Conversion and layout.
  Matrix CastTo(DataType dtype) const;
  Matrix T() const;
  Matrix Transpose(const std::vector<int>& order = {}) const;
  Matrix Slice(const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
               const std::vector<int64_t>& steps) const;
  std::vector<Matrix> Split(int axis, int64_t split_size) const;
  Matrix Tile(const std::vector<int64_t>& reps) const;
  Matrix Index(const std::vector<Matrix>& indices) const;
  Matrix Pad(const std::vector<int64_t>& sizes, double value) const;
  Matrix Pad(const std::vector<int64_t>& sizes, long value) const;
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  Matrix Pad(const std::vector<int64_t>& sizes, I value) const {
    return Pad(sizes, static_cast<long>(value));
  }

  // Arithmetic with broadcasting, unary functions and reductions.
  Matrix operator+(const Matrix& other) const;
  Matrix operator-(const Matrix& other) const;
  Matrix operator*(const Matrix& other) const;
  Matrix operator/(const Matrix& other) const;
  Matrix& operator+=(const Matrix& other);
  Matrix& operator-=(const Matrix& other);
  Matrix& operator*=(const Matrix& other);
  Matrix& operator/=(const Matrix& other);
  Matrix BroadcastTo(const std::vector<int64_t>& dims) const;
  Matrix CountNonzero(const Matrix& in, const std::vector<int>& axes, bool keepdim) const;
  Matrix Sum(std::optional<int> axis = std::nullopt, bool keepdim = false) const;
  Matrix Max(std::optional<int> axis = std::nullopt, bool keepdim = false) const;
  Matrix Mean(std::optional<int> axis = std::nullopt) const;
  Matrix Std(std::optional<int> axis = std::nullopt) const;
  Matrix Softmax(int axis) const;
  Matrix& Softmax_(int axis);
  Matrix Exp() const;
  Matrix& Exp_();
  Matrix Gelu() const;
  Matrix& Gelu_();
  Matrix Negative() const;
  Matrix& Negative_();
  Matrix Pow(float exponent) const;
  Matrix& Pow_(float exponent);
  Matrix Relu() const;
  Matrix& Relu_();
  Matrix Relu6() const;
  Matrix& Relu6_();
  Matrix Sigmoid() const;
  Matrix& Sigmoid_();
  Matrix Sqrt() const;
  Matrix& Sqrt_();
  Matrix Tanh() const;
  Matrix& Tanh_();

 private:
  std::shared_ptr<MatrixImpl> impl_;
};

// Throws std::invalid_argument unless m's storage holds count elements of element_size bytes;
// guards every element walk against a shape that outgrows its (possibly borrowed) memory.
void CheckStorage(const Matrix& m, int64_t count, size_t element_size);

Matrix Empty(const Shape& shape, DataType dtype);
Matrix EmptyLike(const Matrix& m);
Matrix Ones(const Shape& shape, DataType dtype);
Matrix LoadMatrix(const Shape& shape, DataType dtype, const std::string& path);

// Surrounds in with a constant border: (before, after) pairs, the first pair for the last dim.
template <typename T>
Matrix PadImpl(const Matrix& in, const std::vector<int64_t>& sizes, T value);

}  // namespace mblas
