#pragma once

#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// Output dim j is in's dim order[j]; negative axes count from the end.
Matrix Transpose(const Matrix& in, const std::vector<int>& order);
void Transpose(const Matrix& in, const std::vector<int>& order, Matrix& out);

template <DataType E>
void TransposeImpl(const Matrix& mat, const std::vector<int>& order, Matrix& out_mat);

}  // namespace mblas
