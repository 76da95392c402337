#pragma once

#include <vector>

#include "mblas/matrix.h"

namespace mblas {

// Gather by index matrices: entry k indexes dim k of in; missing or empty entries take it whole.
Matrix Index(const Matrix& in, const std::vector<Matrix>& indices);
Matrix& Index(const Matrix& in, Matrix& out, const std::vector<Matrix>& indices);
Shape InferIndexSize(const Matrix& in, const std::vector<Matrix>& indices);

}  // namespace mblas
