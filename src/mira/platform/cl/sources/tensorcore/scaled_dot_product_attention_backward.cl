// Gradients of attention for one head of one problem per work group, every L x S matrix kept in
// local memory: P = softmax(Q.K^T + mask), dV = P^T.dO, dP = dO.V^T, dS = P * (dP - rowsum(P *
// dP)), dQ = dS.K, dK = dS^T.Q. Layouts: q, grad_q [B, L, H, E]; k, grad_k [B, S, H, E]; v,
// grad_v [B, S, H, Ev]; grad_out [B, L, H, Ev]; trans_k [B, H.E, S]; mask [L, S] for all.
// input_trans_v, temp_s and temp_dP are bound but unused.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

#define SCALE_QK 1.0f

#define T_SIZE SDPA_DTYPE_SIZE
#define ROW_BYTES_QK (EMBEDDING_LEN * T_SIZE)
#define ROW_BYTES_V (EMBEDDING_V_LEN * T_SIZE)

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE)
    __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
    void sdpa_backward_whole(SDPA_BACKWARD_PARAMS) {
  SDPA_BACKWARD_LOCALS(TARGET_LENGTH);

  const int g = get_group_id(0);
  const int h = g % HEAD_NUM;
  const int b = g / HEAD_NUM;
  const int q_at = (b * TARGET_LENGTH * EMBEDDING_LEN + h * HEAD_SIZE) * T_SIZE;
  const int k_at = (b * SOURCE_LENGTH * EMBEDDING_LEN + h * HEAD_SIZE) * T_SIZE;
  const int v_at = (b * SOURCE_LENGTH * EMBEDDING_V_LEN + h * HEAD_SIZE_V) * T_SIZE;
  const int do_at = (b * TARGET_LENGTH * EMBEDDING_V_LEN + h * HEAD_SIZE_V) * T_SIZE;
  const int kt_at = (b * SOURCE_LENGTH * EMBEDDING_LEN + h * SOURCE_LENGTH * HEAD_SIZE) * T_SIZE;

  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  TC_FUSION_RESCALE(fusion, 1.0f, 0);

  TC_WRAP_FRAGMENT_2D_STRIDE(q_frag, TARGET_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, input_q, q_at);
  TC_WRAP_FRAGMENT_2D(kt_frag, HEAD_SIZE, SOURCE_LENGTH, TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE,
                      T_SIZE, input_trans_k, kt_at);
  TC_WRAP_FRAGMENT_2D(s_frag, TARGET_LENGTH, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, SDPA_TC_DTYPE,
                      T_SIZE, lcl_A_mul_B, 0);
  tc_event_t scores = tc_matmul(q_frag, kt_frag, false, false, 0, 0, fusion, s_frag, 1);
  sdpa_transpose_v((__global const SDPA_DTYPE *)(input_v + v_at),
                   (__local SDPA_DTYPE *)lcl_trans_v);
  tc_wait_event(scores);

  TC_WRAP_FRAGMENT_2D_STRIDE(do_frag, TARGET_LENGTH, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, grad_out, do_at);
  TC_WRAP_FRAGMENT_2D(vt_frag, HEAD_SIZE_V, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, SDPA_TC_DTYPE,
                      T_SIZE, lcl_trans_v, 0);
  TC_WRAP_FRAGMENT_2D(dp_frag, TARGET_LENGTH, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, SDPA_TC_DTYPE,
                      T_SIZE, lcl_dS, 0);
  tc_event_t dp = tc_matmul(do_frag, vt_frag, false, false, 0, 0, fusion, dp_frag, 2);

  softmax_axis0((__local SDPA_DTYPE *)lcl_A_mul_B, (__global const SDPA_DTYPE *)input_mask,
                SOURCE_LENGTH, TARGET_LENGTH, SCALE_QK, 1.0f, 0.0f, lcl_max);

  TC_WRAP_FRAGMENT_2D_STRIDE(dv_frag, SOURCE_LENGTH, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, output_v, v_at);
  tc_matmul(s_frag, do_frag, true, false, 0, 0, fusion, dv_frag, 3);
  tc_wait_event(dp);

  sdpa_grad_scores((__local const SDPA_DTYPE *)lcl_A_mul_B, (__local SDPA_DTYPE *)lcl_dS,
                   lcl_reduce_sum, TARGET_LENGTH, (__global SDPA_DTYPE *)0);

  TC_WRAP_FRAGMENT_2D_STRIDE(k_frag, SOURCE_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, input_k, k_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(dq_frag, TARGET_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, output_q, q_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(dk_frag, SOURCE_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, output_k, k_at);
  tc_matmul(dp_frag, k_frag, false, false, 0, 0, fusion, dq_frag, 4);
  tc_event_t dk = tc_matmul(dp_frag, q_frag, true, false, 0, 0, fusion, dk_frag, 5);
  tc_wait_event(dk);
}
