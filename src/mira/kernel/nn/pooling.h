/*
 * Declares the pooling, image/column and resize operators as structs without data, whose static
 * Create returns a kernel for the given queue. Each operand is a TensorOption giving its layout
 * followed by the Buffer holding its bytes, inputs before outputs. Operators with settings take an
 * option record ahead of the operands.
 */
#pragma once

#include <memory>

#include "mira/kernel/nn/pooling_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: every operator here reads windows or cells of its input across elements, so no
// output may share a byte with it.

// The adaptive poolings take their window grid from the output's shape.
struct AdaptiveAvgPool2D {
  // With no option record, the output's shape is the only source of the window sizes, so
  // output_option must carry the wanted extents before the call.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output);
};

struct AdaptiveAvgPool3D {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output);
};

// With an indices output the max poolings ask for the name ending in "WithIndices".
struct AdaptiveMaxPool2D {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output);
  // The indices are an output too, so they fall under the same ban on sharing bytes with the
  // input.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& output_option, Buffer& output,
                       const TensorOption& indices_option, Buffer& indices);
};

struct AvgPool2D {
  // A default option has ksize_ and stride_ at zero, so the caller has to fill in both.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const AvgPool2DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct AvgPool3D {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const AvgPool3DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

struct MaxPool2D {
  // Kernel size, stride and dilation are unsigned here but signed in MaxPool3DOption; mixing them
  // with the signed padding in arithmetic needs a cast.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MaxPool2DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MaxPool2DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& indices_option, Buffer& indices);
};

struct MaxPool3D {
  // dilation_ starts at 0 rather than 1 in a default option, so it has to be set even for
  // undilated windows.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MaxPool3DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MaxPool3DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& indices_option, Buffer& indices);
};

// Reuses max pooling's window fields; none of them holds the image size, which comes from
// image_option.
struct Col2im {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const Col2imOption& option,
                       const TensorOption& columns_option, const Buffer& columns,
                       const TensorOption& image_option, Buffer& image);
};

// Has a record of its own because it also carries the padding fill value.
struct Im2col {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const Im2colOption& option,
                       const TensorOption& image_option, const Buffer& image,
                       const TensorOption& columns_option, Buffer& columns);
};

// Resizing a 2 by 4 image to 4 by 4 corresponds to scales_ of {2, 1}.
struct Resize {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const ResizeOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
