// Gradients of attention for heads whose L x S matrices do not fit local memory: one work group
// per problem, head and slice of target rows forms its rows of dQ and writes its rows of P and dS
// to temp_s and temp_dP ([B, H, L, S]), from which sdpa_backward_kv forms dK and dV.
//
// Group g works on slice g & MOD_SPLIT of head (g % VOL_SIZE) >> SHIFT of problem g / VOL_SIZE:
// ROW_NUM rows from slice * ROW_NUM, the last slice ROW_RES rows. Layouts as in
// scaled_dot_product_attention_backward.cl.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

#define VOL_SIZE (HEAD_NUM * SPLIT_NUM)
#define T_SIZE SDPA_DTYPE_SIZE
#define ROW_BYTES_QK (EMBEDDING_LEN * T_SIZE)
#define ROW_BYTES_V (EMBEDDING_V_LEN * T_SIZE)

// The group's slice, head and problem, the byte offsets of its blocks (slice rows of q, dO,
// temp_s and temp_dP; the head's K, V and K^T), the fusion record, and the fragments of its Q
// rows and of K^T.
#define SDPA_SPLIT_SLICE                                                                        \
  const int g = get_group_id(0);                                                                \
  const int slice = g & MOD_SPLIT;                                                              \
  const int h = (g % VOL_SIZE) >> SHIFT;                                                        \
  const int b = g / VOL_SIZE;                                                                   \
  const int rows = slice == MOD_SPLIT ? ROW_RES : ROW_NUM;                                      \
  const int first = slice * ROW_NUM;                                                            \
  const int q_at =                                                                              \
      (b * TARGET_LENGTH * EMBEDDING_LEN + first * EMBEDDING_LEN + h * HEAD_SIZE) * T_SIZE;     \
  const int k_at = (b * SOURCE_LENGTH * EMBEDDING_LEN + h * HEAD_SIZE) * T_SIZE;                \
  const int v_at = (b * SOURCE_LENGTH * EMBEDDING_V_LEN + h * HEAD_SIZE_V) * T_SIZE;            \
  const int do_at =                                                                             \
      (b * TARGET_LENGTH * EMBEDDING_V_LEN + first * EMBEDDING_V_LEN + h * HEAD_SIZE_V) *       \
      T_SIZE;                                                                                   \
  const int kt_at =                                                                             \
      (b * SOURCE_LENGTH * EMBEDDING_LEN + h * SOURCE_LENGTH * HEAD_SIZE) * T_SIZE;             \
  const int temp_at = ((b * HEAD_NUM + h) * TARGET_LENGTH + first) * SOURCE_LENGTH * T_SIZE;    \
  tc_fusion_data_t fusion = {0};                                                                \
  fusion.version = TC_FUSION_VERSION;                                                           \
  TC_FUSION_RESCALE(fusion, 1.0f, 0);                                                           \
  TC_WRAP_FRAGMENT_2D_STRIDE(q_frag, rows, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,                     \
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, input_q, q_at);               \
  TC_WRAP_FRAGMENT_2D(kt_frag, HEAD_SIZE, SOURCE_LENGTH, TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE,   \
                      T_SIZE, input_trans_k, kt_at)

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE)
    __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
    void sdpa_backward_split(SDPA_BACKWARD_PARAMS) {
  SDPA_BACKWARD_LOCALS(ROW_RES);

  SDPA_SPLIT_SLICE;
  TC_WRAP_FRAGMENT_2D(s_frag, rows, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, SDPA_TC_DTYPE, T_SIZE,
                      lcl_A_mul_B, 0);
  tc_event_t scores = tc_matmul(q_frag, kt_frag, false, false, 0, 0, fusion, s_frag, 1);
  sdpa_transpose_v((__global const SDPA_DTYPE *)(input_v + v_at),
                   (__local SDPA_DTYPE *)lcl_trans_v);
  tc_wait_event(scores);

  TC_WRAP_FRAGMENT_2D_STRIDE(do_frag, rows, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, grad_out, do_at);
  TC_WRAP_FRAGMENT_2D(vt_frag, HEAD_SIZE_V, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, SDPA_TC_DTYPE,
                      T_SIZE, lcl_trans_v, 0);
  TC_WRAP_FRAGMENT_2D(dp_frag, rows, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, SDPA_TC_DTYPE, T_SIZE,
                      lcl_dS, 0);
  tc_event_t dp = tc_matmul(do_frag, vt_frag, false, false, 0, 0, fusion, dp_frag, 2);

  softmax_axis0_write_out(
      (__local SDPA_DTYPE *)lcl_A_mul_B,
      (__global const SDPA_DTYPE *)(input_mask + first * SOURCE_LENGTH * T_SIZE), SOURCE_LENGTH,
      rows, 1.0f, 1.0f, 0.0f, lcl_max, (__global SDPA_DTYPE *)(temp_s + temp_at));
  tc_wait_event(dp);

  sdpa_grad_scores((__local const SDPA_DTYPE *)lcl_A_mul_B, (__local SDPA_DTYPE *)lcl_dS,
                   lcl_reduce_sum, rows, (__global SDPA_DTYPE *)(temp_dP + temp_at));

  TC_WRAP_FRAGMENT_2D_STRIDE(k_frag, SOURCE_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, input_k, k_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(dq_frag, rows, HEAD_SIZE, ROW_BYTES_QK, T_SIZE, TC_SPACE_SPEC_GLOBAL,
                             SDPA_TC_DTYPE, output_q, q_at);
  tc_event_t dq = tc_matmul(dp_frag, k_frag, false, false, 0, 0, fusion, dq_frag, 4);
  tc_wait_event(dq);
}

// The split kernel with the scores and dP kept in temp_s and temp_dP instead of local memory (not
// used by the host): local memory holds only the slice's P. Each slice forms its rows of dQ and
// its own share of dK = dS^T.Q and dV = P^T.dO, written to output_k and output_v, which hold
// SPLIT_NUM x SOURCE_LENGTH rows per problem ([B, SPLIT_NUM, S, H, E] and [B, SPLIT_NUM, S, H,
// Ev]); the caller adds the SPLIT_NUM shares. temp_s keeps Q.K^T of the slice, temp_dP its dS.
__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE)
    __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
    void sdpa_backward_split_v2(SDPA_BACKWARD_PARAMS) {
  __local uchar lcl_p[ROW_RES * SOURCE_LENGTH * SDPA_DTYPE_SIZE]
      __attribute__((aligned(LS_ALIGN_SIZE)));
  __local float4 lcl_max[WORKGROUP_SIZE];
  __local float lcl_reduce_sum[ROW_RES];

  SDPA_SPLIT_SLICE;
  const int share_row = (b * SPLIT_NUM + slice) * SOURCE_LENGTH;
  const int dk_at = (share_row * EMBEDDING_LEN + h * HEAD_SIZE) * T_SIZE;
  const int dv_at = (share_row * EMBEDDING_V_LEN + h * HEAD_SIZE_V) * T_SIZE;
  TC_WRAP_FRAGMENT_2D(s_frag, rows, SOURCE_LENGTH, TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, T_SIZE,
                      temp_s, temp_at);
  tc_event_t scores = tc_matmul(q_frag, kt_frag, false, false, 0, 0, fusion, s_frag, 1);
  tc_wait_event(scores);

  TC_WRAP_FRAGMENT_2D_STRIDE(do_frag, rows, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, grad_out, do_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(v_frag, SOURCE_LENGTH, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, input_v, v_at);
  TC_WRAP_FRAGMENT_2D(dp_frag, rows, SOURCE_LENGTH, TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, T_SIZE,
                      temp_dP, temp_at);
  tc_event_t dp = tc_matmul(do_frag, v_frag, false, true, 0, 0, fusion, dp_frag, 2);

  softmax_axis0_global_in(
      (__global const SDPA_DTYPE *)(temp_s + temp_at), (__local SDPA_DTYPE *)lcl_p,
      (__global const SDPA_DTYPE *)(input_mask + first * SOURCE_LENGTH * T_SIZE), SOURCE_LENGTH,
      rows, 1.0f, 1.0f, 0.0f, lcl_max);
  tc_wait_event(dp);

  sdpa_grad_scores_global((__local const SDPA_DTYPE *)lcl_p,
                          (__global SDPA_DTYPE *)(temp_dP + temp_at), lcl_reduce_sum, rows,
                          (__global SDPA_DTYPE *)0);

  TC_WRAP_FRAGMENT_2D(p_frag, rows, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, SDPA_TC_DTYPE, T_SIZE,
                      lcl_p, 0);
  TC_WRAP_FRAGMENT_2D_STRIDE(dv_frag, SOURCE_LENGTH, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, output_v, dv_at);
  tc_event_t dv = tc_matmul(p_frag, do_frag, true, false, 0, 0, fusion, dv_frag, 3);
  tc_wait_event(dv);

  TC_WRAP_FRAGMENT_2D_STRIDE(k_frag, SOURCE_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, input_k, k_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(dq_frag, rows, HEAD_SIZE, ROW_BYTES_QK, T_SIZE, TC_SPACE_SPEC_GLOBAL,
                             SDPA_TC_DTYPE, output_q, q_at);
  tc_event_t dq = tc_matmul(dp_frag, k_frag, false, false, 0, 0, fusion, dq_frag, 4);
  TC_WRAP_FRAGMENT_2D_STRIDE(dk_frag, SOURCE_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, output_k, dk_at);
  tc_event_t dk = tc_matmul(dp_frag, q_frag, true, false, 0, 0, fusion, dk_frag, 5);
  tc_wait_event(dq);
  tc_wait_event(dk);
}
