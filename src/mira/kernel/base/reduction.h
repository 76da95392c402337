#pragma once

#include <memory>

#include "mira/kernel/base/reduction_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: an output may be the input only where it has the input's very bytes and layout
// (Cumsum, a reduction over an axis of one); the sorts, TopK and the median read it across the
// axis and refuse it by name. A reduced output over its input's first bytes shares some of them,
// and is refused: its results would overwrite elements still to be read.

struct Reduce {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ReduceOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct ReduceWithIndices {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ReduceWithIndicesOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& values_option, Buffer& values,
                       const TensorOption& indices_option, Buffer& indices);
};

// Scratch operands (temp, temp_indices) have, along the sorted axis, the smallest power of two
// not below the input's extent, and at least 2.
struct ReduceWithIndicesMedian {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue,
                       const ReduceWithIndicesMedianOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& temp_option, Buffer& temp,
                       const TensorOption& temp_indices_option, Buffer& temp_indices,
                       const TensorOption& values_option, Buffer& values,
                       const TensorOption& indices_option, Buffer& indices);
};

struct ArgMax {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ArgMaxOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& indices_option, Buffer& indices);
};

struct ArgMin {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ArgMinOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& indices_option, Buffer& indices);
};

struct Cumsum {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const CumsumOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct LinalgVectorNorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LinalgVectorNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

// Scratch sized as for ReduceWithIndicesMedian. With indices it asks for
// "BitonicSortWithIndices".
struct BitonicSort {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BitonicSortOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& temp_option, Buffer& temp,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BitonicSortOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& temp_option, Buffer& temp,
                       const TensorOption& temp_indices_option, Buffer& temp_indices,
                       const TensorOption& values_option, Buffer& values,
                       const TensorOption& indices_option, Buffer& indices);
};

struct TopK {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TopKOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& values_option, Buffer& values,
                       const TensorOption& indices_option, Buffer& indices);
};

}  // namespace mira
