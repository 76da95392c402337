// y[b, m, n] = sum over k of mat1[b, m, k] * mat2[b, k, n], tiled through local memory; with
// GEMM_MODE, y = alpha * product + beta * input.
//
// Definitions: TILE_M, TILE_N (the work-group's block of y; the K tile equals TILE_N),
// MAT1_DTYPE, MAT2_DTYPE, ACC_DTYPE, OUT_DTYPE, optionally IN_DTYPE with GEMM_MODE, and the
// switches OPENCL_DOT4_ENABLED (float accumulator), MAT1_IS_ALIGNED and MAT2_IS_ALIGNED (no
// bounds tests on the loads, and none on the store when both hold).
//
// Views are three-dimensional with x the batch, y the rows and z the columns; a transposed or
// broadcast operand arrives with its strides swapped or zeroed. Each batch slot tz of the
// work-group owns one TILE_M x TILE_K tile of mat1 and one of mat2, the latter stored
// transposed so that both sides of the inner product are contiguous.

#define TILE_K TILE_N
#define TILE_SIZE (TILE_M * TILE_K)

#define ACC_T ACC_DTYPE
#define ACC_T4 DECL_VEC_TYPE(ACC_DTYPE, 4)
#define MAT1_T DECL_VEC_TYPE(MAT1_DTYPE, 1)
#define MAT2_T DECL_VEC_TYPE(MAT2_DTYPE, 1)

__kernel void MatMul(__local MAT1_DTYPE *tile_a, __local MAT2_DTYPE *tile_b,
                     DECL_TENSOR3D(mat1), DECL_TENSOR3D(mat2), DECL_TENSOR3D(out),
#ifdef GEMM_MODE
                     DECL_TENSOR3D(input), float alpha, float beta,
#endif
                     uint B, uint M, uint N, uint K, uint mult_of_tile_k) {
  const uint n = get_global_id(0);
  const uint m = get_global_id(1);
  const uint b = get_global_id(2);
  const uint tx = get_local_id(0);
  const uint ty = get_local_id(1);
  const uint tz = get_local_id(2);

  __local MAT1_DTYPE *a_tile = tile_a + tz * TILE_SIZE;
  __local MAT2_DTYPE *b_tile = tile_b + tz * TILE_SIZE;

  ACC_T acc = 0;
  uint a_pos = b * mat1_stride_x + m * mat1_stride_y + mat1_first_element_offset +
               tx * mat1_stride_z;
  uint b_pos = b * mat2_stride_x + n * mat2_stride_z + mat2_first_element_offset +
               ty * mat2_stride_y;

  for (uint tile = 0; tile < mult_of_tile_k; ++tile) {
    MAT1_T a0 = 0;
#ifndef MAT1_IS_ALIGNED
    if (b < B && m < M && tile * TILE_K + tx < K)
#endif
    {
      a0 = VLOAD_TYPED(MAT1_DTYPE, 1)(0, (__global MAT1_DTYPE *)(mat1_ptr + a_pos));
    }
    a_pos += TILE_K * mat1_stride_z;
    VSTORE_TYPED(MAT1_DTYPE, 1)(a0, ty * TILE_K + tx, a_tile);

    MAT2_T b0 = 0;
#ifndef MAT2_IS_ALIGNED
    if (b < B && n < N && tile * TILE_K + ty < K)
#endif
    {
      b0 = VLOAD_TYPED(MAT2_DTYPE, 1)(0, (__global MAT2_DTYPE *)(mat2_ptr + b_pos));
    }
    b_pos += TILE_K * mat2_stride_y;
    VSTORE_TYPED(MAT2_DTYPE, 1)(b0, tx * TILE_K + ty, b_tile);

    barrier(CLK_LOCAL_MEM_FENCE);

    __local MAT1_DTYPE *row = a_tile + ty * TILE_K;
    __local MAT2_DTYPE *col = b_tile + tx * TILE_K;
#ifdef OPENCL_DOT4_ENABLED
    for (uint i = 0; i < TILE_K; i += 4) {
      ACC_T4 va = CONVERT(VLOAD_TYPED(MAT1_DTYPE, 4)(0, row + i), ACC_T4);
      ACC_T4 vb = CONVERT(VLOAD_TYPED(MAT2_DTYPE, 4)(0, col + i), ACC_T4);
      acc += dot(va, vb);
    }
#else
    for (uint i = 0; i < TILE_K; ++i) {
      acc += CONVERT(VLOAD_TYPED(MAT1_DTYPE, 1)(i, row), ACC_T) *
             CONVERT(VLOAD_TYPED(MAT2_DTYPE, 1)(i, col), ACC_T);
    }
#endif

    barrier(CLK_LOCAL_MEM_FENCE);
  }

#if !defined(MAT1_IS_ALIGNED) || !defined(MAT2_IS_ALIGNED)
  if (b >= B || m >= M || n >= N) return;
#endif

#ifdef GEMM_MODE
  const uint in_pos = b * input_stride_x + m * input_stride_y + n * input_stride_z;
  DECL_VEC_TYPE(IN_DTYPE, 1) in_value =
      VLOAD_TYPED(IN_DTYPE, 1)(0, (__global IN_DTYPE *)(input_ptr + in_pos));
  acc = CONVERT(alpha, ACC_T) * acc +
        CONVERT(CONVERT(beta, DECL_VEC_TYPE(IN_DTYPE, 1)) * in_value, ACC_T);
#endif

  const uint out_pos =
      out_first_element_offset + b * out_stride_x + m * out_stride_y + n * out_stride_z;
  VSTORE_TYPED(OUT_DTYPE, 1)(CONVERT(acc, DECL_VEC_TYPE(OUT_DTYPE, 1)), 0,
                             (__global OUT_DTYPE *)(out_ptr + out_pos));
}
