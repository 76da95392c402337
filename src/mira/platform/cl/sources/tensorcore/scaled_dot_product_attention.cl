// output = softmax(Q.K^T.SCALE_DK + mask).V for one slice of target rows of one problem per work
// group; the slice's scores stay in local memory between the two tensor-core products.
//
// Group g works on slice chn = g & MOD_CHN of problem g >> SHIFT: ROW_NUM rows from chn * ROW_NUM,
// the last slice ROW_RES rows. K^T comes from the transposition kernel (input_trans_k, E x S per
// problem); the mask (L x S, the type of k) is shared by every problem. Offsets are 32-bit:
// the host keeps every operand below 2^31 bytes. temp_out is bound but unused.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

// Constants of the quantised form of the kernel: the identity here.
#define SCALE_Q 1.0f
#define SCALE_K 1.0f
#define SCALE_V 1.0f
#define SCALE_QK 1.0f
#define SCALE_SM_OUT 1.0f
#define SCALE_OUT 1.0f
#define ZERO_POINT_Q 0
#define ZERO_POINT_K 0
#define ZERO_POINT_V 0
#define ZERO_POINT_SM_OUT 0

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE)
    __attribute__((reqd_work_group_size(WORKGROUP_SIZE, 1, 1)))
    void scale_dp_attention(__global uchar *input_q, __global uchar *input_trans_k,
                            __global uchar *input_v, __global uchar *input_mask,
                            __global uchar *output, __global uchar *temp_out) {
  __local uchar lcl_A_mul_B[SOURCE_LENGTH * ROW_RES * INK_DTYPE_SIZE]
      __attribute__((aligned(LS_ALIGN_SIZE)));
  __local float4 lcl_max[WORKGROUP_SIZE];

  const int g = get_group_id(0);
  const int chn = g & MOD_CHN;
  const int b = g >> SHIFT;
  const bool last = chn == MOD_CHN;
  const int rows = last ? ROW_RES : ROW_NUM;
  __global uchar *temp = temp_out + b;  // Formed, never used.

  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  TC_FUSION_RESCALE(fusion, SCALE_Q * SCALE_K / SCALE_QK, 0);

  TC_WRAP_FRAGMENT_2D(q_frag, rows, EMBEDDING_LEN, TC_SPACE_SPEC_GLOBAL, INQ_DTYPE, INQ_DTYPE_SIZE,
                      input_q,
                      (b * EMBEDDING_LEN * TARGET_LENGTH + chn * EMBEDDING_LEN * ROW_NUM) *
                          INQ_DTYPE_SIZE);
  TC_WRAP_FRAGMENT_2D(k_frag, EMBEDDING_LEN, SOURCE_LENGTH, TC_SPACE_SPEC_GLOBAL, INK_DTYPE,
                      INK_DTYPE_SIZE, input_trans_k,
                      b * SOURCE_LENGTH * EMBEDDING_LEN * INK_DTYPE_SIZE);
  TC_WRAP_FRAGMENT_2D(s_frag, rows, SOURCE_LENGTH, TC_SPACE_SPEC_LOCAL, INK_DTYPE, INK_DTYPE_SIZE,
                      lcl_A_mul_B, 0);
  TC_WRAP_FRAGMENT_2D(v_frag, SOURCE_LENGTH, EMBEDDING_V_LEN, TC_SPACE_SPEC_GLOBAL, INV_DTYPE,
                      INV_DTYPE_SIZE, input_v,
                      b * SOURCE_LENGTH * EMBEDDING_V_LEN * INV_DTYPE_SIZE);
  TC_WRAP_FRAGMENT_2D(o_frag, rows, EMBEDDING_V_LEN, TC_SPACE_SPEC_GLOBAL, OUT_DTYPE,
                      OUT_DTYPE_SIZE, output,
                      (b * TARGET_LENGTH * EMBEDDING_V_LEN + chn * ROW_NUM * EMBEDDING_V_LEN) *
                          OUT_DTYPE_SIZE);

  tc_event_t scores = tc_matmul(q_frag, k_frag, false, false, ZERO_POINT_Q, ZERO_POINT_K, fusion,
                                s_frag, last ? 3 : 1);
  tc_wait_event(scores);

  softmax_axis0((__local DTYPE *)lcl_A_mul_B,
                (__global const DTYPE *)(input_mask +
                                         chn * ROW_NUM * SOURCE_LENGTH * INK_DTYPE_SIZE),
                SOURCE_LENGTH, rows, SCALE_DK * SCALE_QK, SCALE_SM_OUT, ZERO_POINT_SM_OUT,
                lcl_max);

  TC_FUSION_RESCALE(fusion, SCALE_SM_OUT * SCALE_V / SCALE_OUT, 0);
  tc_event_t out = tc_matmul(s_frag, v_frag, false, false, ZERO_POINT_SM_OUT, ZERO_POINT_V, fusion,
                             o_frag, last ? 4 : 2);
  tc_wait_event(out);
}
