#include "mblas/function/index.h"

#include <stdexcept>

namespace mblas {

Matrix Index(const Matrix& in, const std::vector<Matrix>& indices) {
  throw std::logic_error("mblas::Index is not built yet");
}

Matrix& Index(const Matrix& in, Matrix& out, const std::vector<Matrix>& indices) {
  throw std::logic_error("mblas::Index is not built yet");
}

Shape InferIndexSize(const Matrix& in, const std::vector<Matrix>& indices) {
  throw std::logic_error("mblas::Index is not built yet");
}

}  // namespace mblas
