#include "mblas/function/helper.h"

#include <algorithm>

namespace mblas {
namespace detail {
namespace {

// True when x's storage can serve every read that broadcasting x to out makes.
bool CanServeBroadcast(const Matrix& x, const Matrix& out) {
  if (x.dtype() < 0 || x.dtype() >= kNumDataTypes) return false;
  // A matrix without dims stands for its first element: one it holds, or the one at the caller's
  // memory that it views (such a view counts no bytes).
  if (x.ndim() == 0) {
    return x.nbytes() >= TypeTraitsHelper::GetSize(x.dtype()) ||
           (dynamic_cast<const StorageMap*>(x.storage().get()) != nullptr && x.data() != nullptr);
  }
  if (x.size() <= 0 || !x.HoldsElements()) return false;
  // Dims beyond out's rank could only be read at coordinate 0; only size-1 ones make sense.
  for (size_t i = 0; i + out.ndim() < x.ndim(); ++i) {
    if (x.shape().dims()[i] != 1) return false;
  }
  return true;
}

// x's stride along each out dim: its own where the extents agree, 0 where x is broadcast (or
// does not reach).
std::vector<int64_t> BroadcastStrides(const Matrix& x, const Matrix& out) {
  const size_t n = out.ndim();
  std::vector<int64_t> strides(n, 0);
  if (x.ndim() == 0) return strides;
  const std::vector<int64_t> own = x.shape().strides();
  const std::vector<int64_t>& xd = x.shape().dims();
  const std::vector<int64_t>& od = out.shape().dims();
  for (size_t i = 0; i < std::min(n, xd.size()); ++i) {
    const size_t xi = xd.size() - 1 - i;
    const size_t oi = n - 1 - i;
    if (xd[xi] == od[oi]) strides[oi] = own[xi];
  }
  return strides;
}

}  // namespace

DataType BroadcastConvertType(const Matrix& a, const Matrix& b, const Matrix& out) {
  if (a.dtype() == b.dtype() && b.dtype() == out.dtype()) return a.dtype();
  return TypePromote(a.dtype(), b.dtype());
}

BroadcastWalk MakeBroadcastWalk(const Matrix& a, const Matrix& b, const Matrix& out) {
  MBLAS_CHECK_OR_THROW(out.HoldsElements());
  MBLAS_CHECK_OR_THROW(CanServeBroadcast(a, out));
  MBLAS_CHECK_OR_THROW(CanServeBroadcast(b, out));
  const std::vector<int64_t> sa = BroadcastStrides(a, out);
  const std::vector<int64_t> sb = BroadcastStrides(b, out);
  const std::vector<int64_t>& od = out.shape().dims();
  // Merge dim d into the one after it where every operand steps through both as through one.
  BroadcastWalk walk;
  walk.dims.push_back(od[0]);
  walk.a_strides.push_back(sa[0]);
  walk.b_strides.push_back(sb[0]);
  for (size_t d = 1; d < od.size(); ++d) {
    const bool merge =
        walk.a_strides.back() == sa[d] * od[d] && walk.b_strides.back() == sb[d] * od[d];
    if (merge) {
      walk.dims.back() *= od[d];
      walk.a_strides.back() = sa[d];
      walk.b_strides.back() = sb[d];
    } else {
      walk.dims.push_back(od[d]);
      walk.a_strides.push_back(sa[d]);
      walk.b_strides.push_back(sb[d]);
    }
  }
  return walk;
}

Matrix AsType(const Matrix& x, DataType type) {
  if (x.dtype() == type) return x;
  if (x.ndim() > 0) return x.CastTo(type);
  const Matrix one(Shape({1}), x.dtype(), const_cast<void*>(x.data()));
  return one.CastTo(type);
}

void CheckNoZeroDivisor(const Matrix& divisor) {
  DispatchDataType(divisor.dtype(), [&](auto tag) {
    constexpr DataType E = decltype(tag)::value;
    if constexpr (!kIsFloating<E>) {
      const Underlying<E>* p = divisor.data<Underlying<E>>();
      // A matrix without dims stands for its first element.
      const int64_t n = divisor.ndim() == 0 ? 1 : divisor.size();
      for (int64_t i = 0; i < n; ++i) {
        if (p[i] == 0) throw std::invalid_argument("Integer division by zero");
      }
    }
  });
}

}  // namespace detail
}  // namespace mblas
