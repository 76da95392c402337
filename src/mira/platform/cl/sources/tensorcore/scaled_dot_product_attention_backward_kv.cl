// dV = P^T.dO and dK = dS^T.Q for one head of one problem per work group, from the P and dS that
// sdpa_backward_split left in temp_s and temp_dP ([B, H, L, S]).
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

#define T_SIZE SDPA_DTYPE_SIZE
#define ROW_BYTES_QK (EMBEDDING_LEN * T_SIZE)
#define ROW_BYTES_V (EMBEDDING_V_LEN * T_SIZE)

__kernel __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1))) void sdpa_backward_kv(
    __global uchar *grad_out, __global uchar *input_q, __global uchar *output_k,
    __global uchar *output_v, __global uchar *temp_s, __global uchar *temp_dP) {
  const int g = get_group_id(0);
  const int h = g % HEAD_NUM;
  const int b = g / HEAD_NUM;
  const int q_at = (b * TARGET_LENGTH * EMBEDDING_LEN + h * HEAD_SIZE) * T_SIZE;
  const int k_at = (b * SOURCE_LENGTH * EMBEDDING_LEN + h * HEAD_SIZE) * T_SIZE;
  const int v_at = (b * SOURCE_LENGTH * EMBEDDING_V_LEN + h * HEAD_SIZE_V) * T_SIZE;
  const int do_at = (b * TARGET_LENGTH * EMBEDDING_V_LEN + h * HEAD_SIZE_V) * T_SIZE;
  const int temp_at = (b * HEAD_NUM + h) * TARGET_LENGTH * SOURCE_LENGTH * T_SIZE;

  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  TC_FUSION_RESCALE(fusion, 1.0f, 0);

  TC_WRAP_FRAGMENT_2D(p_frag, TARGET_LENGTH, SOURCE_LENGTH, TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE,
                      T_SIZE, temp_s, temp_at);
  TC_WRAP_FRAGMENT_2D(ds_frag, TARGET_LENGTH, SOURCE_LENGTH, TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE,
                      T_SIZE, temp_dP, temp_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(do_frag, TARGET_LENGTH, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, grad_out, do_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(q_frag, TARGET_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, input_q, q_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(dv_frag, SOURCE_LENGTH, HEAD_SIZE_V, ROW_BYTES_V, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, output_v, v_at);
  TC_WRAP_FRAGMENT_2D_STRIDE(dk_frag, SOURCE_LENGTH, HEAD_SIZE, ROW_BYTES_QK, T_SIZE,
                             TC_SPACE_SPEC_GLOBAL, SDPA_TC_DTYPE, output_k, k_at);
  tc_matmul(p_frag, do_frag, true, false, 0, 0, fusion, dv_frag, 1);
  tc_event_t dk = tc_matmul(ds_frag, q_frag, true, false, 0, 0, fusion, dk_frag, 2);
  tc_wait_event(dk);
}
