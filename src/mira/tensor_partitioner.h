#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "mira/shape.h"

namespace mira {

// Walks an operand in slices of its trailing dimensions, one position of the leading
// dimensions at a time; broadcast leading dimensions have data stride 0.
class TensorPartitioner {
 public:
  TensorPartitioner(const Shape& shape, std::vector<long> strides);

  // Partitioner for operand shape x broadcast to y, walking dimensions start..end.
  static std::shared_ptr<TensorPartitioner> Make(const Shape& x, const Shape& y, int start,
                                                 int end);

  // Element offset and shape of the next slice of n trailing dimensions, or nothing when fewer
  // than n dimensions of data remain.
  std::optional<std::tuple<size_t, Shape>> Slice(size_t n);
  size_t GetRemainingDataDim() const;
  int64_t GetCurrentOffsetInElement() const;
  std::vector<long> GetStrides(size_t n) const;

 private:
  Shape walk_shape_;
  std::vector<long> data_strides_;
  std::vector<long> indices_;
};

}  // namespace mira
