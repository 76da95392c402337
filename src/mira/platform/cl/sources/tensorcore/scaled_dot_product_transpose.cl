// K^T for the attention kernel: matrix z of `input_k` (SOURCE_LENGTH x EMBEDDING_LEN elements of
// DTYPE) becomes matrix z of `input_trans_k` (EMBEDDING_LEN x SOURCE_LENGTH). With both extents
// multiples of 4 each work-item moves a 4 x 4 block, else one column. The host rounds dimension 0
// of the global size up to its local size: items past the extent do nothing.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

#define TRANS_T4 DECL_VEC_TYPE(DTYPE, 4)

__kernel void scaled_dot_product_attention_transpose(__global uchar *input_k,
                                                     __global uchar *input_trans_k) {
  const int z = get_global_id(2);
  const int offset = z * SOURCE_LENGTH * EMBEDDING_LEN * INK_DTYPE_SIZE;
  __global DTYPE *in = (__global DTYPE *)(input_k + offset);
  __global DTYPE *out = (__global DTYPE *)(input_trans_k + offset);
  const int x = get_global_id(0);
#if (EMBEDDING_LEN % 4 == 0) && (SOURCE_LENGTH % 4 == 0)
  const int y = get_global_id(1);
  if (x >= EMBEDDING_LEN / 4) return;
  TRANS_T4 r0 = VLOAD_TYPED(DTYPE, 4)(0, in + (4 * y + 0) * EMBEDDING_LEN + 4 * x);
  TRANS_T4 r1 = VLOAD_TYPED(DTYPE, 4)(0, in + (4 * y + 1) * EMBEDDING_LEN + 4 * x);
  TRANS_T4 r2 = VLOAD_TYPED(DTYPE, 4)(0, in + (4 * y + 2) * EMBEDDING_LEN + 4 * x);
  TRANS_T4 r3 = VLOAD_TYPED(DTYPE, 4)(0, in + (4 * y + 3) * EMBEDDING_LEN + 4 * x);
  VSTORE_TYPED(DTYPE, 4)((TRANS_T4)(r0.s0, r1.s0, r2.s0, r3.s0), 0,
                         out + (4 * x + 0) * SOURCE_LENGTH + 4 * y);
  VSTORE_TYPED(DTYPE, 4)((TRANS_T4)(r0.s1, r1.s1, r2.s1, r3.s1), 0,
                         out + (4 * x + 1) * SOURCE_LENGTH + 4 * y);
  VSTORE_TYPED(DTYPE, 4)((TRANS_T4)(r0.s2, r1.s2, r2.s2, r3.s2), 0,
                         out + (4 * x + 2) * SOURCE_LENGTH + 4 * y);
  VSTORE_TYPED(DTYPE, 4)((TRANS_T4)(r0.s3, r1.s3, r2.s3, r3.s3), 0,
                         out + (4 * x + 3) * SOURCE_LENGTH + 4 * y);
#else
  if (x >= EMBEDDING_LEN) return;
  for (int i = 0; i < SOURCE_LENGTH; ++i) {
    VSTORE_TYPED(DTYPE, 1)(VLOAD_TYPED(DTYPE, 1)(i * EMBEDDING_LEN + x, in), x * SOURCE_LENGTH + i,
                           out);
  }
#endif
}
