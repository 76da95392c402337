#pragma once

#include <cstdint>
#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// The strided block starts + k * steps (below ends) of in, as a new matrix of in's type.
Matrix Slice(const Matrix& in, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
             const std::vector<int64_t>& steps);
// Fills out (its dims give the count per dim) converting each element to out's type.
void Slice(const Matrix& in, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
           const std::vector<int64_t>& steps, Matrix& out);

template <DataType E1>
void SliceWithInDtype(const Matrix& in, const std::vector<int64_t>& starts,
                      const std::vector<int64_t>& steps, Matrix& out);
template <DataType E1, DataType E2>
void SliceImpl(const Matrix& in, const std::vector<int64_t>& starts,
               const std::vector<int64_t>& steps, Matrix& out);

}  // namespace mblas
