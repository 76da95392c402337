#pragma once

#include "mblas/matrix.h"

namespace mblas {

// Writes value (already in E's storage form) into every element of mat.
template <DataType E>
void Fill(Matrix& mat, Underlying<E> value);

}  // namespace mblas
