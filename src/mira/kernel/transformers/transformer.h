#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mira/kernel/operator.h"
#include "mira/kernel/transformers/attention_option.h"
#include "mira/kernel/transformers/gptj_option.h"
#include "mira/session.h"

namespace mira {

// Aliasing: attention reads q, k, v and the mask across rows, so no output may share a byte with
// them; the backward pass and the GPT-J and paged forms refuse any output over any input. An
// output sharing some bytes with any input is refused.

// The encoded weights of one GPT-J block: each group's encoded units one after another, the
// tables that give each device work-group the byte offsets of its units, and each group's largest
// encoded unit (q, k, v, fc3, fc4, fc5).
struct GPTJ6Coefs {
  std::vector<char> coef_q_;
  std::vector<char> coef_k_;
  std::vector<char> coef_v_;
  std::vector<char> coef_fc3_;
  std::vector<char> coef_fc4_;
  std::vector<char> coef_fc5_;
  // nb128 records (q tile 2r, q tile 2r + 1, v tile r, 0), the k tiles from record nb256 on.
  std::vector<int32_t> block_qkv_offsets_;
  std::vector<int32_t> block_fc3_offsets_;
  // Entry 16 m + k: block (m, k) of 128 rows by n_inner / 16 columns.
  std::vector<int32_t> fc4_offsets_;
  std::vector<int32_t> fc5_offsets_;
  // Records (q tile r, k tile r, v tile r, fc3 tile r); fc3 tiles from nb128 on go to
  // decode_fc3_offsets_, six to a record of eight.
  std::vector<int32_t> decode_qkv_offsets_;
  std::vector<int32_t> decode_fc3_offsets_;
  int32_t compressed_size_q_ = 0;
  int32_t compressed_size_k_ = 0;
  int32_t compressed_size_v_ = 0;
  int32_t compressed_size_fc3_ = 0;
  int32_t compressed_size_fc4_ = 0;
  int32_t compressed_size_fc5_ = 0;
};

// No backend has kernels for "GPTJBlock", "GPTJDecode" and "PagedAttentionV2" yet; their operand
// roles are the future kernels' to fix.
struct GPTJ {
  // Encodes one weight unit through the session's coefficient encoder "EncodeGPTJCoef".
  static std::shared_ptr<EncodedCoef> EncodeCoefficient(
      const Session& session, EncodeCoefMode mode, int encode_arg, const TensorOption& in_option,
      const TensorOption& weight_option, const TensorOption& bias_option,
      const TensorOption& out_option, const void* weight_data, const void* bias_data);
  // Encodes the six weight groups of a block (row-major, one row per output channel; 2-byte
  // elements). Every call refills one record shared by all callers and returns it.
  static std::shared_ptr<GPTJ6Coefs> Encode6Coef(const Session& session, int token, int n_embed,
                                                 int n_inner, EncodeCoefMode mode, int encode_arg,
                                                 DataType dtype, const void* w_q, const void* w_k,
                                                 const void* w_v, const void* w_fc3,
                                                 const void* b_fc3, const void* w_fc4,
                                                 const void* b_fc4, const void* w_fc5);

  static Kernel Create(
      std::shared_ptr<IQueueImpl> queue, const GPTJBlockOption& option,
      const TensorOption& in0_option, const Buffer& in0, const TensorOption& in1_option,
      const Buffer& in1, const TensorOption& in2_option, const Buffer& in2,
      const TensorOption& in3_option, const Buffer& in3, const TensorOption& in4_option,
      const Buffer& in4, const TensorOption& in5_option, const Buffer& in5,
      const TensorOption& in6_option, const Buffer& in6, const TensorOption& in7_option,
      const Buffer& in7, const TensorOption& in8_option, const Buffer& in8,
      const TensorOption& in9_option, const Buffer& in9, const TensorOption& in10_option,
      const Buffer& in10, const TensorOption& in11_option, const Buffer& in11,
      const TensorOption& in12_option, const Buffer& in12, const TensorOption& in13_option,
      const Buffer& in13, const TensorOption& in14_option, const Buffer& in14,
      const TensorOption& in15_option, const Buffer& in15, const TensorOption& in16_option,
      const Buffer& in16, const TensorOption& out0_option, Buffer& out0,
      const TensorOption& out1_option, Buffer& out1, const TensorOption& out2_option, Buffer& out2,
      const TensorOption& out3_option, Buffer& out3, const TensorOption& out4_option, Buffer& out4,
      const TensorOption& out5_option, Buffer& out5, const TensorOption& out6_option, Buffer& out6,
      const TensorOption& out7_option, Buffer& out7, const TensorOption& out8_option, Buffer& out8,
      const TensorOption& out9_option, Buffer& out9, const TensorOption& out10_option,
      Buffer& out10);
  static Kernel Create(
      std::shared_ptr<IQueueImpl> queue, const GPTJDecodeOption& option,
      const TensorOption& in0_option, const Buffer& in0, const TensorOption& in1_option,
      const Buffer& in1, const TensorOption& in2_option, const Buffer& in2,
      const TensorOption& in3_option, const Buffer& in3, const TensorOption& in4_option,
      const Buffer& in4, const TensorOption& in5_option, const Buffer& in5,
      const TensorOption& in6_option, const Buffer& in6, const TensorOption& in7_option,
      const Buffer& in7, const TensorOption& in8_option, const Buffer& in8,
      const TensorOption& in9_option, const Buffer& in9, const TensorOption& in10_option,
      const Buffer& in10, const TensorOption& in11_option, const Buffer& in11,
      const TensorOption& in12_option, const Buffer& in12, const TensorOption& in13_option,
      const Buffer& in13, const TensorOption& in14_option, const Buffer& in14,
      const TensorOption& in15_option, const Buffer& in15, const TensorOption& in16_option,
      const Buffer& in16, const TensorOption& out0_option, Buffer& out0,
      const TensorOption& out1_option, Buffer& out1, const TensorOption& out2_option, Buffer& out2,
      const TensorOption& out3_option, Buffer& out3, const TensorOption& out4_option, Buffer& out4,
      const TensorOption& out5_option, Buffer& out5, const TensorOption& out6_option, Buffer& out6);
};

struct ScaledDotProductAttention {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue,
                       const ScaledDotProductAttentionOption& option, const TensorOption& q_option,
                       const Buffer& q, const TensorOption& k_option, const Buffer& k,
                       const TensorOption& v_option, const Buffer& v,
                       const TensorOption& mask_option, const Buffer& mask,
                       const TensorOption& trans_k_option, Buffer& trans_k,
                       const TensorOption& temp_out_option, Buffer& temp_out,
                       const TensorOption& output_option, Buffer& output);
};

struct ScaledDotProductAttentionBackward {
  static Kernel Create(
      std::shared_ptr<IQueueImpl> queue, const ScaledDotProductAttentionBackwardOption& option,
      const TensorOption& grad_out_option, const Buffer& grad_out, const TensorOption& q_option,
      const Buffer& q, const TensorOption& k_option, const Buffer& k, const TensorOption& v_option,
      const Buffer& v, const TensorOption& mask_option, const Buffer& mask,
      const TensorOption& trans_k_option, Buffer& trans_k, const TensorOption& trans_v_option,
      Buffer& trans_v, const TensorOption& temp_s_option, Buffer& temp_s,
      const TensorOption& temp_dp_option, Buffer& temp_dp, const TensorOption& grad_q_option,
      Buffer& grad_q, const TensorOption& grad_k_option, Buffer& grad_k,
      const TensorOption& grad_v_option, Buffer& grad_v);
};

struct PagedAttentionV1 {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const PagedAttentionV1Option& option,
                       const TensorOption& q_option, const Buffer& q,
                       const TensorOption& k_cache_option, const Buffer& k_cache,
                       const TensorOption& v_cache_option, const Buffer& v_cache,
                       const TensorOption& block_tables_option, const Buffer& block_tables,
                       const TensorOption& seq_lens_option, const Buffer& seq_lens,
                       const TensorOption& temp_out_option, Buffer& temp_out,
                       const TensorOption& output_option, Buffer& output);
};

struct PagedAttentionV2 {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const PagedAttentionV2Option& option,
                       const TensorOption& in0_option, const Buffer& in0,
                       const TensorOption& in1_option, const Buffer& in1,
                       const TensorOption& in2_option, const Buffer& in2,
                       const TensorOption& in3_option, const Buffer& in3,
                       const TensorOption& in4_option, const Buffer& in4,
                       const TensorOption& out0_option, Buffer& out0,
                       const TensorOption& out1_option, Buffer& out1,
                       const TensorOption& out2_option, Buffer& out2,
                       const TensorOption& out3_option, Buffer& out3);
};

}  // namespace mira
