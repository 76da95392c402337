#pragma once

#include <cstdint>
#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// Copies the block of block_size elements at in_offsets in in to out_offsets in out, converting
// every element from in's type to out's.
void Copy(const Matrix& in, const std::vector<int64_t>& in_offsets,
          const std::vector<int64_t>& out_offsets, const std::vector<int64_t>& block_size,
          Matrix& out);

template <DataType EIn>
void CopyWithInDtype(const Matrix& in, const std::vector<int64_t>& in_offsets,
                     const std::vector<int64_t>& out_offsets,
                     const std::vector<int64_t>& block_size, Matrix& out);
template <DataType EIn, DataType EOut>
void CopyImpl(const Matrix& in, const std::vector<int64_t>& in_offsets,
              const std::vector<int64_t>& out_offsets, const std::vector<int64_t>& block_size,
              Matrix& out);

}  // namespace mblas
