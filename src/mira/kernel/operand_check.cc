#include "mira/kernel/operand_check.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "mira/buffer.h"
#include "mira/queue.h"
#include "mira/tensor.h"
#include "mira/tensor_option.h"
#include "mira/util.h"

namespace mira::detail {

IQueueImpl& CheckedQueue(const std::shared_ptr<IQueueImpl>& queue, const char* op) {
  if (queue == nullptr) {
    throw std::invalid_argument(std::string("Create kernel ") + op + " fail, queue is empty.");
  }
  return *queue;
}

void CheckOperand(const IQueueImpl& queue, const char* op, const char* operand,
                  const Buffer& buffer) {
  if (buffer.IsEmpty()) return;
  std::string why = queue.ExplainForeign(buffer);
  if (!why.empty()) {
    throw std::invalid_argument(MakeMessage(op, " fail, the ", operand, " buffer ", why));
  }
}

void CheckOperand(const IQueueImpl& queue, const char* op, const char* operand,
                  const Tensor& tensor) {
  if (tensor.impl() != nullptr) CheckOperand(queue, op, operand, tensor.storage());
}

void CheckOperands(const IQueueImpl& queue, const char* op, const char* operand,
                   const std::vector<Buffer>& buffers) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    CheckOperand(queue, op, (std::string(operand) + "[" + std::to_string(i) + "]").c_str(),
                 buffers[i]);
  }
}

int64_t SortScratchSize(int64_t n) {
  // Unsigned, so that the largest extents cannot overflow the doubling.
  uint64_t size = 2;
  while (size < static_cast<uint64_t>(std::max<int64_t>(n, 0))) size <<= 1;
  return static_cast<int64_t>(size);
}

void CheckSortScratch(const char* what, int64_t n, int64_t extent) {
  const int64_t required = SortScratchSize(n);
  if (extent != required) {
    throw std::runtime_error(MakeMessage(what, " should be ", required,
                                         " (the smallest power of two not below ", n,
                                         ", and at least 2), got ", extent));
  }
}

void CheckFlatSortScratch(const char* op, int64_t n, const TensorOption& temp_indices,
                          const TensorOption& temp) {
  CheckSortScratch((std::string(op) + " temp_indices tensor's size").c_str(), n,
                   temp_indices.size());
  CheckSortScratch((std::string(op) + " temp tensor's size").c_str(), n, temp.size());
}

int64_t ExtentAt(const TensorOption& option, int32_t axis) { return option.shape_[axis]; }

void CheckNumGroups(int32_t num_groups, const TensorOption& input) {
  // The channels are axis 1: a rank-1 input has none to group.
  if (input.shape_.ndim() < 2) throw std::runtime_error("dim is at least 2!");
  // The kernels divide by it.
  if (num_groups <= 0) {
    throw std::runtime_error(MakeMessage("num_groups must be positive, got ", num_groups));
  }
  if (ExtentAt(input, 1) % num_groups != 0) {
    throw std::runtime_error("num_channels must be divisible by num_groups!");
  }
}

void CheckSameListSizes(const char* op, std::initializer_list<size_t> sizes) {
  for (size_t size : sizes) {
    if (size != *sizes.begin()) {
      throw std::runtime_error(MakeMessage(op, " lists must have the same size!"));
    }
  }
}

}  // namespace mira::detail
