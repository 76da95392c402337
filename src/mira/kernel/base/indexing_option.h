/*
 * Parameter records for the gather, index, scatter and embedding-bag kernels, each a KernelOption
 * that holds plain values and checks none of them. Records with a constructor must be given their
 * values up front, while the others start from the defaults written beside their fields.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct GatherOption : KernelOption {
  explicit GatherOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

struct GatherElementOption : KernelOption {
  explicit GatherElementOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

// Column j of the index table holds coordinates along input axis axes_[j].
struct IndexOption : KernelOption {
  std::vector<int32_t> axes_;
};

struct IndexPutOption : KernelOption {
  bool include_self_ = false;
};

struct IndexReduceOption : KernelOption {
  // Numbered apart from ScatterOption::Reduction: kMean takes 3 here, so kMax is 4 and kMin 5,
  // where ScatterOption has 3 and 4. Casting one enum to the other would turn this kMean into a
  // scatter kMax.
  enum Reduction : int32_t {
    kNone = 0,
    kSum = 1,
    kProd = 2,
    kMean = 3,
    kMax = 4,
    kMin = 5,
  };

  IndexReduceOption(int32_t axis, Reduction reduction, bool include_self, float alpha)
      : axis_(axis), reduction_(reduction), include_self_(include_self), alpha_(alpha) {}

  int32_t axis_;
  Reduction reduction_;
  bool include_self_;
  float alpha_;
};

struct ScatterOption : KernelOption {
  // Has no mean, which has its own record in ScatterMeanOption. ScatterNDOption stores these
  // numbers as a plain int32_t, so renumbering them changes its meaning too.
  enum Reduction : int32_t {
    kNone = 0,
    kSum = 1,
    kProd = 2,
    kMax = 3,
    kMin = 4,
  };

  ScatterOption(int32_t axis, Reduction reduction, bool include_self)
      : axis_(axis), reduction_(reduction), include_self_(include_self) {}

  int32_t axis_;
  Reduction reduction_;
  bool include_self_;
};

struct ScatterMeanOption : KernelOption {
  int32_t axis_ = 0;
  bool include_self_ = false;
};

// reduction_ takes the values of ScatterOption::Reduction.
struct ScatterNDOption : KernelOption {
  int32_t reduction_ = 0;
};

// mode_: 0 MEAN, 1 SUM, 2 MAX. padding_idx_ -1 means no padding row.
struct EmbeddingBagOption : KernelOption {
  int32_t mode_ = 0;
  bool last_offset_ = false;
  int32_t padding_idx_ = -1;
};

struct EmbeddingBagBackwardOption : KernelOption {
  int32_t mode_ = 0;
  int32_t padding_idx_ = -1;
  bool scale_grad_by_freq_ = false;
};

}  // namespace mira
