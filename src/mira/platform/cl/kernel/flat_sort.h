#pragma once

// The ascending bitonic argsort of one flat row of keys, shared by the kernels that reorder by
// caller-supplied keys (random permutation, shuffle).

#include <cstdint>
#include <memory>

#include "mira/buffer.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class KernelImpl;
class SessionImpl;

// One operand of the sort: its description and buffer.
struct FlatSortOperand {
  const TensorOption& option;
  const Buffer& buffer;
};

// The number of bitonic stages s for n keys: 2^(s + 1) is the smallest power of two not below
// n, and at least 2.
int BitonicStages(int64_t n);

// Appends to `kernel` the units that sort the n keys of `keys` ascending: `indices` receives
// their positions in sorted order and `dst` the sorted keys. Up to 2048 keys (when the device
// has the work-group and local memory) one work-group sorts them in local memory; above that
// one unit runs per pass over the scratch pair `temp_indices` and `temp`, which must hold
// 2^(s + 1) elements of the indices' and of `dst`'s element types. Padding positions (n and up)
// always sort last, whatever the keys (NaN included), so `indices` is a permutation of 0..n-1.
void AppendFlatArgsort(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                       int64_t n, const FlatSortOperand& keys,
                       const FlatSortOperand& temp_indices, const FlatSortOperand& indices,
                       const FlatSortOperand& temp, const FlatSortOperand& dst);

}  // namespace cl
}  // namespace mira
