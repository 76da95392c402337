// Any permutation, one output element per work item. The output index is split with the dense
// strides of the output (out_strides, outermost first); in_strides holds, per output dimension,
// the element stride of the input dimension it comes from. Definition: DTYPE.
// #include "common.h"

__kernel void permute_generic(__global const DTYPE* input, __global DTYPE* output,
                              __constant uint* in_strides, __constant uint* out_strides,
                              int perm_size, uint count) {
  const size_t index = get_global_id(0);
  if (index >= count) return;
  size_t rest = index;
  size_t input_index = 0;
  for (int i = 0; i < perm_size; ++i) {
    const size_t coord = rest / out_strides[i];
    input_index += coord * in_strides[i];
    rest -= coord * out_strides[i];
  }
  VSTORE_TYPED(DTYPE, 1)(VLOAD_TYPED(DTYPE, 1)(input_index, input), index, output);
}
