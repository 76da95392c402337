/*
 * Parameter records for the reductions, sorts, cumulative sum and TopK kernels. They only carry
 * values; limits that depend on a tensor's shape, such as that on k, are checked in the Create
 * functions that receive them.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct ReduceOption : KernelOption {
  enum Type : int32_t {
    kUnknown = -1,
    kMax = 0,
    kMin = 1,
    kSum = 2,
    kMean = 3,
    kVar = 4,
    kProd = 5,
    kAnd = 6,
    kOr = 7,
    kCount_nonzero = 8,
  };

  // `correction` is the variance's; it may be fractional.
  ReduceOption(Type type, const std::vector<int32_t>& axes, double correction)
      : type_(type), axes_(axes), correction_(correction) {}

  Type type_;
  std::vector<int32_t> axes_;
  double correction_;
};

// Takes a single dim_, unlike ReduceOption with its list of axes. Its Type shares the numbers of
// kMax and kMin with ReduceOption::Type but has none of the later ones.
struct ReduceWithIndicesOption : KernelOption {
  enum Type : int32_t {
    kUnknown = -1,
    kMax = 0,
    kMin = 1,
  };

  ReduceWithIndicesOption(Type type, int32_t dim) : type_(type), dim_(dim) {}

  Type type_;
  int32_t dim_;
};

// An untouched dim_ selects axis 0, and the scratch extents are checked along it as well.
struct ReduceWithIndicesMedianOption : KernelOption {
  int32_t dim_ = 0;
};

struct ArgMaxOption : KernelOption {
  explicit ArgMaxOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

struct ArgMinOption : KernelOption {
  explicit ArgMinOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

struct CumsumOption : KernelOption {
  explicit CumsumOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

struct LinalgVectorNormOption : KernelOption {
  float ord_ = 0.0f;
  std::vector<int32_t> axes_;
};

struct BitonicSortOption : KernelOption {
  BitonicSortOption(int32_t dim, bool descending) : dim_(dim), descending_(descending) {}

  int32_t dim_;
  bool descending_;
};

struct TopKOption : KernelOption {
  TopKOption(int32_t axis, uint64_t k, bool largest, bool sorted)
      : axis_(axis), k_(k), largest_(largest), sorted_(sorted) {}

  int32_t axis_;
  // Unsigned, so no negative k can be held; zero passes the check in CheckTopK.
  uint64_t k_;
  bool largest_;
  bool sorted_;
};

}  // namespace mira
