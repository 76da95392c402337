#pragma once

// Layout shared by the scatter kernels: the index walked as a 3-D grid (two innermost
// dimensions, the rest folded), and the device tables that turn a grid position into source and
// output byte offsets.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class SessionImpl;

// Refuses operands that the programs could not address safely: ranks that differ, an output
// unlike self, an index larger than the source, or larger than the output off the axis, an axis
// out of range, and buffers smaller than their tensors.
void CheckScatterOperands(const std::string& kernel, int32_t axis, const TensorOption& self,
                          const Buffer& self_buffer, const TensorOption& index,
                          const Buffer& index_buffer, const TensorOption& source,
                          const Buffer& source_buffer, const TensorOption& out,
                          const Buffer& out_buffer);

// The name of a ScatterOption::Reduction value in the programs' definitions ("NONE", "SUM",
// "PROD", "MAX", "MIN"); std::invalid_argument for any other value.
std::string ScatterOpCode(int32_t reduction);

class ScatterLayout {
 public:
  ScatterLayout(int32_t axis, const TensorOption& index, const TensorOption& source,
                const TensorOption& out);

  bool Empty() const { return x_ * y_ * z_ == 0; }
  // The axis counted from the innermost dimension.
  int axis() const { return axis_; }
  // The number of entries of each stride table (at least 3).
  int dims() const { return dims_; }
  int axis_size() const { return axis_size_; }
  int items() const { return static_cast<int>(x_); }

  // Device copies of the source strides, output strides and fold sizes, in that order.
  std::vector<Buffer> MakeTables(const std::shared_ptr<SessionImpl>& session) const;
  ClTensor IndexView(const Buffer& index) const;
  void SetGlobal(KernelUnit& unit) const;

 private:
  DataType index_type_;
  int axis_;
  int dims_;
  int axis_size_;
  int64_t x_, y_, z_;
  std::vector<uint32_t> src_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<uint32_t> fold_shapes_;
};

}  // namespace cl
}  // namespace mira
