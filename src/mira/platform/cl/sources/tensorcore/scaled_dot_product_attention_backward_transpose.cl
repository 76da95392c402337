// K^T for the attention backward kernels: matrix z of `input` (height x width elements of DTYPE)
// becomes matrix z of `output` (width x height). The host rounds dimension 0 of the global size
// up to its local size: items past the width do nothing.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif

__kernel void sdpa_backward_transpose(__global uchar *input, __global uchar *output, int width,
                                      int height) {
  const int x = get_global_id(0);
  if (x >= width) return;
  const int offset = get_global_id(2) * height * width * INK_DTYPE_SIZE;
  __global DTYPE *in = (__global DTYPE *)(input + offset);
  __global DTYPE *out = (__global DTYPE *)(output + offset);
  for (int i = 0; i < height; ++i) {
    VSTORE_TYPED(DTYPE, 1)(VLOAD_TYPED(DTYPE, 1)(i * width + x, in), x * height + i, out);
  }
}

// K^T and V^T together (not used by the host): the wider of the two widths is covered by the
// same work-items, stepping by the global size.
__kernel void sdpa_backward_transpose_kv(__global uchar *input_k, __global uchar *input_v,
                                         __global uchar *output_trans_k,
                                         __global uchar *output_trans_v) {
  const int z = get_global_id(2);
  const int step = get_global_size(0);
  __global DTYPE *k = (__global DTYPE *)(input_k + z * SOURCE_LENGTH * EMBEDDING_LEN *
                                                       INK_DTYPE_SIZE);
  __global DTYPE *v = (__global DTYPE *)(input_v + z * SOURCE_LENGTH * EMBEDDING_LEN_V *
                                                       INK_DTYPE_SIZE);
  __global DTYPE *tk = (__global DTYPE *)(output_trans_k + z * SOURCE_LENGTH * EMBEDDING_LEN *
                                                               INK_DTYPE_SIZE);
  __global DTYPE *tv = (__global DTYPE *)(output_trans_v + z * SOURCE_LENGTH * EMBEDDING_LEN_V *
                                                               INK_DTYPE_SIZE);
  for (int x = get_global_id(0); x < EMBEDDING_LEN || x < EMBEDDING_LEN_V; x += step) {
    for (int i = 0; i < SOURCE_LENGTH; ++i) {
      if (x < EMBEDDING_LEN) {
        VSTORE_TYPED(DTYPE, 1)(VLOAD_TYPED(DTYPE, 1)(i * EMBEDDING_LEN + x, k),
                               x * SOURCE_LENGTH + i, tk);
      }
      if (x < EMBEDDING_LEN_V) {
        VSTORE_TYPED(DTYPE, 1)(VLOAD_TYPED(DTYPE, 1)(i * EMBEDDING_LEN_V + x, v),
                               x * SOURCE_LENGTH + i, tv);
      }
    }
  }
}
