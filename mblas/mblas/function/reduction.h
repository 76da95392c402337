#pragma once

// Reductions over all elements (no axis) or along one axis, and the softmax built from them.
// A reduction along an axis works on runs: the elements whose coordinates differ only along the
// axis, visited in increasing coordinate; results lie in the row-major order of the other dims.

#include <cstdint>
#include <optional>

#include "mblas/matrix.h"

namespace mblas {

// The zero-filled result of a reduction: the axis kept with size 1 or removed (a matrix of one
// dim keeps it), or without an axis [1] (keepdim: as many dims of 1 as the input has).
Matrix CreateReductionMatrix(const Shape& shape, DataType dtype, std::optional<int> axis,
                             bool keepdim);
// A contiguous copy of in with the axis moved last.
Matrix TransposeReductionMatrix(const Matrix& in, int axis);

Matrix Sum(const Matrix& in, std::optional<int> axis, bool keepdim);
Matrix Max(const Matrix& in, std::optional<int> axis, bool keepdim);
// The maximum of each run of run_length elements; runs start run_stride elements apart.
template <DataType E>
void MaxImpl(const Matrix& in, int64_t run_length, int64_t run_stride, Matrix& out);
// Sum divided by the number of elements summed into each result.
Matrix Mean(const Matrix& in, std::optional<int> axis, bool keepdim);
// Population standard deviation (divided by the count, not the count minus one).
Matrix Std(const Matrix& in, std::optional<int> axis, bool keepdim);

void Softmax(const Matrix& in, int axis, Matrix& out);
// In in's type for floating-point inputs, else kFloat.
Matrix Softmax(const Matrix& in, int axis);

}  // namespace mblas
