#include "mira/kernel/transformers/transformer.h"

#include "mira/kernel/define_create.h"

namespace mira {

MIRA_DEFINE_CREATE(GPTJ, "GPTJBlock", Opt(GPTJBlockOption), In(in0), In(in1), In(in2), In(in3),
                   In(in4), In(in5), In(in6), In(in7), In(in8), In(in9), In(in10), In(in11),
                   In(in12), In(in13), In(in14), In(in15), In(in16), Out(out0), Out(out1),
                   Out(out2), Out(out3), Out(out4), Out(out5), Out(out6), Out(out7), Out(out8),
                   Out(out9), Out(out10))
MIRA_DEFINE_CREATE(GPTJ, "GPTJDecode", Opt(GPTJDecodeOption), In(in0), In(in1), In(in2), In(in3),
                   In(in4), In(in5), In(in6), In(in7), In(in8), In(in9), In(in10), In(in11),
                   In(in12), In(in13), In(in14), In(in15), In(in16), Out(out0), Out(out1),
                   Out(out2), Out(out3), Out(out4), Out(out5), Out(out6))
MIRA_DEFINE_CREATE(ScaledDotProductAttention, "ScaledDotProductAttention",
                   Opt(ScaledDotProductAttentionOption), InApart(q), InApart(k), InApart(v),
                   In(mask), Out(trans_k), Out(temp_out), Out(output))
MIRA_DEFINE_CREATE(ScaledDotProductAttentionBackward, "ScaledDotProductAttentionBackward",
                   Opt(ScaledDotProductAttentionBackwardOption), In(grad_out), In(q), In(k), In(v),
                   In(mask), Out(trans_k), Out(trans_v), Out(temp_s), Out(temp_dp), Out(grad_q),
                   Out(grad_k), Out(grad_v))
MIRA_DEFINE_CREATE(PagedAttentionV1, "PagedAttentionV1", Opt(PagedAttentionV1Option), In(q),
                   In(k_cache), In(v_cache), In(block_tables), In(seq_lens), Out(temp_out),
                   Out(output))
MIRA_DEFINE_CREATE(PagedAttentionV2, "PagedAttentionV2", Opt(PagedAttentionV2Option), In(in0),
                   In(in1), In(in2), In(in3), In(in4), Out(out0), Out(out1), Out(out2), Out(out3))

}  // namespace mira
