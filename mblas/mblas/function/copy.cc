/*
 * Copies a rectangular block between two matrices, converting elements on the way. Copy reports
 * bad arguments and dispatches on in's type, CopyWithInDtype dispatches on out's, and CopyImpl
 * walks the block for that pair of types. Since the two inner templates can also be called
 * directly, CopyImpl does its own throwing checks and does not rely on Copy's.
 */
#include "mblas/function/copy.h"

#include <stdexcept>

#include "mblas/conversion.h"

namespace mblas {
namespace {

// Throws unless [offset, offset + block) lies inside [0, dim) in every dim of a non-empty block.
void RequireBlockInside(const std::vector<int64_t>& offsets, const std::vector<int64_t>& block,
                        const std::vector<int64_t>& dims, const char* side) {
  for (size_t i = 0; i < block.size(); ++i) {
    // Subtracting the block from the dim avoids the overflow that offset + block could cause. With
    // dim 5 and block 3, offset 2 passes (2 > 2 is false) and offset 3 fails.
    if (offsets[i] < 0 || block[i] < 0 || offsets[i] > dims[i] - block[i]) {
      throw std::invalid_argument(std::string("Copy block ") + VectorToString(block) + " at " +
                                  VectorToString(offsets) + " does not fit the " + side + " dims " +
                                  VectorToString(dims));
    }
  }
}

}  // namespace

template <DataType EIn, DataType EOut>
void CopyImpl(const Matrix& in, const std::vector<int64_t>& in_offsets,
              const std::vector<int64_t>& out_offsets, const std::vector<int64_t>& block_size,
              Matrix& out) {
  const size_t n = block_size.size();
  if (n == 0 || in_offsets.size() != n || out_offsets.size() != n || in.ndim() != n ||
      out.ndim() != n) {
    // Arguments that describe no block of both matrices (already logged by Copy when it is the
    // caller) must not reach the element walk.
    if (n != 0) throw std::invalid_argument("Copy block does not match the matrices' ranks");
    return;
  }
  // A negative extent counts as 0, so such a block copies nothing. The return comes before the
  // bounds checks, so an empty block may have an offset equal to its dim.
  int64_t count = 1;
  for (int64_t b : block_size) count *= b < 0 ? 0 : b;
  if (count == 0) return;
  RequireBlockInside(in_offsets, block_size, in.shape().dims(), "input");
  RequireBlockInside(out_offsets, block_size, out.shape().dims(), "output");
  CheckStorage(in, in.size(), sizeof(Underlying<EIn>));
  CheckStorage(out, out.size(), sizeof(Underlying<EOut>));

  const Underlying<EIn>* src = in.data<Underlying<EIn>>();
  Underlying<EOut>* dst = out.data<Underlying<EOut>>();
  const std::vector<int64_t> in_strides = in.shape().strides();
  const std::vector<int64_t> out_strides = out.shape().strides();
  // Row-major over the block: an odometer over the outer dims and a run along the last one, so
  // that each element is read and written before the next is read (overlap-safe in that order).
  std::vector<int64_t> c(n, 0);
  // At least 1 here, since an extent of 0 or less has already returned; otherwise the loop would
  // not advance. A {2, 3} block has count 6 and row 3, hence two rounds.
  const int64_t row = block_size[n - 1];
  for (int64_t done = 0; done < count; done += row) {
    // Both start positions are recomputed for each row from the full coordinates. With in strides
    // {5, 1} and offsets {1, 2}, the rows start at p = 7 and p = 12. Adding k directly relies on a
    // last stride of 1.
    int64_t p = 0, q = 0;
    for (size_t i = 0; i < n; ++i) {
      p += (in_offsets[i] + c[i]) * in_strides[i];
      q += (out_offsets[i] + c[i]) * out_strides[i];
    }
    for (int64_t k = 0; k < row; ++k) dst[q + k] = ConvertElement<EIn, EOut>(src[p + k]);
    // Starts at the dim before the last, which the run above has covered. A dim that reaches its
    // extent returns to 0 and carries into the one before it; with a single dim the body does not
    // run.
    for (size_t i = n - 1; i-- > 0;) {
      if (++c[i] < block_size[i]) break;
      c[i] = 0;
    }
  }
}

template <DataType EIn>
void CopyWithInDtype(const Matrix& in, const std::vector<int64_t>& in_offsets,
                     const std::vector<int64_t>& out_offsets,
                     const std::vector<int64_t>& block_size, Matrix& out) {
  DispatchDataType(out.dtype(), [&](auto e) {
    CopyImpl<EIn, decltype(e)::value>(in, in_offsets, out_offsets, block_size, out);
  });
}

void Copy(const Matrix& in, const std::vector<int64_t>& in_offsets,
          const std::vector<int64_t>& out_offsets, const std::vector<int64_t>& block_size,
          Matrix& out) {
  // These checks only report, and control goes on after a failure; the throws below and in
  // CopyImpl are what stop a bad copy.
  MBLAS_CHECK(in_offsets.size() == out_offsets.size());
  MBLAS_CHECK(in.ndim() == out.ndim());
  MBLAS_CHECK(block_size.size() == in.ndim());
  MBLAS_CHECK(in_offsets.size() == in.ndim());
  const std::vector<int64_t> in_dims = in.shape().dims();
  const std::vector<int64_t> out_dims = out.shape().dims();
  const size_t n = block_size.size();
  auto known = [](DataType t) { return t >= 0 && t < kNumDataTypes; };
  // A matrix of no valid type makes the copy a silent no-op, even where the ranks differ.
  if (!known(in.dtype()) || !known(out.dtype())) return;
  // Past a failed length check the per-dim checks would read outside the vectors.
  if (in_offsets.size() != n || out_offsets.size() != n || in_dims.size() != n ||
      out_dims.size() != n) {
    throw std::invalid_argument("Copy block does not match the matrices' ranks");
  }
  for (size_t i = 0; i < n; ++i) {
    MBLAS_CHECK(out_offsets[i] < out_dims[i]);
    MBLAS_CHECK(in_offsets[i] < in_dims[i]);
    MBLAS_CHECK(in_offsets[i] + block_size[i] <= in_dims[i]);
    MBLAS_CHECK(out_offsets[i] + block_size[i] <= out_dims[i]);
  }
  DispatchDataType(in.dtype(), [&](auto e) {
    CopyWithInDtype<decltype(e)::value>(in, in_offsets, out_offsets, block_size, out);
  });
}

// The header only declares the templates, so every pair of types is instantiated here for callers
// in other translation units to link against.
#define MBLAS_INSTANTIATE_COPY(EIn, EOut)                                                     \
  template void CopyImpl<EIn, EOut>(const Matrix&, const std::vector<int64_t>&,               \
                                    const std::vector<int64_t>&, const std::vector<int64_t>&, \
                                    Matrix&);
#define MBLAS_INSTANTIATE_COPY_FROM(EIn)                                                       \
  MBLAS_FOR_EACH_DATA_TYPE_WITH(MBLAS_INSTANTIATE_COPY, EIn)                                   \
  template void CopyWithInDtype<EIn>(const Matrix&, const std::vector<int64_t>&,               \
                                     const std::vector<int64_t>&, const std::vector<int64_t>&, \
                                     Matrix&);
MBLAS_FOR_EACH_DATA_TYPE(MBLAS_INSTANTIATE_COPY_FROM)

}  // namespace mblas
