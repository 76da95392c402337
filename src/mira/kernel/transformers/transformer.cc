/*
 * Supplies the bodies of the Create functions declared in transformer.h, one macro use per
 * overload, and ties each to its kernel name string. A use gives the operator struct, the name,
 * the option type and then the operands in the order of the declaration, inputs before outputs. An
 * operand added, dropped or moved here has to change in the header too, because a member
 * function's definition must match a declared signature.
 */
#include "mira/kernel/transformers/transformer.h"

#include "mira/kernel/define_create.h"

namespace mira {

// GPTJ has two Create overloads. Both take 17 inputs, but this one has 11 outputs and the decode
// form 7; their option structs hold the same fields yet are distinct types.
MIRA_DEFINE_CREATE(GPTJ, "GPTJBlock", Opt(GPTJBlockOption), InApart(in0), InApart(in1),
                   InApart(in2), InApart(in3), InApart(in4), InApart(in5), InApart(in6),
                   InApart(in7), InApart(in8), InApart(in9), InApart(in10), InApart(in11),
                   InApart(in12), InApart(in13), InApart(in14), InApart(in15), InApart(in16),
                   Out(out0), Out(out1), Out(out2), Out(out3), Out(out4), Out(out5), Out(out6),
                   Out(out7), Out(out8), Out(out9), Out(out10))
MIRA_DEFINE_CREATE(GPTJ, "GPTJDecode", Opt(GPTJDecodeOption), InApart(in0), InApart(in1),
                   InApart(in2), InApart(in3), InApart(in4), InApart(in5), InApart(in6),
                   InApart(in7), InApart(in8), InApart(in9), InApart(in10), InApart(in11),
                   InApart(in12), InApart(in13), InApart(in14), InApart(in15), InApart(in16),
                   Out(out0), Out(out1), Out(out2), Out(out3), Out(out4), Out(out5), Out(out6))
MIRA_DEFINE_CREATE(ScaledDotProductAttention, "ScaledDotProductAttention",
                   Opt(ScaledDotProductAttentionOption), InApart(q), InApart(k), InApart(v),
                   InApart(mask), Out(trans_k), Out(temp_out), Out(output))
MIRA_DEFINE_CREATE(ScaledDotProductAttentionBackward, "ScaledDotProductAttentionBackward",
                   Opt(ScaledDotProductAttentionBackwardOption), InApart(grad_out), InApart(q),
                   InApart(k), InApart(v), InApart(mask), Out(trans_k), Out(trans_v), Out(temp_s),
                   Out(temp_dp), Out(grad_q), Out(grad_k), Out(grad_v))
MIRA_DEFINE_CREATE(PagedAttentionV1, "PagedAttentionV1", Opt(PagedAttentionV1Option), InApart(q),
                   InApart(k_cache), InApart(v_cache), InApart(block_tables), InApart(seq_lens),
                   Out(temp_out), Out(output))
MIRA_DEFINE_CREATE(PagedAttentionV2, "PagedAttentionV2", Opt(PagedAttentionV2Option), InApart(in0),
                   InApart(in1), InApart(in2), InApart(in3), InApart(in4), Out(out0), Out(out1),
                   Out(out2), Out(out3))

}  // namespace mira
