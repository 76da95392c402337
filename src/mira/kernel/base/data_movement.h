#pragma once

#include <memory>
#include <vector>

#include "mira/kernel/base/data_movement_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: Permute, Flip, Roll, DepthToSpace and SpaceToDepth move elements to other places and
// refuse an output that is their input; so do Shuffle (its input and keys), the scatters' src
// (self is copied into the output first) and Repeat_Interleave's input (its slices land where
// later slices are still to be read), repeats and cumsum. The others may write over an input of
// the same bytes, laid out alike. An output sharing some bytes with an input is refused. Copy is
// judged by the views that CopyOption's strides and offsets describe, not by its operands' shapes.

struct BroadcastTo {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output);
};

// Element-type conversion; asks for "Copy".
struct Cast {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output);
};

// A strided copy described by the option; asks for "StridedCopy".
struct Copy {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const CopyOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct Concat {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ConcatOption& option,
                       const std::vector<TensorOption>& input_options,
                       const std::vector<Buffer>& inputs, const TensorOption& output_option,
                       Buffer& output);
};

// The outputs are written through the handles of the const list.
struct Split {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SplitOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const std::vector<TensorOption>& output_options,
                       const std::vector<Buffer>& outputs);
};

struct Permute {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const PermuteOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct Flip {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const FlipOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct Roll {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RollOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct Slice {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SliceOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct SliceScatter {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SliceOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& src_option, const Buffer& src,
                       const TensorOption& output_option, Buffer& output);
};

struct SelectScatter {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SelectScatterOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& src_option, const Buffer& src,
                       const TensorOption& output_option, Buffer& output);
};

// With repeats and cumsum (int32, either may be empty) it asks for "Repeat_Interleave".
struct Repeat {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RepeatOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RepeatOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& repeats_option, const Buffer& repeats,
                       const TensorOption& cumsum_option, const Buffer& cumsum,
                       const TensorOption& output_option, Buffer& output);
};

struct Tile {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output);
};

struct DepthToSpace {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const DepthToSpaceOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct SpaceToDepth {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SpaceToDepthOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

// A 1-D input; keys are the caller's random sort keys. temp_indices and temp hold the smallest
// power of two not below the input's size, and at least 2, elements.
struct Shuffle {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& keys_option, Buffer& keys,
                       const TensorOption& temp_indices_option, Buffer& temp_indices,
                       const TensorOption& temp_option, Buffer& temp,
                       const TensorOption& indices_option, Buffer& indices,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
