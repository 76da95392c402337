// Quantised matrix multiply out = mat1 x mat2 per batch item b (global id 2), mat1 in blocks of
// TILE_M rows of TILE_K, mat2 in blocks of TILE_K rows of TILE_N columns (y = global id 1 picks
// the row block with ENABLE_TILE_M, else the column block, the last one TILE_PARTIAL_N wide when
// that is non-zero). With ENABLE_TRANSPOSE each row block of mat1 is transposed into one of two
// local halves and, without ENABLE_TILE_M, the group walks tile_m_num row blocks and then a
// partial block of TILE_PARTIAL_M rows. With PRE_LOAD_B the mat2 block is copied into local
// memory first. Offsets and strides count elements of their operand.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
// #include "common.h"
// #include "tensorcore/tc_common.h"
KOR_NON_NEGATIVE_MEM_OFFSET

#ifndef DIM_N
#error "Missing DIM_N"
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
#ifndef MAT1_STRIDE_Z
#define MAT1_STRIDE_Z ((size_t)TILE_M * TILE_K)
#endif
#ifndef MAT2_STRIDE_Z
#define MAT2_STRIDE_Z ((size_t)TILE_K * DIM_N)
#endif

// Transposes the TILE_M x dim_k block of mat1 (rows MAT1_STRIDE_Y apart) into dim_k x TILE_M.
static void MatmulAbTranspose(__global const M1DTYPE *src, __local M1DTYPE *dst, int dim_k) {
  for (int index = get_local_id(0); index < TILE_M * dim_k; index += BLOCK_SIZE) {
    const int m = index / dim_k;
    const int k = index % dim_k;
    VSTORE_TYPED(M1DTYPE, 1)(VLOAD_TYPED(M1DTYPE, 1)((size_t)m * MAT1_STRIDE_Y + k, src), k * TILE_M + m, dst);
  }
}

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE) __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1)))
void matmul_ab_tensorcore(__global char *mat1, __global char *mat2, __global char *out,
                          int mult_of_vector_size, int tile_m_num, int dim_k) {
  const size_t y = get_global_id(1);
  const size_t b = get_global_id(2);
  const bool last = y == get_global_size(1) - 1;
  size_t mat1_at = MAT1_OFFSET + b * MAT1_STRIDE_Z;
#ifdef ENABLE_TILE_M
  mat1_at += y * TILE_M * MAT1_STRIDE_Y;
#endif
  size_t mat2_at = MAT2_OFFSET + b * MAT2_STRIDE_Z;
#ifndef ENABLE_TILE_M
  mat2_at += y * TILE_N;
#endif
  // The last column block is partial when TILE_PARTIAL_N is non-zero and columns are tiled.
#if TILE_PARTIAL_N > 0 && !defined(ENABLE_TILE_M)
  const bool partial_n = last;
#else
  const bool partial_n = false;
#endif

#ifdef PRE_LOAD_B
  __local uchar b_local[TILE_K * TILE_N * MAT2_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  TC_WRAP_FRAGMENT_2D_STRIDE(b_src, TILE_K, TILE_N, DIM_N * MAT2_DTYPE_SIZE, MAT2_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, MAT2_DTYPE, mat2, mat2_at * MAT2_DTYPE_SIZE);
  TC_WRAP_FRAGMENT_2D(bf, TILE_K, TILE_N, TC_SPACE_SPEC_LOCAL, MAT2_DTYPE, MAT2_DTYPE_SIZE,
                      b_local, 0);
#if TILE_PARTIAL_N > 0
  TC_WRAP_FRAGMENT_2D_STRIDE(b_src_p, TILE_K, TILE_PARTIAL_N, DIM_N * MAT2_DTYPE_SIZE,
                             MAT2_DTYPE_SIZE, TC_SPACE_SPEC_GLOBAL, MAT2_DTYPE, mat2,
                             mat2_at * MAT2_DTYPE_SIZE);
  TC_WRAP_FRAGMENT_2D(bf_p, TILE_K, TILE_PARTIAL_N, TC_SPACE_SPEC_LOCAL, MAT2_DTYPE,
                      MAT2_DTYPE_SIZE, b_local, 0);
#endif
  // One call on every path: the work-group meets the same barriers whichever block it has.
#if TILE_PARTIAL_N > 0
  tc_event_t load_b = tc_rescale(partial_n ? b_src_p : b_src, partial_n ? bf_p : bf, 0, 1.0f, 0, 3);
#else
  tc_event_t load_b = tc_rescale(b_src, bf, 0, 1.0f, 0, 3);
#endif
#else
  TC_WRAP_FRAGMENT_2D_STRIDE(bf, TILE_K, TILE_N, DIM_N * MAT2_DTYPE_SIZE, MAT2_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, MAT2_DTYPE, mat2, mat2_at * MAT2_DTYPE_SIZE);
#if TILE_PARTIAL_N > 0
  TC_WRAP_FRAGMENT_2D_STRIDE(bf_p, TILE_K, TILE_PARTIAL_N, DIM_N * MAT2_DTYPE_SIZE,
                             MAT2_DTYPE_SIZE, TC_SPACE_SPEC_GLOBAL, MAT2_DTYPE, mat2,
                             mat2_at * MAT2_DTYPE_SIZE);
#endif
#endif

  bool transpose = TRANSPOSE_A;
#ifdef ENABLE_TRANSPOSE
  // Element storage as bytes: half may be a storage format only.
  __local uchar trans[2 * TRANS_SIZE * MAT1_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  __local M1DTYPE *halves[2] = {(__local M1DTYPE *)trans,
                                (__local M1DTYPE *)(trans + TRANS_SIZE * MAT1_DTYPE_SIZE)};
  MatmulAbTranspose((__global const M1DTYPE *)mat1 + mat1_at, halves[0], dim_k);
  TC_WRAP_FRAGMENT_2D(a, TILE_K, TILE_M, TC_SPACE_SPEC_LOCAL, MAT1_DTYPE, MAT1_DTYPE_SIZE, trans,
                      0);
  transpose = true;
#else
  TC_WRAP_FRAGMENT_2D_STRIDE(a, TILE_M, TILE_K, MAT1_STRIDE_Y * MAT1_DTYPE_SIZE, MAT1_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, MAT1_DTYPE, mat1, mat1_at * MAT1_DTYPE_SIZE);
#endif
#ifdef PRE_LOAD_B
  tc_wait_event(load_b);
#endif

  size_t out_at = OUT_OFFSET + b * OUT_STRIDE_Z;
#ifdef ENABLE_TILE_M
  out_at += y * TILE_M * OUT_STRIDE_Y;
#else
  out_at += y * TILE_N;
#endif
  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
#ifdef FUSE_RELU
  TC_FUSION_RELU_1(fusion);
#endif
#ifdef FUSE_RESCALE
  TC_FUSION_RESCALE(fusion, FUSE_RESCALE_MUL, FUSE_RESCALE_OUT_SHIFT);
#endif
  TC_WRAP_FRAGMENT_2D_STRIDE(c, TILE_M, TILE_N, DIM_N * OUT_DTYPE_SIZE, OUT_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, OUT_DTYPE, out, out_at * OUT_DTYPE_SIZE);
  tc_event_t event;
#if TILE_PARTIAL_N > 0
  TC_WRAP_FRAGMENT_2D_STRIDE(c_p, TILE_M, TILE_PARTIAL_N, DIM_N * OUT_DTYPE_SIZE, OUT_DTYPE_SIZE,
                             TC_SPACE_SPEC_GLOBAL, OUT_DTYPE, out, out_at * OUT_DTYPE_SIZE);
  event = tc_matmul(a, partial_n ? bf_p : bf, transpose, false, MAT1_ZERO_POINT, MAT2_ZERO_POINT,
                    fusion, partial_n ? c_p : c, 1);
#else
  event = tc_matmul(a, bf, transpose, false, MAT1_ZERO_POINT, MAT2_ZERO_POINT, fusion, c, 1);
#endif

#if defined(ENABLE_TRANSPOSE) && !defined(ENABLE_TILE_M)
  for (int k = 1; k < tile_m_num; ++k) {
    mat1_at += TILE_M * MAT1_STRIDE_Y;
    out_at += TILE_M * OUT_STRIDE_Y;
    MatmulAbTranspose((__global const M1DTYPE *)mat1 + mat1_at, halves[k & 1], dim_k);
    TC_WRAP_FRAGMENT_2D(a_next, TILE_K, TILE_M, TC_SPACE_SPEC_LOCAL, MAT1_DTYPE, MAT1_DTYPE_SIZE,
                        (__local uchar *)halves[k & 1], 0);
    TC_WRAP_FRAGMENT_2D_STRIDE(c_next, TILE_M, partial_n ? TILE_PARTIAL_N : TILE_N,
                               DIM_N * OUT_DTYPE_SIZE, OUT_DTYPE_SIZE, TC_SPACE_SPEC_GLOBAL,
                               OUT_DTYPE, out, out_at * OUT_DTYPE_SIZE);
    tc_wait_event(event);
#if TILE_PARTIAL_N > 0
    event = tc_matmul(a_next, partial_n ? bf_p : bf, true, false, MAT1_ZERO_POINT,
                      MAT2_ZERO_POINT, fusion, c_next, 2);
#else
    event = tc_matmul(a_next, bf, true, false, MAT1_ZERO_POINT, MAT2_ZERO_POINT, fusion, c_next,
                      2);
#endif
  }
#endif

#if TILE_PARTIAL_M > 0
  mat1_at += TILE_M * MAT1_STRIDE_Y;
  out_at += TILE_M * OUT_STRIDE_Y;
  TC_WRAP_FRAGMENT_2D_STRIDE(a_rest, TILE_PARTIAL_M, TILE_K, MAT1_STRIDE_Y * MAT1_DTYPE_SIZE,
                             MAT1_DTYPE_SIZE, TC_SPACE_SPEC_GLOBAL, MAT1_DTYPE, mat1,
                             mat1_at * MAT1_DTYPE_SIZE);
  TC_WRAP_FRAGMENT_2D_STRIDE(c_rest, TILE_PARTIAL_M, partial_n ? TILE_PARTIAL_N : TILE_N,
                             DIM_N * OUT_DTYPE_SIZE, OUT_DTYPE_SIZE, TC_SPACE_SPEC_GLOBAL,
                             OUT_DTYPE, out, out_at * OUT_DTYPE_SIZE);
  tc_wait_event(event);
#if TILE_PARTIAL_N > 0
  event = tc_matmul(a_rest, partial_n ? bf_p : bf, false, false, MAT1_ZERO_POINT, MAT2_ZERO_POINT,
                    fusion, c_rest, 2);
#else
  event = tc_matmul(a_rest, bf, false, false, MAT1_ZERO_POINT, MAT2_ZERO_POINT, fusion, c_rest, 2);
#endif
#endif
  tc_wait_event(event);
}
