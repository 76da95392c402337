#pragma once

#include <memory>
#include <vector>

#include "mira/kernel/base/indexing_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: Gather, GatherElement, Index and the embedding bags read the input where the index
// points and refuse an output that is their input; Index with one table also refuses its index,
// whose whole row of coordinates each element reads; the put, scatter and reduce forms may write
// over their self of the same bytes, laid out alike (index_put_, scatter_), whether through the
// same handle or another view of those bytes, but never over their index, src, values or
// source. An output sharing some bytes with an input is refused.

struct Gather {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const GatherOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& index_option, const Buffer& index,
                       const TensorOption& output_option, Buffer& output);
};

struct GatherElement {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const GatherElementOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& index_option, const Buffer& index,
                       const TensorOption& output_option, Buffer& output);
};

// With a list of index tensors (no option) it asks for "IndexWithIndicesArray".
struct Index {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const IndexOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& index_option, const Buffer& index,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const std::vector<TensorOption>& index_options,
                       const std::vector<Buffer>& indexs, const TensorOption& output_option,
                       Buffer& output);
};

// With a list of index tensors it asks for "IndexPutWithIndicesArray".
struct IndexPut {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const IndexPutOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& index_option, const Buffer& index,
                       const TensorOption& values_option, const Buffer& values,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const IndexPutOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const std::vector<TensorOption>& index_options,
                       const std::vector<Buffer>& indexs, const TensorOption& values_option,
                       const Buffer& values, const TensorOption& output_option, Buffer& output);
};

struct IndexReduce {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const IndexReduceOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& index_option, const Buffer& index,
                       const TensorOption& source_option, const Buffer& source,
                       const TensorOption& output_option, Buffer& output);
};

struct Scatter {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ScatterOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& index_option, const Buffer& index,
                       const TensorOption& src_option, const Buffer& src,
                       const TensorOption& output_option, Buffer& output);
};

// count is int32 scratch of the output's shape. The kernel receives count before src.
struct ScatterMean {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ScatterMeanOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& index_option, const Buffer& index,
                       const TensorOption& src_option, const Buffer& src,
                       const TensorOption& count_option, const Buffer& count,
                       const TensorOption& output_option, Buffer& output);
};

struct ScatterND {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ScatterNDOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& indices_option, const Buffer& indices,
                       const TensorOption& updates_option, const Buffer& updates,
                       const TensorOption& output_option, Buffer& output);
};

struct EmbeddingBag {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EmbeddingBagOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& offsets_option, const Buffer& offsets,
                       const TensorOption& per_sample_weights_option,
                       const Buffer& per_sample_weights, const TensorOption& weight_option,
                       const Buffer& weight, const TensorOption& output_option, Buffer& output);
};

struct EmbeddingBagBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EmbeddingBagBackwardOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& max_indices_option, const Buffer& max_indices,
                       const TensorOption& offset2bag_option, const Buffer& offset2bag,
                       const TensorOption& bag_size_option, const Buffer& bag_size,
                       const TensorOption& per_sample_weights_option,
                       const Buffer& per_sample_weights, const TensorOption& grad_option,
                       const Buffer& grad, const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
