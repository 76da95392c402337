// Encoded matrix multiply out = in0 x W, W encoded in TILE_N_NUM slices of TILE_N output columns
// (a 1 x 1 convolution each, K_SIZE input channels). EncodedMatMul: one work-group per tile of
// TILE_M rows of in0 (y = global id 1); the tile is staged in local memory as K_SIZE rows of
// TILE_M, and the slices' products alternate between two local halves while the previous slice
// is written out. EncodedMatMul_common: the whole product in one call, in0 given as K x M and the
// output written as N x M.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#include "cl_kor_tc_ext.h"
#include "cl_kor_tc_lib.h"
#endif
// #include "common.h"
// #include "tensorcore/tc_common.h"

#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif
#ifndef COEF_DTYPE
#error "Missing COEF_DTYPE"
#endif
#ifndef IN_ZERO_POINT
#define IN_ZERO_POINT 0
#endif

#define EMM_LOAD(p, i) VLOAD_TYPED(DTYPE, 1)(i, p)
#define EMM_STORE(v, p, i) VSTORE_TYPED(DTYPE, 1)(v, i, p)

__kernel void EncodedMatMul_common(__global char *in, __global char *coef, __global char *out) {
  TC_WRAP_FRAGMENT_4D(input, 0, K_SIZE, 1, M_SIZE, TC_SPACE_SPEC_GLOBAL, IN_DTYPE, IN_DTYPE_SIZE,
                      in, 0);
  TC_WRAP_FRAGMENT_4D(weight, N_SIZE, K_SIZE, 1, 1, TC_SPACE_SPEC_GLOBAL, COEF_DTYPE,
                      COEF_DTYPE_SIZE, coef, 0);
  TC_WRAP_FRAGMENT_4D(output, 0, N_SIZE, 1, M_SIZE, TC_SPACE_SPEC_GLOBAL, OUT_DTYPE,
                      OUT_DTYPE_SIZE, out, 0);
  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  tc_event_t event = tc_conv2d(input, weight, 1, (int4)(0, 0, 0, 0), TC_PAD_MODE_CONST, 0,
                               IN_ZERO_POINT, 1, TC_CACHE_MODE_NONE, fusion, TC_EMPTY_FRAGMENT,
                               output, 1);
  tc_wait_event(event);
}

// Stages rows [row0, row0 + rows) of in0 as K_SIZE rows of `pitch` elements.
static void EncodedMatMulLoadTile(__global const DTYPE *in0, __local DTYPE *tile, int row0,
                                  int rows, int pitch, int lx) {
  for (int index = lx; index < K_SIZE * rows; index += BLOCK_SIZE) {
#if TRANSPOSE_A
    // in0 is M x K: consecutive items read along K.
    const int m = index / K_SIZE;
    const int k = index % K_SIZE;
    EMM_STORE(EMM_LOAD(in0, (size_t)(row0 + m) * K_SIZE + k), tile, k * pitch + m);
#else
    const int k = index / rows;
    const int m = index % rows;
    EMM_STORE(EMM_LOAD(in0, (size_t)k * M_SIZE + row0 + m), tile, k * pitch + m);
#endif
  }
}

// Writes slice `slice` (TILE_N rows of `pitch` in local memory, `rows` of them used) out.
static void EncodedMatMulStoreSlice(__local const DTYPE *half_out, __global DTYPE *out, int slice,
                                    int tile_n, int row0, int rows, int pitch, int lx) {
  for (int index = lx; index < TILE_N * rows; index += BLOCK_SIZE) {
#if TRANSPOSE_C
    const int m = index / TILE_N;
    const int n = index % TILE_N;
    EMM_STORE(EMM_LOAD(half_out, n * pitch + m), out,
              (size_t)(row0 + m) * N_SIZE + slice * tile_n + n);
#else
    const int n = index / rows;
    const int m = index % rows;
    EMM_STORE(EMM_LOAD(half_out, n * pitch + m), out,
              (size_t)(slice * tile_n + n) * M_SIZE + row0 + m);
#endif
  }
}

// The pipeline of one M tile of `rows` rows, staged with row length `pitch` as tile_h x tile_w.
static void EncodedMatMulTile(__global char *in, __global char *coef, __global const int *offset,
                              __global char *out, __local DTYPE *tile, __local DTYPE *halves,
                              int y, int rows, int pitch, int tile_h, int tile_w, int tile_n) {
  const int lx = get_local_id(0);
  const int row0 = y * TILE_M;
  EncodedMatMulLoadTile((__global const DTYPE *)in, tile, row0, rows, pitch, lx);
  TC_WRAP_FRAGMENT_4D_STRIDE(input, 0, K_SIZE, tile_h, tile_w, 0, pitch * IN_DTYPE_SIZE,
                             tile_w * IN_DTYPE_SIZE, IN_DTYPE_SIZE, TC_SPACE_SPEC_LOCAL, IN_DTYPE,
                             (__local uchar *)tile, 0);
  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  __local DTYPE *half_out[2] = {halves, halves + TILE_N * pitch};
  int current = 0;
  {
    TC_WRAP_FRAGMENT_4D(weight, TILE_N, K_SIZE, 1, 1, TC_SPACE_SPEC_GLOBAL, COEF_DTYPE,
                        COEF_DTYPE_SIZE, coef, offset[0]);
    TC_WRAP_FRAGMENT_4D_STRIDE(output, 0, TILE_N, tile_h, tile_w, 0, pitch * OUT_DTYPE_SIZE,
                               tile_w * OUT_DTYPE_SIZE, OUT_DTYPE_SIZE, TC_SPACE_SPEC_LOCAL,
                               OUT_DTYPE, (__local uchar *)half_out[0], 0);
    tc_event_t event = tc_conv2d(input, weight, 1, (int4)(0, 0, 0, 0), TC_PAD_MODE_CONST, 0,
                                 IN_ZERO_POINT, 1, TC_CACHE_MODE_NONE, fusion, TC_EMPTY_FRAGMENT,
                                 output, 1);
    for (int k = 1; k < TILE_N_NUM; ++k) {
      current ^= 1;
      TC_WRAP_FRAGMENT_4D(next_weight, TILE_N, K_SIZE, 1, 1, TC_SPACE_SPEC_GLOBAL, COEF_DTYPE,
                          COEF_DTYPE_SIZE, coef, offset[k]);
      TC_WRAP_FRAGMENT_4D_STRIDE(next_output, 0, TILE_N, tile_h, tile_w, 0,
                                 pitch * OUT_DTYPE_SIZE, tile_w * OUT_DTYPE_SIZE, OUT_DTYPE_SIZE,
                                 TC_SPACE_SPEC_LOCAL, OUT_DTYPE,
                                 (__local uchar *)half_out[current], 0);
      tc_wait_event(event);
      event = tc_conv2d(input, next_weight, 1, (int4)(0, 0, 0, 0), TC_PAD_MODE_CONST, 0,
                        IN_ZERO_POINT, 1, TC_CACHE_MODE_NONE, fusion, TC_EMPTY_FRAGMENT,
                        next_output, 1);
      EncodedMatMulStoreSlice(half_out[current ^ 1], (__global DTYPE *)out, k - 1, tile_n, row0,
                              rows, pitch, lx);
    }
    tc_wait_event(event);
  }
  // The last product's exit barrier has passed: its half is complete.
  EncodedMatMulStoreSlice(half_out[current], (__global DTYPE *)out, TILE_N_NUM - 1, tile_n, row0,
                          rows, pitch, lx);
}

__kernel KOR_MAX_LOCAL_SIZE_PER_CU(MAX_LS_SIZE) __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1)))
void EncodedMatMul(__global char *in, __global char *coef, __global const int *offset,
                   __global char *out, int vec_size_leftover_k, int vec_size_leftover_m,
                   int vec_size_leftover_m_partial, int tile_n, int tile_n_opt, int k_size,
                   int tile_m, int tile_m_partial) {
  // Element storage as bytes: half may be a storage format only.
  __local uchar tile[K_SIZE * TILE_M * IN_DTYPE_SIZE] __attribute__((aligned(LS_ALIGN_SIZE)));
  __local uchar halves[2 * TILE_N * TILE_M * OUT_DTYPE_SIZE]
      __attribute__((aligned(LS_ALIGN_SIZE)));
  __local DTYPE *tile_elements = (__local DTYPE *)tile;
  __local DTYPE *half_elements = (__local DTYPE *)halves;
  const int y = get_global_id(1);
  // The last work-group takes the partial tile; one call keeps every barrier on one path.
#if TILE_M_PARTIAL
  const bool partial = y == get_global_size(1) - 1;
#else
  const bool partial = false;
#endif
  EncodedMatMulTile(in, coef, offset, out, tile_elements, half_elements, y,
                    partial ? TILE_M_PARTIAL : TILE_M, partial ? TILE_M_PARTIAL : TILE_M,
                    partial ? TILE_H_PARTIAL : TILE_H, partial ? TILE_W_PARTIAL : TILE_W, tile_n);
}
