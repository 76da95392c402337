// Quantised matrix multiply on the tensor core: out = mat1 x mat2 per batch item b (global id 2),
// one work-group per tile y (global id 1) of TILE_M rows (ENABLE_TILE_M) or TILE_N columns
// (ENABLE_TILE_N). Offsets and strides count elements of their operand. With TRANSPOSE_A mat1 is
// stored DIM_K x DIM_M; with ENABLE_AB2ATB_OPT its row block is transposed into local memory
// first.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
// #include "common.h"
// #include "tensorcore/tc_common.h"

#ifndef DIM_M
#error "Missing DIM_M"
#endif
#ifndef DIM_N
#error "Missing DIM_N"
#endif
#ifndef DIM_K
#error "Missing DIM_K"
#endif
#ifndef MAT1_DTYPE
#error "Missing MAT1_DTYPE"
#endif
#ifndef MAT2_DTYPE
#error "Missing MAT2_DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif
#ifndef MAT1_DTYPE_SIZE
#error "Missing MAT1_DTYPE_SIZE"
#endif
#ifndef MAT2_DTYPE_SIZE
#error "Missing MAT2_DTYPE_SIZE"
#endif
#ifndef OUT_DTYPE_SIZE
#error "Missing OUT_DTYPE_SIZE"
#endif

#ifndef TRANSPOSE_A
#define TRANSPOSE_A false
#endif
#ifndef MAT1_ZERO_POINT
#define MAT1_ZERO_POINT 0
#endif
#ifndef MAT2_ZERO_POINT
#define MAT2_ZERO_POINT 0
#endif
#ifndef MAT1_OFFSET
#define MAT1_OFFSET 0UL
#endif
#ifndef MAT2_OFFSET
#define MAT2_OFFSET 0UL
#endif
#ifndef OUT_OFFSET
#define OUT_OFFSET 0UL
#endif
// Dense batches by default.
#ifndef MAT1_STRIDE_Z
#define MAT1_STRIDE_Z ((size_t)DIM_M * DIM_K)
#endif
#ifndef MAT2_STRIDE_Z
#define MAT2_STRIDE_Z ((size_t)DIM_K * DIM_N)
#endif

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE) __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1)))
void matmul_tensorcore(__global char *mat1, __global char *mat2, __global char *out,
                       int mult_of_vector_size) {
  const size_t y = get_global_id(1);
  const size_t b = get_global_id(2);
  size_t mat1_at = MAT1_OFFSET + b * MAT1_STRIDE_Z;
  size_t mat2_at = MAT2_OFFSET + b * MAT2_STRIDE_Z;
  size_t out_at = OUT_OFFSET + b * OUT_STRIDE_Z;
  bool transpose = TRANSPOSE_A;
#if TRANSPOSE_A
#ifdef ENABLE_TILE_M
  mat1_at += y * TILE_M;
#endif
  TC_WRAP_FRAGMENT_2D_STRIDE(a, DIM_K, TILE_M, DIM_M * MAT1_DTYPE_SIZE, MAT1_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, MAT1_DTYPE, mat1, mat1_at * MAT1_DTYPE_SIZE);
#else
#ifdef ENABLE_TILE_M
  mat1_at += y * TILE_M * DIM_K;
#endif
#ifdef ENABLE_AB2ATB_OPT
  // Element storage as bytes: half may be a storage format only.
  __local uchar trans[DIM_K * TILE_M * MAT1_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  {
    __global const uchar *src = (__global const uchar *)mat1 + mat1_at * MAT1_DTYPE_SIZE;
    for (int index = get_local_id(0); index < TILE_M * DIM_K; index += BLOCK_SIZE) {
      const int m = index / DIM_K;
      const int k = index % DIM_K;
      for (int byte = 0; byte < MAT1_DTYPE_SIZE; ++byte) {
        trans[(k * TILE_M + m) * MAT1_DTYPE_SIZE + byte] = src[index * MAT1_DTYPE_SIZE + byte];
      }
    }
  }
  TC_WRAP_FRAGMENT_2D(a, DIM_K, TILE_M, TC_SPACE_SPEC_LOCAL, MAT1_DTYPE, MAT1_DTYPE_SIZE, trans, 0);
  transpose = true;
#else
  TC_WRAP_FRAGMENT_2D(a, TILE_M, DIM_K, TC_SPACE_SPEC_GLOBAL, MAT1_DTYPE, MAT1_DTYPE_SIZE, mat1,
                      mat1_at * MAT1_DTYPE_SIZE);
#endif
#endif
#ifdef ENABLE_TILE_N
  mat2_at += y * TILE_N;
#endif
  TC_WRAP_FRAGMENT_2D_STRIDE(bf, DIM_K, TILE_N, DIM_N * MAT2_DTYPE_SIZE, MAT2_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, MAT2_DTYPE, mat2, mat2_at * MAT2_DTYPE_SIZE);
#if defined(ENABLE_TILE_M)
  out_at += y * TILE_N * TILE_M;
#elif defined(ENABLE_TILE_N)
  out_at += y * TILE_N;
#endif
  // The tile's own columns, rows DIM_N apart.
  TC_WRAP_FRAGMENT_2D_STRIDE(c, TILE_M, TILE_N, DIM_N * OUT_DTYPE_SIZE, OUT_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, OUT_DTYPE, out, out_at * OUT_DTYPE_SIZE);
  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
#ifdef FUSE_RELU
  TC_FUSION_RELU_1(fusion);
#endif
#ifdef FUSE_RESCALE
  TC_FUSION_RESCALE(fusion, FUSE_RESCALE_MUL, FUSE_RESCALE_OUT_SHIFT);
#endif
  tc_event_t event =
      tc_matmul(a, bf, transpose, false, MAT1_ZERO_POINT, MAT2_ZERO_POINT, fusion, c, 1);
  tc_wait_event(event);
}
