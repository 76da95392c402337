#include "mblas/function/split.h"

#include "mblas/function/copy.h"

namespace mblas {
namespace {

struct SplitPlan {
  int d;
  int64_t dim;
  int64_t out_matrix_num;
};

SplitPlan PlanSplit(const Matrix& in, int axis, int64_t split_size) {
  const int d = GetRealAxis(axis, in.ndim());
  // The piece count divides by split_size and the pieces are cut along dim d.
  MBLAS_CHECK_OR_THROW(d >= 0 && static_cast<size_t>(d) < in.ndim());
  MBLAS_CHECK_OR_THROW(split_size > 0);
  const int64_t dim = in.shape().dims()[d];
  const int64_t out_matrix_num = (dim + split_size - 1) / split_size;
  MBLAS_CHECK(out_matrix_num > 0);
  return {d, dim, out_matrix_num};
}

}  // namespace

std::vector<Matrix> Split(const Matrix& in, int axis, int64_t split_size) {
  const auto [d, dim, out_matrix_num] = PlanSplit(in, axis, split_size);
  std::vector<Matrix> outs(out_matrix_num > 0 ? out_matrix_num : 0);
  for (int64_t k = 0; k < out_matrix_num; ++k) {
    std::vector<int64_t> dims = in.shape().dims();
    const int64_t rest = dim % split_size;
    dims[d] = (k == out_matrix_num - 1 && rest != 0) ? rest : split_size;
    outs[k] = Empty(Shape(dims), in.dtype());
  }
  Split(in, axis, split_size, outs);
  return outs;
}

void Split(const Matrix& in, int axis, int64_t split_size, std::vector<Matrix>& outs) {
  const auto [d, dim, out_matrix_num] = PlanSplit(in, axis, split_size);
  MBLAS_CHECK(out_matrix_num == static_cast<int64_t>(outs.size()));
  const size_t n = in.ndim();
  std::vector<int64_t> in_offsets(n, 0);
  const std::vector<int64_t> out_offsets(n, 0);
  for (Matrix o : outs) {
    // Each matrix takes the next slab of in, as long as its own extent along the axis.
    Copy(in, in_offsets, out_offsets, o.shape().dims(), o);
    if (o.ndim() == n) in_offsets[d] += o.shape().dims()[d];
  }
}

}  // namespace mblas
