/*
 * Ties the indexing operators to their kernel names and states, operand by operand, what the
 * output may be written over. An operand marked Apart must not share the output's bytes, while a
 * plain In or List operand may be those same bytes laid out alike. ScatterMean is spelled out by
 * hand because its kernel takes operands in another order than its callers give them. It records
 * the operands, requests the kernel and checks overlaps last.
 */
#include "mira/kernel/base/indexing.h"

#include "mira/kernel/define_create.h"

namespace mira {

// input is apart because its elements are read in index order. With input {10, 20, 30} and index
// {2, 0, 1}, writing 30 over input[0] would make the next element read 30 instead of 10. index may
// be the output, since its entry is read just for the element being written.
MIRA_DEFINE_CREATE(Gather, "Gather", Opt(GatherOption), InApart(input), In(index), Out(output))
MIRA_DEFINE_CREATE(GatherElement, "GatherElement", Opt(GatherElementOption), InApart(input),
                   In(index), Out(output))
MIRA_DEFINE_CREATE(Index, "Index", Opt(IndexOption), InApart(input), InApart(index),
                   Out(output))
MIRA_DEFINE_CREATE(Index, "IndexWithIndicesArray", InApart(input), List(index), Out(output))
MIRA_DEFINE_CREATE(IndexPut, "IndexPut", Opt(IndexPutOption), In(input), InApart(index),
                   InApart(values), Out(output))
MIRA_DEFINE_CREATE(IndexPut, "IndexPutWithIndicesArray", Opt(IndexPutOption), In(input),
                   ListApart(index), InApart(values), Out(output))
MIRA_DEFINE_CREATE(IndexReduce, "IndexReduce", Opt(IndexReduceOption), In(input), InApart(index),
                   InApart(source), Out(output))
MIRA_DEFINE_CREATE(Scatter, "Scatter", Opt(ScatterOption), In(input), InApart(index), InApart(src),
                   Out(output))
MIRA_DEFINE_CREATE(ScatterND, "ScatterND", Opt(ScatterNDOption), In(input), InApart(indices),
                   InApart(updates), Out(output))
MIRA_DEFINE_CREATE(EmbeddingBag, "EmbeddingBag", Opt(EmbeddingBagOption), InApart(input),
                   InApart(offsets), InApart(per_sample_weights), InApart(weight), Out(output))
MIRA_DEFINE_CREATE(EmbeddingBagBackward, "EmbeddingBagBackward", Opt(EmbeddingBagBackwardOption),
                   InApart(input), InApart(max_indices), InApart(offset2bag), InApart(bag_size),
                   InApart(per_sample_weights), InApart(grad), Out(output))

// Callers give src before count; the kernel takes count third and src fourth.
Kernel ScatterMean::Create(std::shared_ptr<IQueueImpl> queue, const ScatterMeanOption& option,
                           const TensorOption& input_option, const Buffer& input,
                           const TensorOption& index_option, const Buffer& index,
                           const TensorOption& src_option, const Buffer& src,
                           const TensorOption& count_option, const Buffer& count,
                           const TensorOption& output_option, Buffer& output) {
  detail::RequestOperands operands(detail::CheckedQueue(queue, "ScatterMean"), "ScatterMean");
  // Copied into the output before count is filled: only the output may be written over self.
  operands.InFor("input", "output", input_option, input);
  // index and src are still being read while results gather in the output, so writing over them
  // would change entries not yet used.
  operands.In("index", index_option, index, /*apart=*/true);
  operands.In("src", src_option, src, /*apart=*/true);
  // Scratch that the kernel writes, passed as a const handle.
  operands.Out("count", count_option, count);
  // InFor above refers to this operand by the name "output", so the two strings have to stay
  // alike.
  operands.Out("output", output_option, output);
  // count and src have the same argument types, so putting them back in signature order would
  // still compile but hand each to the other's place in the kernel.
  Kernel kernel =
      detail::RequestKernel(queue, "ScatterMean", option, input_option, input, index_option, index,
                            count_option, count, src_option, src, output_option, output);
  // Has to follow the last Out, since an operand recorded later would escape the comparison, and
  // to precede the return, so that a refused overlap gives the caller no kernel.
  operands.CheckOverlaps();
  return kernel;
}

}  // namespace mira
