#pragma once

#include <memory>

#include "mira/kernel/base/creation_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: Bernoulli may write over its probabilities (the same bytes, laid out alike); an output
// sharing some bytes with them is refused. RandPerm's keys are read across elements: no output
// may be them. The others read no tensor.

struct ARange {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ARangeOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct Linspace {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LinspaceOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct Eye {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EyeOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct Rand {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RandOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct RandInt {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RandIntOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct RandN {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RandNOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct LogNormal {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LogNormalOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct Exponential {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ExponentialOption& option,
                       const TensorOption& output_option, Buffer& output);
};

struct Bernoulli {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BernoulliOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

// keys are the caller's random sort keys, one per output element. temp_indices and temp hold
// the smallest power of two not below the output's size, and at least 2, elements.
struct RandPerm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& keys_option,
                       Buffer& keys, const TensorOption& temp_indices_option, Buffer& temp_indices,
                       const TensorOption& temp_option, Buffer& temp,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
