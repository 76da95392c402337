/*
 * Writes one value over a whole matrix, capped by the bytes its storage holds; a type mismatch is
 * reported but does not stop the write.
 */
#include "mblas/function/fill.h"

#include <algorithm>
#include <cstring>

namespace mblas {

template <DataType E>
void Fill(Matrix& mat, Underlying<E> value) {
  MBLAS_CHECK(mat.dtype() == E);
  // Whatever the check found, write only the elements that the storage holds.
  const uint64_t held = mat.nbytes() / sizeof(Underlying<E>);
  const uint64_t n =
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(mat.size(), 0)), held);
  if (n == 0) return;
  auto* dst = mat.data<Underlying<E>>();
  // For one-byte types the value is the byte pattern itself, so memset gives the same result.
  if constexpr (sizeof(Underlying<E>) == 1) {
    std::memset(dst, static_cast<unsigned char>(value), n);
  } else {
    std::fill_n(dst, n, value);
  }
}

#define MBLAS_INSTANTIATE_FILL(E) template void Fill<E>(Matrix&, Underlying<E>);
MBLAS_FOR_EACH_DATA_TYPE(MBLAS_INSTANTIATE_FILL)

}  // namespace mblas
