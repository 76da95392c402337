// #include "common.h"
// #include "norm_common.h"

// Max-norm: each row of the (R, K) table whose p-norm n exceeds `max_norm` is written scaled by
// max_norm / n to the output; rows within the limit are not written. One work-group of
// BLOCK_SIZE items (along dimension 1) per row (dimension 0); the row is a head of
// K % VEC_SIZE elements and K / VEC_SIZE vectors. Computed in float.

#if !defined(BLOCK_SIZE) || !defined(DTYPE) || !defined(DTYPE_OUT) || !defined(VEC_SIZE)
#error "MaxNorm needs BLOCK_SIZE, DTYPE, DTYPE_OUT and VEC_SIZE"
#endif

__kernel __attribute__((reqd_work_group_size(1, BLOCK_SIZE, 1))) void MaxNorm(
    DECL_TENSOR2D(coeff), DECL_TENSOR2D(coeff_out), int embed_length, float max_norm,
    float p_norm) {
  __local FVEC local_buf[BLOCK_SIZE];
  const int row = get_global_id(0);
  const int lid = get_local_id(1);
  const int count = embed_length / VEC_SIZE;
  const int leftover = embed_length % VEC_SIZE;
  __global uchar* src_row = coeff_ptr + row * coeff_stride_x;
  __global uchar* dst_row = coeff_out_ptr + row * coeff_out_stride_x;
  __global DTYPE* src_main = (__global DTYPE*)src_row + leftover;
  __global DTYPE_OUT* dst_main = (__global DTYPE_OUT*)dst_row + leftover;

  FVEC s = 0.0f;
  if (lid == 0 && leftover != 0) {
    VEC_LANE0(s) = head_sum(pow(fabs(LOAD_F(DTYPE, src_row, 0)), (FVEC)(p_norm)), leftover);
  }
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    s += pow(fabs(LOAD_F(DTYPE, src_main, i)), (FVEC)(p_norm));
  }
  const float norm = pow(reduce_sum(local_buf, s, lid), 1.0f / p_norm);
  // Every item read the same norm: the whole group leaves together.
  if (norm <= max_norm) return;
  const float scale = max_norm / norm;
  if (lid == 0 && leftover != 0) {
    STORE_HEAD_F(DTYPE_OUT, LOAD_F(DTYPE, src_row, 0) * scale, dst_row, leftover);
  }
  for (int i = lid; i < count; i += BLOCK_SIZE) {
    STORE_F(DTYPE_OUT, LOAD_F(DTYPE, src_main, i) * scale, dst_main, i);
  }
}
