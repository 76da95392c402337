// y[b, m, n] = sum over k of mat1[b, m, k] * mat2[b, k, n]; with GEMM_MODE,
// y = alpha * product + beta * input.
//
// Each work-group computes an MWG x NWG block of one batch of y. It walks K in steps of KWG:
// the work-items copy the mat1 block (MWG x KWG) and the mat2 block (KWG x NWG) into local
// memory, converted to the accumulator type and stored k-major, so that the inner loop reads a
// row of each as contiguous data. Work-item (tx, ty) keeps an MWI x NWI block of y in registers
// (rows ty * MWI.., columns tx * NWI..), NWI / VWN vectors per row.
//
// Definitions: MWI, NWI (the block of a work-item), VWN (its vectors' width along n), MDIMC,
// NDIMC (work-items along rows and columns; local size {NDIMC, MDIMC, 1}), KWG (the K step),
// VWL (width of the vector loads into local memory; it divides MWG, NWG and KWG),
// LOAD_BLOCKED (see FOR_BLOCK), MAT1_DTYPE, MAT2_DTYPE, ACC_DTYPE, OUT_DTYPE, optionally
// IN_DTYPE with GEMM_MODE, and how the operands lie in memory: mat1's elements are adjacent
// along k, or along m with MAT1_M_UNIT (a transposed mat1); mat2's along n, or along k with
// MAT2_K_UNIT.
//
// Views are three-dimensional with x the batch, y the rows and z the columns; a transposed or
// broadcast operand arrives with its strides swapped or zeroed. Blocks are loaded in vectors
// where their extent along the adjacent dimension is a multiple of VWL, else element by element.

#define MWG (MWI * MDIMC)
#define NWG (NWI * NDIMC)
#define WG_ITEMS (MDIMC * NDIMC)

#define ACC_T ACC_DTYPE
#define NVEC (NWI / VWN)
#define ACC_TN DECL_VEC_TYPE(ACC_DTYPE, VWN)
#define ACC_TL DECL_VEC_TYPE(ACC_DTYPE, VWL)
// With ACC_FMA (floating accumulators) each product enters its sum unrounded, one k after
// another, as the host's GEMM does: a product beyond the type's range then meets an infinite
// sum as the exact sum does (inf + x * y with x * y past the largest float is inf, not NaN).
#ifdef ACC_FMA
#define MAC(acc, a, b) fma(a, b, acc)
#else
#define MAC(acc, a, b) ((acc) + (a) * (b))
#endif
// Row i of a work-item's block (NVEC vectors of acc) plus a times the NVEC vectors bv of mat2.
#define MAC_ROW(acc, i, a, bv)                                                           \
  _Pragma("unroll") for (uint v_ = 0; v_ < NVEC; ++v_) {                                  \
    (acc)[(i) * NVEC + v_] = MAC((acc)[(i) * NVEC + v_], (ACC_TN)(a), (bv)[v_]);          \
  }
#define MAT1_AT(pos) \
  CONVERT(VLOAD_TYPED(MAT1_DTYPE, 1)(0, (__global MAT1_DTYPE *)(mat1_ptr + (pos))), ACC_T)
#define MAT2_AT(pos) \
  CONVERT(VLOAD_TYPED(MAT2_DTYPE, 1)(0, (__global MAT2_DTYPE *)(mat2_ptr + (pos))), ACC_T)
#define MAT1_VEC_AT(pos) \
  CONVERT(VLOAD_TYPED(MAT1_DTYPE, VWL)(0, (__global MAT1_DTYPE *)(mat1_ptr + (pos))), ACC_TL)
#define MAT2_VEC_AT(pos) \
  CONVERT(VLOAD_TYPED(MAT2_DTYPE, VWL)(0, (__global MAT2_DTYPE *)(mat2_ptr + (pos))), ACC_TL)

// Stores output (b, m, n) of the product `value`; with GEMM_MODE, alpha * value + beta * input.
#ifdef GEMM_MODE
#define STORE_OUTPUT(value, b, m, n)                                                         \
  do {                                                                                       \
    const uint in_pos_ = (b) * input_stride_x + (m) * input_stride_y + (n) * input_stride_z; \
    DECL_VEC_TYPE(IN_DTYPE, 1)                                                               \
    in_value_ = VLOAD_TYPED(IN_DTYPE, 1)(0, (__global IN_DTYPE *)(input_ptr + in_pos_));     \
    STORE_Y(GEMM_COMBINE(value, in_value_), b, m, n);                                        \
  } while (0)
// With GEMM_FMA (floating types) beta * input is not rounded on its own: an input term beyond
// the type's range then meets an infinite product as the exact sum does (inf, not inf - inf).
// Where alpha * value alone passes the range (alpha -2 times DBL_MAX beside an input of DBL_MAX),
// the sum is taken at a scale where it does not: the host scales each term by alpha before it
// adds it to the input, and gives the sum (-DBL_MAX), not the infinity.
#if defined(GEMM_FMA) && defined(ACC_FMA)
inline ACC_T gemm_combine(ACC_T value, ACC_T in, ACC_T alpha_, ACC_T beta_) {
  const ACC_T p = alpha_ * value;
  if (isfinite(p) || !isfinite(value)) return fma(beta_, in, p);
  const ACC_T down = (ACC_T)0x1p-64;
  return fma(beta_ * down, in, alpha_ * (value * down)) * (ACC_T)0x1p64;
}
#define GEMM_COMBINE(value, in) \
  gemm_combine(value, CONVERT(in, ACC_T), CONVERT(alpha, ACC_T), CONVERT(beta, ACC_T))
#elif defined(GEMM_FMA)
#define GEMM_COMBINE(value, in) \
  fma(CONVERT(beta, ACC_T), CONVERT(in, ACC_T), CONVERT(alpha, ACC_T) * (value))
#else
#define GEMM_COMBINE(value, in)          \
  (CONVERT(alpha, ACC_T) * (value) +     \
   CONVERT(CONVERT(beta, DECL_VEC_TYPE(IN_DTYPE, 1)) * (in), ACC_T))
#endif
#else
#define STORE_OUTPUT(value, b, m, n) STORE_Y(value, b, m, n)
#endif
#define STORE_Y(value, b, m, n)                                                                 \
  VSTORE_TYPED(OUT_DTYPE, 1)                                                                    \
  (CONVERT(value, DECL_VEC_TYPE(OUT_DTYPE, 1)), 0,                                              \
   (__global OUT_DTYPE *)(out_ptr + out_first_element_offset + (b) * out_stride_x +             \
                          (m) * out_stride_y + (n) * out_stride_z))

// Stores a work-item's MWI x NWI block of outputs, acc (MWI rows of NVEC vectors), at (b, row0,
// col0) onwards: rows whole inside y in vectors (y is dense along n), the rest element by
// element; with GEMM_MODE every element goes through STORE_OUTPUT.
#ifdef GEMM_MODE
#define ROWS_IN_VECTORS 0
#else
#define ROWS_IN_VECTORS 1
#endif
#define STORE_BLOCK(acc, b, row0, col0)                                                      \
  _Pragma("unroll") for (uint i_ = 0; i_ < MWI; ++i_) {                                      \
    const uint m_ = (row0) + i_;                                                             \
    if (ROWS_IN_VECTORS && m_ < M && (col0) + NWI <= N) {                                    \
      __global OUT_DTYPE *dst_ =                                                             \
          (__global OUT_DTYPE *)(out_ptr + out_first_element_offset + (b) * out_stride_x +   \
                                 m_ * out_stride_y) +                                        \
          (col0);                                                                            \
      _Pragma("unroll") for (uint v_ = 0; v_ < NVEC; ++v_) {                                 \
        VSTORE_TYPED(OUT_DTYPE, VWN)                                                         \
        (CONVERT((acc)[i_ * NVEC + v_], DECL_VEC_TYPE(OUT_DTYPE, VWN)), 0, dst_ + v_ * VWN); \
      }                                                                                      \
      continue;                                                                              \
    }                                                                                        \
    ACC_T row_[NWI];                                                                         \
    _Pragma("unroll") for (uint v_ = 0; v_ < NVEC; ++v_) {                                   \
      VSTORE(VWN)((acc)[i_ * NVEC + v_], 0, row_ + v_ * VWN);                                \
    }                                                                                        \
    for (uint j_ = 0; j_ < NWI; ++j_) {                                                      \
      const uint n_ = (col0) + j_;                                                           \
      if (m_ < M && n_ < N) STORE_OUTPUT(row_[j_], b, m_, n_);                               \
    }                                                                                        \
  }

// Walks a block of `rows` rows of `cols` items (elements or vectors) as r, j. With LOAD_BLOCKED
// each work-item takes whole adjacent rows (adjacent memory, which CPUs prefetch); otherwise
// neighbouring items take neighbouring items of a row (which GPUs coalesce).
#ifdef LOAD_BLOCKED
#define FOR_BLOCK(r, j, rows, cols)                                               \
  for (uint r = tid * (((rows) + WG_ITEMS - 1) / WG_ITEMS),                       \
            r##_end_ = min((uint)(rows), r + ((rows) + WG_ITEMS - 1) / WG_ITEMS); \
       r < r##_end_; ++r)                                                         \
    for (uint j = 0; j < (cols); ++j)
#else
#define FOR_BLOCK(r, j, rows, cols)                                        \
  for (uint r##j##_ = tid; r##j##_ < (rows) * (cols); r##j##_ += WG_ITEMS) \
    for (uint r = r##j##_ / (cols), j = r##j##_ % (cols), once_ = 1; once_; once_ = 0)
#endif

// Stores the VWL components of v at dst[0], dst[ld], dst[2 * ld], ...
#define STORE_STRIDED(v, dst, ld)                           \
  do {                                                      \
    if ((ld) == 1) {                                        \
      VSTORE(VWL)(v, 0, dst);                               \
    } else {                                                \
      ACC_T spread_[VWL];                                   \
      VSTORE(VWL)(v, 0, spread_);                           \
      _Pragma("unroll") for (uint s_ = 0; s_ < VWL; ++s_) { \
        (dst)[s_ * (ld)] = spread_[s_];                     \
      }                                                     \
    }                                                       \
  } while (0)

// Copies rows x cols elements of an operand into a local block: element (r, c), read through
// AT at pos + r * r_stride + c * c_stride, goes to dst[r * r_ld + c * c_ld]. The operand's
// elements are adjacent along c: they are read in vectors where cols is a multiple of VWL.
#define LOAD_BLOCK(AT, VEC_AT, pos, rows, r_stride, cols, c_stride, dst, r_ld, c_ld)           \
  do {                                                                                        \
    if ((cols) % VWL == 0) {                                                                  \
      FOR_BLOCK(r_, q_, rows, (cols) / VWL) {                                                 \
        STORE_STRIDED(VEC_AT((pos) + r_ * (r_stride) + q_ * VWL * (c_stride)),                \
                      (dst) + r_ * (r_ld) + q_ * VWL * (c_ld), c_ld);                         \
      }                                                                                       \
    } else {                                                                                  \
      FOR_BLOCK(r_, c_, rows, cols) {                                                         \
        (dst)[r_ * (r_ld) + c_ * (c_ld)] = AT((pos) + r_ * (r_stride) + c_ * (c_stride));     \
      }                                                                                       \
    }                                                                                         \
  } while (0)

#if !defined(DOT_PRODUCTS) && !defined(TRANSPOSE_MAT2) && !defined(PANELS) && \
    !defined(PACK_MAT2) && !defined(PACKED)
__kernel void MatMul(__local ACC_T *tile_a, __local ACC_T *tile_b, DECL_TENSOR3D(mat1),
                     DECL_TENSOR3D(mat2), DECL_TENSOR3D(out),
#ifdef GEMM_MODE
                     DECL_TENSOR3D(input), float alpha, float beta,
#endif
                     uint B, uint M, uint N, uint K, uint mult_of_tile_k) {
  const uint tx = get_local_id(0);
  const uint ty = get_local_id(1);
  const uint tid = ty * NDIMC + tx;
  const uint n0 = get_group_id(0) * NWG;
  const uint m0 = get_group_id(1) * MWG;
  const uint b = get_global_id(2);
  // Extents of this group's block inside y; the same for the whole group, as is k_len below,
  // so every item takes the same branches around the barriers.
  const uint m_len = min((uint)MWG, M - m0);
  const uint n_len = min((uint)NWG, N - n0);

  const uint a_base = mat1_first_element_offset + b * mat1_stride_x + m0 * mat1_stride_y;
  const uint b_base = mat2_first_element_offset + b * mat2_stride_x + n0 * mat2_stride_z;

  ACC_TN acc[MWI * NVEC];
#pragma unroll
  for (uint i = 0; i < MWI * NVEC; ++i) acc[i] = (ACC_TN)0;

  // Only elements inside the operands are loaded. The rest of the local blocks keeps stale
  // values, which reach only outputs beyond M or N (never stored); k stays below k_len.
  for (uint tile = 0; tile < mult_of_tile_k; ++tile) {
    const uint k0 = tile * KWG;
    const uint k_len = min((uint)KWG, K - k0);
    const uint a_pos = a_base + k0 * mat1_stride_z;
    const uint b_pos = b_base + k0 * mat2_stride_y;
#ifdef MAT1_M_UNIT
    LOAD_BLOCK(MAT1_AT, MAT1_VEC_AT, a_pos, k_len, mat1_stride_z, m_len, mat1_stride_y, tile_a,
               MWG, 1);
#else
    LOAD_BLOCK(MAT1_AT, MAT1_VEC_AT, a_pos, m_len, mat1_stride_y, k_len, mat1_stride_z, tile_a, 1,
               MWG);
#endif
#ifdef MAT2_K_UNIT
    LOAD_BLOCK(MAT2_AT, MAT2_VEC_AT, b_pos, n_len, mat2_stride_z, k_len, mat2_stride_y, tile_b, 1,
               NWG);
#else
    LOAD_BLOCK(MAT2_AT, MAT2_VEC_AT, b_pos, k_len, mat2_stride_y, n_len, mat2_stride_z, tile_b,
               NWG, 1);
#endif
    barrier(CLK_LOCAL_MEM_FENCE);

    __local const ACC_T *a_col = tile_a + ty * MWI;
    __local const ACC_T *b_row = tile_b + tx * NWI;
    for (uint k = 0; k < k_len; ++k) {
      ACC_TN bv[NVEC];
#pragma unroll
      for (uint v = 0; v < NVEC; ++v) bv[v] = VLOAD(VWN)(0, b_row + k * NWG + v * VWN);
#pragma unroll
      for (uint i = 0; i < MWI; ++i) {
        MAC_ROW(acc, i, a_col[k * MWG + i], bv);
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  STORE_BLOCK(acc, b, m0 + ty * MWI, n0 + tx * NWI);
}
#endif

#ifdef DOT_PRODUCTS
// CPU devices, where a work-group's items run one after another on one thread: when mat1 is
// adjacent along k and mat2 along k too (a transposed weight, or a single column), each output
// is a dot product of two rows read in place, without local memory or barriers. Work item
// (x, y, b) computes the DOT_M x DOT_N outputs from row y * DOT_M and column x * DOT_N; rows and
// columns past the end repeat the last one and are not stored. The sums run over k in vectors
// of 16 with one accumulator per output, then over the last K % 16 elements. That order meets
// infinities otherwise than the blocked kernels (inf, then a product past the range, is inf in
// order of k, but NaN when they fall in different lanes): a sum that is not finite is taken
// again in order of k.
#define DOT_VEC DECL_VEC_TYPE(ACC_DTYPE, 16)
__kernel void MatMulDot(DECL_TENSOR3D(mat1), DECL_TENSOR3D(mat2), DECL_TENSOR3D(out),
#ifdef GEMM_MODE
                        DECL_TENSOR3D(input), float alpha, float beta,
#endif
                        uint B, uint M, uint N, uint K) {
  const uint n0 = get_global_id(0) * DOT_N;
  const uint m0 = get_global_id(1) * DOT_M;
  const uint b = get_global_id(2);
  __global const uchar *rows[DOT_M];
  __global const uchar *cols[DOT_N];
  for (uint i = 0; i < DOT_M; ++i) {
    rows[i] = mat1_ptr + mat1_first_element_offset + b * mat1_stride_x +
              min(m0 + i, M - 1) * mat1_stride_y;
  }
  for (uint j = 0; j < DOT_N; ++j) {
    cols[j] = mat2_ptr + mat2_first_element_offset + b * mat2_stride_x +
              min(n0 + j, N - 1) * mat2_stride_z;
  }
  DOT_VEC acc[DOT_M * DOT_N];
  for (uint i = 0; i < DOT_M * DOT_N; ++i) acc[i] = (DOT_VEC)0;
  const uint k16 = K / 16 * 16;
  for (uint k = 0; k < k16; k += 16) {
    DOT_VEC a[DOT_M];
    for (uint i = 0; i < DOT_M; ++i) {
      a[i] = CONVERT(VLOAD_TYPED(MAT1_DTYPE, 16)(0, (__global MAT1_DTYPE *)rows[i] + k), DOT_VEC);
    }
    for (uint j = 0; j < DOT_N; ++j) {
      const DOT_VEC v =
          CONVERT(VLOAD_TYPED(MAT2_DTYPE, 16)(0, (__global MAT2_DTYPE *)cols[j] + k), DOT_VEC);
      for (uint i = 0; i < DOT_M; ++i) acc[i * DOT_N + j] = MAC(acc[i * DOT_N + j], a[i], v);
    }
  }
  for (uint i = 0; i < DOT_M; ++i) {
    const uint m = m0 + i;
    for (uint j = 0; j < DOT_N; ++j) {
      const uint n = n0 + j;
      const DOT_VEC s = acc[i * DOT_N + j];
      const DECL_VEC_TYPE(ACC_DTYPE, 8) s8 = s.lo + s.hi;
      const DECL_VEC_TYPE(ACC_DTYPE, 4) s4 = s8.lo + s8.hi;
      ACC_T value = (s4.s0 + s4.s1) + (s4.s2 + s4.s3);
      for (uint k = k16; k < K; ++k) {
        value = MAC(value, MAT1_AT(rows[i] - mat1_ptr + k * mat1_stride_z),
                    MAT2_AT(cols[j] - mat2_ptr + k * mat2_stride_y));
      }
#ifdef ACC_FMA
      if (!isfinite(value)) {
        value = 0;
        for (uint k = 0; k < K; ++k) {
          value = MAC(value, MAT1_AT(rows[i] - mat1_ptr + k * mat1_stride_z),
                      MAT2_AT(cols[j] - mat2_ptr + k * mat2_stride_y));
        }
      }
#endif
      if (m < M && n < N) STORE_OUTPUT(value, b, m, n);
    }
  }
}
#endif

#ifdef TRANSPOSE_MAT2
// Copies mat2, stored with k adjacent, into a dense [batch, K, N] block with n adjacent, so that
// the blocked kernel loads it in vectors along n rather than transposing it into local memory
// element by element for every block of rows. Work item (x, y, b) moves the 16 x 16 elements
// from column 16x and row 16y of batch b, whole tiles through registers (items past the
// columns return); ELEM_T is an unsigned type of the element's size.
#define ELEM_T16 CSTR(ELEM_T, 16)
__kernel void TransposeMat2(DECL_TENSOR3D(mat2), __global ELEM_T *dst, uint K, uint N) {
  const uint n0 = get_global_id(0) * 16;
  const uint k0 = get_global_id(1) * 16;
  const uint b = get_global_id(2);
  if (n0 >= N) return;
  __global const uchar *src = mat2_ptr + mat2_first_element_offset + b * mat2_stride_x;
  __global ELEM_T *out = dst + ((size_t)b * K + k0) * N + n0;
  if (n0 + 16 <= N && k0 + 16 <= K) {
    ELEM_T tile[16][16];
#pragma unroll
    for (uint j = 0; j < 16; ++j) {
      vstore16(vload16(0, (__global const ELEM_T *)(src + (n0 + j) * mat2_stride_z) + k0), 0,
               tile[j]);
    }
#pragma unroll
    for (uint i = 0; i < 16; ++i) {
      ELEM_T column[16];
#pragma unroll
      for (uint j = 0; j < 16; ++j) column[j] = tile[j][i];
      vstore16(vload16(0, column), 0, out + (size_t)i * N);
    }
    return;
  }
  const uint n_len = min(16u, N - n0);
  const uint k_len = min(16u, K - k0);
  for (uint j = 0; j < n_len; ++j) {
    __global const ELEM_T *run = (__global const ELEM_T *)(src + (n0 + j) * mat2_stride_z) + k0;
    for (uint i = 0; i < k_len; ++i) out[(size_t)i * N + j] = run[i];
  }
}
#endif

#ifdef PACK_MAT2
// CPU devices: copies mat2's panels of NWI columns from panel `first` on into the accumulators'
// type, the panels of a batch one after another and each [K][NWI] (zeros past N), batch_stride
// elements from batch to batch, so that the product reads a panel as one stream. Work item
// (x, q, b) copies rows 16x.. of panel first + q of batch b.
__kernel void PackMat2(DECL_TENSOR3D(mat2), __global ACC_T *panels, uint K, uint N, uint first,
                       uint batch_stride) {
  const uint k0 = get_global_id(0) * 16;
  const uint q = get_global_id(1);
  const uint b = get_global_id(2);
  const uint n0 = (first + q) * NWI;
  if (k0 >= K) return;
  const uint k_len = min(16u, K - k0);
  __global ACC_T *dst = panels + (size_t)b * batch_stride + ((size_t)q * K + k0) * NWI;
  const uint pos = mat2_first_element_offset + b * mat2_stride_x + k0 * mat2_stride_y +
                   n0 * mat2_stride_z;
#ifdef MAT2_N_UNIT
  if (n0 + NWI <= N) {
    for (uint k = 0; k < k_len; ++k) {
#pragma unroll
      for (uint v = 0; v < NVEC; ++v) {
        VSTORE(VWN)
        (CONVERT(VLOAD_TYPED(MAT2_DTYPE, VWN)(v, (__global MAT2_DTYPE *)(mat2_ptr + pos +
                                                                         k * mat2_stride_y)),
                 ACC_TN),
         v, dst + k * NWI);
      }
    }
    return;
  }
#endif
  // Column by column, each read along k (adjacent in a transposed mat2).
  for (uint j = 0; j < NWI; ++j) {
    for (uint k = 0; k < k_len; ++k) {
      dst[k * NWI + j] =
          n0 + j < N ? MAT2_AT(pos + k * mat2_stride_y + j * mat2_stride_z) : (ACC_T)0;
    }
  }
}
#endif

#ifdef PACKED
// CPU devices, where a work-group's items run one after another on one thread. Work item
// (x, p, b) computes MWI rows from row x * MWI by the NWI columns of panel p,
// reading its rows of mat1 in place and the panel k after k as one stream: no local memory and
// no barriers, and the items of one panel, which run in turn, find it in the cache. Panels from
// `first_packed` on come from PackMat2, packed_batch apart from batch to batch (0 for a mat2
// shared by every batch); with MAT2_IN_PLACE (mat2 in the accumulators' type, adjacent along n)
// the whole panels before them are read in place, a row of mat2 per k. An item's rows past the
// end repeat the last row and are not stored. With FOLD_BATCH (mat2 shared by every batch) the
// rows of all B batches are one run of B * M rows, row r being row r % M of batch r / M: batches
// of few rows fill the items' blocks.
__kernel void MatMulPacked(DECL_TENSOR3D(mat1), DECL_TENSOR3D(mat2), __global const ACC_T *packed,
                           DECL_TENSOR3D(out),
#ifdef GEMM_MODE
                           DECL_TENSOR3D(input), float alpha, float beta,
#endif
                           uint B, uint M, uint N, uint K, uint first_packed,
                           uint packed_batch) {
  const uint m0 = get_global_id(0) * MWI;
  const uint p = get_global_id(1);
  const uint n0 = p * NWI;
#ifdef FOLD_BATCH
  const uint b = 0;
  const uint rows_end = B * M;
#else
  const uint b = get_global_id(2);
  const uint rows_end = M;
#endif
  if (m0 >= rows_end) return;
  __global const uchar *rows[MWI];
#pragma unroll
  for (uint i = 0; i < MWI; ++i) {
    const uint r = min(m0 + i, rows_end - 1);
#ifdef FOLD_BATCH
    rows[i] = mat1_ptr + mat1_first_element_offset + r / M * mat1_stride_x + r % M * mat1_stride_y;
#else
    rows[i] = mat1_ptr + mat1_first_element_offset + b * mat1_stride_x + r * mat1_stride_y;
#endif
  }
  __global const ACC_T *panel =
      packed + (size_t)b * packed_batch + (size_t)(p - first_packed) * K * NWI;
  uint step = NWI;
#ifdef MAT2_IN_PLACE
  if (p < first_packed) {
    panel = (__global const ACC_T *)(mat2_ptr + mat2_first_element_offset + b * mat2_stride_x +
                                     n0 * mat2_stride_z);
    step = mat2_stride_y / sizeof(ACC_T);
  }
#endif
  ACC_TN acc[MWI * NVEC];
#pragma unroll
  for (uint i = 0; i < MWI * NVEC; ++i) acc[i] = (ACC_TN)0;
  for (uint k = 0; k < K; ++k) {
    ACC_TN bv[NVEC];
#pragma unroll
    for (uint v = 0; v < NVEC; ++v) bv[v] = VLOAD(VWN)(v, panel);
    panel += step;
#pragma unroll
    for (uint i = 0; i < MWI; ++i) {
      const ACC_T a = MAT1_AT(rows[i] - mat1_ptr);
      rows[i] += mat1_stride_z;
      MAC_ROW(acc, i, a, bv);
    }
  }
#ifdef FOLD_BATCH
#pragma unroll
  for (uint i = 0; i < MWI; ++i) {
    const uint r = m0 + i;
    ACC_T row[NWI];
#pragma unroll
    for (uint v = 0; v < NVEC; ++v) VSTORE(VWN)(acc[i * NVEC + v], v, row);
    for (uint j = 0; j < NWI; ++j) {
      if (r < rows_end && n0 + j < N) STORE_OUTPUT(row[j], r / M, r % M, n0 + j);
    }
  }
#else
  STORE_BLOCK(acc, b, m0, n0);
#endif
}
#endif

#ifdef PANELS
// CPU devices (a work-group's items run one after another on one thread). Work-item (x, y, b)
// computes MWI rows from row x * MWI by NWI columns from column y * NWI: the group's NDIMC
// panels of NWI columns of mat2 are copied, KWG rows of k at a time, into local memory panel
// by panel (each panel's rows side by side), so that an item reads its panel in order while
// the MDIMC items before and after it reuse it from the cache; mat1's rows are read in place.
// Columns past N are zeros in the panels; an item's rows past M repeat the last row and are not
// stored. With MAT1_TILE (mat1 in another type than the accumulators, MAT1_BYTES an element)
// the group's MWG rows are converted into local memory too, rows A_TILE_LD apart, once per K
// step rather than once per item and panel.
__kernel void MatMulPanels(__local ACC_T *tile_a, __local ACC_T *tile_b, DECL_TENSOR3D(mat1),
                           DECL_TENSOR3D(mat2), DECL_TENSOR3D(out),
#ifdef GEMM_MODE
                           DECL_TENSOR3D(input), float alpha, float beta,
#endif
                           uint B, uint M, uint N, uint K) {
  const uint tid = get_local_id(1) * MDIMC + get_local_id(0);
  const uint m0 = get_global_id(0) * MWI;
  const uint n0 = get_global_id(1) * NWI;
  const uint group_n0 = get_group_id(1) * NWG;
  const uint b = get_global_id(2);
#ifdef MAT1_TILE
  const uint group_m0 = get_group_id(0) * MWG;
  const uint a_base = mat1_first_element_offset + b * mat1_stride_x;
#else
  __global const uchar *rows[MWI];
#pragma unroll
  for (uint i = 0; i < MWI; ++i) {
    rows[i] = mat1_ptr + mat1_first_element_offset + b * mat1_stride_x +
              min(m0 + i, M - 1) * mat1_stride_y;
  }
#endif
  const uint b_base = mat2_first_element_offset + b * mat2_stride_x;
  // Whether the group's columns are inside mat2 and adjacent (MAT2_N_UNIT): then they are read
  // in vectors, else element by element with zeros past N.
#ifdef MAT2_N_UNIT
  const bool whole = group_n0 + NWG <= N;
#else
  const bool whole = false;
#endif
  // Items past the problem only help to copy the panels (all items reach every barrier).
  const uint k_work = m0 < M && n0 < N ? KWG : 0;
  ACC_TN acc[MWI * NVEC];
#pragma unroll
  for (uint i = 0; i < MWI * NVEC; ++i) acc[i] = (ACC_TN)0;
  for (uint k0 = 0; k0 < K; k0 += KWG) {
    const uint k_len = min((uint)KWG, K - k0);
    // Each item copies a run of adjacent rows of every panel, which the CPU prefetches.
    const uint run = (k_len + WG_ITEMS - 1) / WG_ITEMS;
    for (uint q = 0; q < NDIMC; ++q) {
      for (uint k = tid * run; k < min(k_len, tid * run + run); ++k) {
        const uint pos =
            b_base + (k0 + k) * mat2_stride_y + (group_n0 + q * NWI) * mat2_stride_z;
        __local ACC_T *dst = tile_b + (q * KWG + k) * NWI;
        if (whole) {
#pragma unroll
          for (uint v = 0; v < NVEC; ++v) {
            VSTORE(VWN)
            (CONVERT(VLOAD_TYPED(MAT2_DTYPE, VWN)(v, (__global MAT2_DTYPE *)(mat2_ptr + pos)),
                     ACC_TN),
             v, dst);
          }
        } else {
          for (uint j = 0; j < NWI; ++j) {
            dst[j] = group_n0 + q * NWI + j < N ? MAT2_AT(pos + j * mat2_stride_z) : (ACC_T)0;
          }
        }
      }
    }
#ifdef MAT1_TILE
    for (uint r = tid; r < MWG; r += WG_ITEMS) {
      const uint pos = a_base + min(group_m0 + r, M - 1) * mat1_stride_y + k0 * mat1_stride_z;
      __local ACC_T *dst = tile_a + r * A_TILE_LD;
      uint k = 0;
      if (mat1_stride_z == MAT1_BYTES) {
        for (; k + VWL <= k_len; k += VWL) {
          VSTORE(VWL)(MAT1_VEC_AT(pos + k * MAT1_BYTES), 0, dst + k);
        }
      }
      for (; k < k_len; ++k) dst[k] = MAT1_AT(pos + k * mat1_stride_z);
    }
    __local const ACC_T *rows = tile_a + get_local_id(0) * MWI * A_TILE_LD;
#endif
    barrier(CLK_LOCAL_MEM_FENCE);
    __local const ACC_T *b_at = tile_b + get_local_id(1) * KWG * NWI;
    for (uint k = 0; k < min(k_len, k_work); ++k) {
      ACC_TN bv[NVEC];
#pragma unroll
      for (uint v = 0; v < NVEC; ++v) bv[v] = VLOAD(VWN)(v, b_at);
      b_at += NWI;
#pragma unroll
      for (uint i = 0; i < MWI; ++i) {
#ifdef MAT1_TILE
        const ACC_T a = rows[i * A_TILE_LD + k];
#else
        const ACC_T a = MAT1_AT(rows[i] - mat1_ptr);
        rows[i] += mat1_stride_z;
#endif
        MAC_ROW(acc, i, a, bv);
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  STORE_BLOCK(acc, b, m0, n0);
}
#endif
