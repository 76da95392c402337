/*
 * Implements the shared matrix handle: allocating or wrapping memory, raw byte copies, file
 * transfer, fills, shape edits and padding. The in-place shape edits replace only the shape inside
 * the shared MatrixImpl and leave the storage as it is. Whole-buffer transfers such as Load and
 * Dump therefore go by nbytes(), while HoldsElements, CheckStorage and operator== weigh the count
 * derived from the shape against it. Slicing, splitting, tiling and indexing are forwarded to free
 * functions.
 */
#include "mblas/matrix.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "mblas/conversion.h"
#include "mblas/function/copy.h"
#include "mblas/function/fill.h"
#include "mblas/function/index.h"
#include "mblas/function/slice.h"
#include "mblas/function/split.h"
#include "mblas/function/tile.h"
#include "mblas/function/transpose.h"

namespace mblas {
namespace {

size_t ByteCount(const Shape& shape, DataType dtype) {
  const size_t element = TypeTraitsHelper::GetSize(dtype);
  const int64_t count = shape.size();
  // A negative product, such as -6 from [-2,3], has to be stopped before the cast to size_t turns
  // it into a huge count.
  if (count < 0) throw std::length_error("Negative element count: " + shape.Str());
  size_t bytes;
  if (__builtin_mul_overflow(static_cast<size_t>(count), element, &bytes)) {
    throw std::length_error("Element count overflows: " + shape.Str());
  }
  return bytes;
}

}  // namespace

Matrix::Matrix() : impl_(std::make_shared<MatrixImpl>()) {}

Matrix::Matrix(const Shape& shape, DataType dtype) : impl_(std::make_shared<MatrixImpl>()) {
  impl_->storage = std::make_shared<Storage>(ByteCount(shape, dtype));
  impl_->shape = shape;
  impl_->dtype = dtype;
}

// The byte count comes from shape and dtype alone, so data must really cover that many bytes.
Matrix::Matrix(const Shape& shape, DataType dtype, void* data)
    : impl_(std::make_shared<MatrixImpl>()) {
  impl_->storage = std::make_shared<StorageMap>(data, ByteCount(shape, dtype));
  impl_->shape = shape;
  impl_->dtype = dtype;
}

Matrix::~Matrix() = default;

// Dividing the bytes avoids an overflowing product: 10 bytes of a 4-byte type hold 10 / 4 = 2
// elements. The dtype is tested first because its size is the divisor.
bool Matrix::HoldsElements() const {
  if (dtype() < 0 || dtype() >= kNumDataTypes) return false;
  const int64_t count = size();
  if (count < 0) return false;
  return static_cast<uint64_t>(count) <= nbytes() / TypeTraitsHelper::GetSize(dtype());
}

Matrix& Matrix::Reset() {
  if (impl_->storage && nbytes() > 0) std::memset(impl_->storage->data(), 0, nbytes());
  return *this;
}

Matrix Matrix::Clone() const {
  Matrix copy = EmptyLike(*this);
  // The copy is sized from the shape, which can describe fewer bytes than the source storage
  // holds: after Squeeze_ turns [1] into a shape without dims, the copy has none.
  const size_t n = std::min(nbytes(), copy.nbytes());
  if (n > 0) std::memcpy(copy.data(), data(), n);
  return copy;
}

// Equality is bytewise over this matrix's element count and ignores how the dims are arranged. For
// floating-point types 0.0 and -0.0 therefore differ, while NaNs with identical bits match.
bool Matrix::operator==(const Matrix& other) const {
  if (dtype() < 0 || dtype() >= kNumDataTypes) return other.nbytes() == 0 && nbytes() == 0;
  const uint64_t n = static_cast<uint64_t>(size()) * TypeTraitsHelper::GetSize(dtype());
  if (n == 0) return true;
  // Both storages must hold the compared bytes; a shorter one is simply unequal.
  if (n > nbytes() || n > other.nbytes()) return false;
  return std::memcmp(data(), other.data(), n) == 0;
}

Matrix& Matrix::Fill_(double value) {
  Matrix& self = *this;
  DispatchDataType(dtype(), [&](auto e) {
    constexpr DataType E = decltype(e)::value;
    Fill<E>(self, ConvertElement<kDouble, E>(value));
  });
  return *this;
}

// Integers start from kInt64 rather than passing through double, which could not represent a value
// such as 2^53 + 1 exactly.
Matrix& Matrix::Fill_(long value) {
  Matrix& self = *this;
  DispatchDataType(dtype(), [&](auto e) {
    constexpr DataType E = decltype(e)::value;
    Fill<E>(self, ConvertElement<kInt64, E>(value));
  });
  return *this;
}

// Only the dims change order and no element moves, so [2,3] becomes [3,2] over the same bytes;
// this is not a transpose.
Matrix& Matrix::Reverse_() {
  impl_->shape = impl_->shape.Reverse();
  return *this;
}

Matrix& Matrix::Expand_(int axis) {
  impl_->shape = impl_->shape.Expand(axis);
  return *this;
}

Matrix& Matrix::Reshape_(const std::vector<int64_t>& dims) {
  impl_->shape = impl_->shape.Reshape(dims);
  return *this;
}

// The clone is needed because Unsqueeze_ edits the shape that all copies of a handle share.
Matrix Matrix::Unsqueeze(int axis) const { return Clone().Unsqueeze_(axis); }

Matrix& Matrix::Unsqueeze_(int axis) {
  impl_->shape = impl_->shape.Insert(axis, 1);
  return *this;
}

Matrix Matrix::Squeeze(int axis) const { return Clone().Squeeze_(axis); }

Matrix& Matrix::Squeeze_(int axis) {
  const int real = GetRealAxis(axis, ndim());
  // An axis out of range, or a dim other than 1, leaves the shape unchanged without an error. The
  // range tests come first because the lookup throws on a bad position.
  if (real >= 0 && static_cast<size_t>(real) < ndim() && impl_->shape[real] == 1) {
    impl_->shape = impl_->shape.Erase(real);
  }
  return *this;
}

// Writes the raw storage bytes without a header, so a reader such as LoadMatrix must be given the
// same shape and dtype. A path that cannot be opened is only logged.
void Matrix::Dump(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    MBLAS_CHECK(0);
    return;
  }
  if (nbytes() > 0)
    file.write(static_cast<const char*>(data()), static_cast<std::streamsize>(nbytes()));
}

Matrix& Matrix::Load(const void* src) {
  // src must supply nbytes() bytes; memmove allows it to overlap this storage.
  if (impl_->storage && nbytes() > 0) std::memmove(impl_->storage->data(), src, nbytes());
  return *this;
}

Matrix& Matrix::LoadFromFile(const std::string& path) {
  char* dst = data<char>();
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::invalid_argument("File not found " + path);
  file.seekg(0, std::ios::end);
  const std::streamoff length = file.tellg();
  file.seekg(0, std::ios::beg);
  const size_t expected = nbytes();
  // The length must match the whole storage before anything is read, so a mismatch leaves the old
  // contents intact. A failed tellg gives -1 and is caught here too.
  if (length < 0 || static_cast<uint64_t>(length) != expected) {
    throw std::invalid_argument("File " + path + " size mismatch: " + std::to_string(length) +
                                " vs " + std::to_string(expected));
  }
  file.read(dst, static_cast<std::streamsize>(expected));
  const std::streamsize got = file.gcount();
  // A read can still stop short after the length matched, and by then part of the storage may have
  // been overwritten.
  if (static_cast<size_t>(got) != expected) {
    throw std::invalid_argument("Read " + path + " size mismatch: " + std::to_string(got) + " vs " +
                                std::to_string(expected));
  }
  return *this;
}

Matrix Matrix::CastTo(DataType dtype) const { return CastMatrix(*this, dtype); }

Matrix Matrix::T() const { return Transpose({1, 0}); }

Matrix Matrix::Transpose(const std::vector<int>& order) const {
  if (!order.empty()) return mblas::Transpose(*this, order);
  // Default order: swap the last two axes.
  MBLAS_CHECK_OR_THROW(ndim() > 0);
  const int n = static_cast<int>(ndim());
  // A single dim has no second-last axis, and def[n - 2] would index -1.
  if (n == 1) return mblas::Transpose(*this, {0});
  std::vector<int> def(n);
  for (int i = 0; i < n - 2; ++i) def[i] = i;
  // Negative entries count from the end, so four dims get the order {0, 1, -1, -2}.
  def[n - 2] = -1;
  def[n - 1] = -2;
  return mblas::Transpose(*this, def);
}

Matrix Matrix::Slice(const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
                     const std::vector<int64_t>& steps) const {
  // The mblas:: qualifier is required, since the member of the same name hides the free function.
  return mblas::Slice(*this, starts, ends, steps);
}

std::vector<Matrix> Matrix::Split(int axis, int64_t split_size) const {
  return mblas::Split(*this, axis, split_size);
}

Matrix Matrix::Tile(const std::vector<int64_t>& reps) const { return mblas::Tile(*this, reps); }

Matrix Matrix::Index(const std::vector<Matrix>& indices) const {
  return mblas::Index(*this, indices);
}

Matrix Matrix::Pad(const std::vector<int64_t>& sizes, double value) const {
  return PadImpl<double>(*this, sizes, value);
}

Matrix Matrix::Pad(const std::vector<int64_t>& sizes, long value) const {
  return PadImpl<long>(*this, sizes, value);
}

void CheckStorage(const Matrix& m, int64_t count, size_t element_size) {
  uint64_t need = 0;
  // Negative counts are refused before the cast, and an overflowing product is refused instead of
  // wrapping to a small need that would pass.
  if (count < 0 || __builtin_mul_overflow(static_cast<uint64_t>(count), element_size, &need) ||
      need > m.nbytes()) {
    throw std::invalid_argument("Matrix of shape " + m.shape().Str() + " holds " +
                                std::to_string(m.nbytes()) + " bytes, not " +
                                std::to_string(count) + " elements of " +
                                std::to_string(element_size) + " bytes");
  }
}

// The memory is zeroed, not indeterminate, because Storage value-initialises its bytes.
Matrix Empty(const Shape& shape, DataType dtype) { return Matrix(shape, dtype); }

Matrix EmptyLike(const Matrix& m) { return Empty(m.shape(), m.dtype()); }

Matrix Ones(const Shape& shape, DataType dtype) {
  Matrix m = Empty(shape, dtype);
  if (TypeTraitsHelper::IsFloattingPoint(dtype)) {
    m.Fill_(1.0);
  } else {
    m.Fill_(1L);
  }
  return m;
}

Matrix LoadMatrix(const Shape& shape, DataType dtype, const std::string& path) {
  Matrix m = Empty(shape, dtype);
  m.LoadFromFile(path);
  return m;
}

template <typename T>
Matrix PadImpl(const Matrix& in, const std::vector<int64_t>& sizes, T value) {
  MBLAS_CHECK(sizes.size() % 2 == 0);
  const size_t n = in.ndim();
  // With an odd number of sizes the check above only logs, and the division drops the last entry.
  const size_t pairs = sizes.size() / 2;
  // More pairs than dims, negative sizes or a matrix without dims would place the data outside
  // the result.
  MBLAS_CHECK_OR_THROW(n > 0);
  MBLAS_CHECK_OR_THROW(pairs <= n);
  std::vector<int64_t> dims = in.shape().dims();
  std::vector<int64_t> out_offsets(n, 0);
  for (size_t j = 0; j < pairs; ++j) {
    MBLAS_CHECK_OR_THROW(sizes[2 * j] >= 0 && sizes[2 * j + 1] >= 0);
    // Pairs run from the last dim backwards. For [2,3] and sizes {1,2,3,0}, pair 0 makes dim 1 1 +
    // 3 + 2 = 6 and pair 1 makes dim 0 3 + 2 = 5, giving [5,6] with the data placed at offsets
    // [3,1].
    const size_t t = n - 1 - j;
    dims[t] += sizes[2 * j] + sizes[2 * j + 1];
    out_offsets[t] = sizes[2 * j];
  }
  Matrix out = Empty(Shape(dims), in.dtype());
  // The whole result is filled first and the input then copied over its interior, so this order
  // must stay.
  out.Fill_(value);
  Copy(in, std::vector<int64_t>(n, 0), out_offsets, in.shape().dims(), out);
  return out;
}

// The template body lives in this source file, so other files can link only against these two
// instantiations; the integral Pad overload converts to long for that reason.
template Matrix PadImpl<double>(const Matrix&, const std::vector<int64_t>&, double);
template Matrix PadImpl<long>(const Matrix&, const std::vector<int64_t>&, long);

}  // namespace mblas
