#include "mira/platform/cl/kernel/pooling_layout.h"

#include <stdexcept>

#include "mira/util.h"

namespace mira {
namespace cl {

int64_t WindowPositions(int64_t extent, int64_t before, int64_t after, int64_t size,
                        int64_t dilation, int64_t stride) {
  const int64_t numerator = extent + before + after - ((size - 1) * dilation + 1);
  if (numerator < 0) return -1;
  return numerator / stride + 1;
}

void CheckPositive(const std::string& kernel, const std::string& what, int64_t value) {
  if (value < 1) {
    throw std::runtime_error(MakeMessage(kernel, " ", what, " must be at least 1, got ", value));
  }
}

void CheckNonNegative(const std::string& kernel, const std::string& what, int64_t value) {
  if (value < 0) {
    throw std::runtime_error(MakeMessage(kernel, " ", what, " must not be negative, got ", value));
  }
}

void CheckExtents(const std::string& label, const TensorOption& option,
                  const std::vector<long>& expected) {
  if (option.shape_.dims() != expected) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " has shape ", option.shape_.dims(),
                                         ", expected ", expected));
  }
}

void CheckMinRank(const std::string& label, const TensorOption& option, size_t rank) {
  if (option.shape_.ndim() < rank) {
    throw std::runtime_error(MakeMessage("Tensor ", label, " of shape ", option.shape_.dims(),
                                         " needs at least ", rank, " dimensions"));
  }
}

int64_t LeadingPlanes(const TensorOption& option, size_t spatial) {
  const std::vector<long>& dims = option.shape_.dims();
  int64_t planes = 1;
  for (size_t i = 0; i + spatial < dims.size(); ++i) planes *= dims[i];
  return planes;
}

void CheckSameType(const std::string& kernel, const TensorOption& a, const TensorOption& b) {
  if (a.data_type_ != b.data_type_) {
    throw std::runtime_error(MakeMessage(kernel, " operands must share one element type, got ",
                                         a.data_type_, " and ", b.data_type_));
  }
}

Shape FoldPlanes(const Shape& shape, size_t spatial) {
  const std::vector<long>& dims = shape.dims();
  std::vector<long> folded = {1};
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i + spatial < dims.size()) {
      folded[0] *= dims[i];
    } else {
      folded.push_back(dims[i]);
    }
  }
  return Shape(folded);
}

}  // namespace cl
}  // namespace mira
