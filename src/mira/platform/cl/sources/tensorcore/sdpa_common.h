// Device helpers of the attention kernels.
//
// Row softmax of a height x width block of scores into local memory (row stride width): x = score
// * in_scale + mask, then e^(x - max) / (sum * out_scale) + out_zero_point, stored in the element
// type between passes; maximum and sum in float. The scores are the local block itself, or, with
// `in`, rows in global memory that are only read. With `write_out` the last pass also stores the
// probabilities there (same layout).
//
// The element type is SDPA_DTYPE where the program defines it, else DTYPE. The running maximum
// starts at TC_HALF_MIN, so a row masked entirely below it has a sum of 0 and non-finite
// probabilities. Every work-item of the group of WORKGROUP_SIZE (128) calls it; rows are
// visited in uniform steps so that every barrier is met by all of them.

#ifndef __MIRA_CL_SDPA_COMMON_H__
#define __MIRA_CL_SDPA_COMMON_H__

#ifdef SDPA_DTYPE
#define SOFTMAX_T SDPA_DTYPE
#else
#define SOFTMAX_T DTYPE
#endif

#define SM_LOAD4(i, p) convert_float4(VLOAD_TYPED(SOFTMAX_T, 4)(i, p))
#define SM_STORE4(v, i, p) \
  VSTORE_TYPED(SOFTMAX_T, 4)(CONVERT(v, DECL_VEC_TYPE(SOFTMAX_T, 4)), i, p)
#define SM_LOAD1(i, p) convert_float(VLOAD_TYPED(SOFTMAX_T, 1)(i, p))
#define SM_STORE1(v, i, p) \
  VSTORE_TYPED(SOFTMAX_T, 1)(CONVERT(v, DECL_VEC_TYPE(SOFTMAX_T, 1)), i, p)

#define SM_LOG2E 1.4426950408889634f

static inline float4 exp_conv_exp2(float4 x) { return exp2(x * SM_LOG2E); }
static inline float exp_scalar_exp2(float x) { return exp2(x * SM_LOG2E); }
static inline float max4_fp32(float4 v) { return fmax(fmax(v.s0, v.s1), fmax(v.s2, v.s3)); }
static inline float sum4_fp32(float4 v) { return dot(v, (float4)(1.0f)); }

#define REDUCE_STRIDE2 (WORKGROUP_SIZE >> 3)

// Folds the group's WORKGROUP_SIZE floats in `lcl`, viewed as float4s, to the result in entry 0.
static inline void reduce_max_vec4_fp32_v2(__local float4 *lcl, int lid) {
  for (int stride = REDUCE_STRIDE2; stride > 0; stride >>= 1) {
    if (lid < stride) lcl[lid] = fmax(lcl[lid], lcl[lid + stride]);
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}

static inline void reduce_sum_vec4_v2(__local float4 *lcl, int lid) {
  for (int stride = REDUCE_STRIDE2; stride > 0; stride >>= 1) {
    if (lid < stride) lcl[lid] += lcl[lid + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}

static inline void softmax_rows(__global const SOFTMAX_T *in, __local SOFTMAX_T *data,
                                __global const SOFTMAX_T *mask, int width, int height,
                                float in_scale, float out_scale, float out_zero_point,
                                __local float4 *lcl_max, __global SOFTMAX_T *write_out) {
  const int lid = (int)get_local_id(0);
  __local float *lcl = (__local float *)lcl_max;
  const int chunks = width >> 2;
#if (SOURCE_LENGTH % 64 == 0) && (TARGET_LENGTH % 16 == 0)
  // Eight row groups of 16 lanes, each on its own rows; every group loops the same number of
  // times, idle where its row is past the height.
  const int group = lid >> 4;
  const int lane = lid & 15;
  for (int base = 0; base < height; base += 8) {
    const int row = base + group;
    const bool active = row < height;
    __local SOFTMAX_T *p = data + row * width;
    __global const SOFTMAX_T *m_row = mask + row * width;
    float4 vmax = (float4)(TC_HALF_MIN);
    if (active) {
      for (int c = lane; c < chunks; c += 16) {
        const float4 score = in ? SM_LOAD4(c, in + row * width) : SM_LOAD4(c, p);
        float4 x = score * in_scale + SM_LOAD4(c, m_row);
        vmax = fmax(vmax, x);
        SM_STORE4(x, c, p);
      }
    }
    lcl[lid] = max4_fp32(vmax);
    barrier(CLK_LOCAL_MEM_FENCE);
    __local float4 *mine = lcl_max + group * 4;
    const float m = fmax(fmax(max4_fp32(mine[0]), max4_fp32(mine[1])),
                         fmax(max4_fp32(mine[2]), max4_fp32(mine[3])));
    barrier(CLK_LOCAL_MEM_FENCE);
    float4 vsum = (float4)(0.0f);
    if (active) {
      for (int c = lane; c < chunks; c += 16) {
        float4 e = exp_conv_exp2(SM_LOAD4(c, p) - m);
        vsum += e;
        SM_STORE4(e, c, p);
      }
    }
    lcl[lid] = sum4_fp32(vsum);
    barrier(CLK_LOCAL_MEM_FENCE);
    const float s = sum4_fp32(mine[0]) + sum4_fp32(mine[1]) + sum4_fp32(mine[2]) +
                    sum4_fp32(mine[3]);
    barrier(CLK_LOCAL_MEM_FENCE);
    const float r = 1.0f / (s * out_scale);
    if (active) {
      for (int c = lane; c < chunks; c += 16) {
        float4 out = SM_LOAD4(c, p) * r + out_zero_point;
        SM_STORE4(out, c, p);
        if (write_out) SM_STORE4(out, c, write_out + row * width);
      }
    }
  }
#else
  // All work-items on one row at a time; the width's last width % 4 elements go one each to
  // the first work-items, folded into component 0.
  const int tail = width & 3;
  const int tail_at = chunks * 4 + lid;
  for (int row = 0; row < height; ++row) {
    __local SOFTMAX_T *p = data + row * width;
    __global const SOFTMAX_T *m_row = mask + row * width;
    float4 vmax = (float4)(TC_HALF_MIN);
    for (int c = lid; c < chunks; c += WORKGROUP_SIZE) {
      const float4 score = in ? SM_LOAD4(c, in + row * width) : SM_LOAD4(c, p);
      float4 x = score * in_scale + SM_LOAD4(c, m_row);
      vmax = fmax(vmax, x);
      SM_STORE4(x, c, p);
    }
    if (lid < tail) {
      const float score = in ? SM_LOAD1(tail_at, in + row * width) : SM_LOAD1(tail_at, p);
      float x = score * in_scale + SM_LOAD1(tail_at, m_row);
      vmax.s0 = fmax(vmax.s0, x);
      SM_STORE1(x, tail_at, p);
    }
    lcl[lid] = max4_fp32(vmax);
    barrier(CLK_LOCAL_MEM_FENCE);
    reduce_max_vec4_fp32_v2(lcl_max, lid);
    const float m = max4_fp32(lcl_max[0]);
    barrier(CLK_LOCAL_MEM_FENCE);

    float4 vsum = (float4)(0.0f);
    for (int c = lid; c < chunks; c += WORKGROUP_SIZE) {
      float4 e = exp_conv_exp2(SM_LOAD4(c, p) - m);
      vsum += e;
      SM_STORE4(e, c, p);
    }
    if (lid < tail) {
      float e = exp_scalar_exp2(SM_LOAD1(tail_at, p) - m);
      vsum.s0 += e;
      SM_STORE1(e, tail_at, p);
    }
    lcl[lid] = sum4_fp32(vsum);
    barrier(CLK_LOCAL_MEM_FENCE);
    reduce_sum_vec4_v2(lcl_max, lid);
    const float s = sum4_fp32(lcl_max[0]);
    barrier(CLK_LOCAL_MEM_FENCE);

    const float r = 1.0f / (s * out_scale);
    for (int c = lid; c < chunks; c += WORKGROUP_SIZE) {
      float4 out = SM_LOAD4(c, p) * r + out_zero_point;
      SM_STORE4(out, c, p);
      if (write_out) SM_STORE4(out, c, write_out + row * width);
    }
    if (lid < tail) {
      float out = SM_LOAD1(tail_at, p) * r + out_zero_point;
      SM_STORE1(out, tail_at, p);
      if (write_out) SM_STORE1(out, tail_at, write_out + row * width);
    }
  }
#endif
}

static inline void softmax_axis0(__local SOFTMAX_T *data, __global const SOFTMAX_T *mask,
                                 int width, int height, float in_scale, float out_scale,
                                 float out_zero_point, __local float4 *lcl_max) {
  softmax_rows((__global const SOFTMAX_T *)0, data, mask, width, height, in_scale, out_scale,
               out_zero_point, lcl_max, (__global SOFTMAX_T *)0);
}

static inline void softmax_axis0_write_out(__local SOFTMAX_T *data, __global const SOFTMAX_T *mask,
                                           int width, int height, float in_scale,
                                           float out_scale, float out_zero_point,
                                           __local float4 *lcl_max,
                                           __global SOFTMAX_T *write_out) {
  softmax_rows((__global const SOFTMAX_T *)0, data, mask, width, height, in_scale, out_scale,
               out_zero_point, lcl_max, write_out);
}

// The scores read from global rows `in`; the probabilities land in `data`.
static inline void softmax_axis0_global_in(__global const SOFTMAX_T *in, __local SOFTMAX_T *data,
                                           __global const SOFTMAX_T *mask, int width, int height,
                                           float in_scale, float out_scale, float out_zero_point,
                                           __local float4 *lcl_max) {
  softmax_rows(in, data, mask, width, height, in_scale, out_scale, out_zero_point, lcl_max,
               (__global SOFTMAX_T *)0);
}

#ifdef SDPA_DTYPE
// ---- backward: the work distribution of the V transposition and of the dS update -------------
#define TRANS_STRIDE (HEAD_SIZE_V > 3 ? HEAD_SIZE_V >> 2 : HEAD_SIZE_V)
#define TRANS_THREAD_WIDTH (TRANS_STRIDE < WORKGROUP_SIZE ? TRANS_STRIDE : WORKGROUP_SIZE)
#define TRANS_THREAD_HEIGHT \
  (TRANS_STRIDE > WORKGROUP_SIZE ? 1 : WORKGROUP_SIZE / TRANS_THREAD_WIDTH)
#define DS_STRIDE (SOURCE_LENGTH > 3 ? SOURCE_LENGTH >> 2 : SOURCE_LENGTH)
#define DS_THREAD_WIDTH (DS_STRIDE < WORKGROUP_SIZE ? DS_STRIDE : WORKGROUP_SIZE)
#define DS_THREAD_HEIGHT (DS_STRIDE > WORKGROUP_SIZE ? 1 : WORKGROUP_SIZE / DS_THREAD_WIDTH)

// The parameters of the gradient kernels and their local arrays for `rows` target rows: P and dS
// (rows x SOURCE_LENGTH), V^T, the reduction buffer and the row sums.
#define SDPA_BACKWARD_PARAMS                                                                    \
  __global uchar *grad_out, __global uchar *input_q, __global uchar *input_k,                  \
      __global uchar *input_v, __global uchar *input_mask, __global uchar *input_trans_k,      \
      __global uchar *input_trans_v, __global uchar *output_q, __global uchar *output_k,       \
      __global uchar *output_v, __global uchar *temp_s, __global uchar *temp_dP
#define SDPA_BACKWARD_LOCALS(rows)                                                              \
  __local uchar lcl_A_mul_B[(rows) * SOURCE_LENGTH * SDPA_DTYPE_SIZE]                          \
      __attribute__((aligned(LS_ALIGN_SIZE)));                                                 \
  __local uchar lcl_trans_v[HEAD_SIZE_V * SOURCE_LENGTH * SDPA_DTYPE_SIZE]                     \
      __attribute__((aligned(LS_ALIGN_SIZE)));                                                 \
  __local uchar lcl_dS[(rows) * SOURCE_LENGTH * SDPA_DTYPE_SIZE]                               \
      __attribute__((aligned(LS_ALIGN_SIZE)));                                                 \
  __local float4 lcl_max[WORKGROUP_SIZE];                                                      \
  __local float lcl_reduce_sum[rows]

// V of one head (SOURCE_LENGTH x HEAD_SIZE_V, row stride EMBEDDING_V_LEN) into local V^T
// (HEAD_SIZE_V x SOURCE_LENGTH): row groups of TRANS_THREAD_WIDTH lanes over the source rows,
// 4-element chunks where HEAD_SIZE_V > 3, then the remaining columns one by one.
static inline void sdpa_transpose_v(__global const SOFTMAX_T *v, __local SOFTMAX_T *trans_v) {
  const int lid = (int)get_local_id(0);
  const int group = lid / TRANS_THREAD_WIDTH;
  const int lane = lid % TRANS_THREAD_WIDTH;
  if (group >= TRANS_THREAD_HEIGHT) return;
  const int vec_cols = HEAD_SIZE_V > 3 ? (HEAD_SIZE_V >> 2) : 0;
  for (int j = group; j < SOURCE_LENGTH; j += TRANS_THREAD_HEIGHT) {
    __global const SOFTMAX_T *row = v + j * EMBEDDING_V_LEN;
    for (int i = lane; i < vec_cols; i += TRANS_THREAD_WIDTH) {
      float4 x = SM_LOAD4(0, row + 4 * i);
      SM_STORE1(x.s0, (4 * i + 0) * SOURCE_LENGTH + j, trans_v);
      SM_STORE1(x.s1, (4 * i + 1) * SOURCE_LENGTH + j, trans_v);
      SM_STORE1(x.s2, (4 * i + 2) * SOURCE_LENGTH + j, trans_v);
      SM_STORE1(x.s3, (4 * i + 3) * SOURCE_LENGTH + j, trans_v);
    }
    for (int c = 4 * vec_cols + lane; c < HEAD_SIZE_V; c += TRANS_THREAD_WIDTH) {
      SM_STORE1(SM_LOAD1(c, row), c * SOURCE_LENGTH + j, trans_v);
    }
  }
}

// dS = P * (dP - r) over `height` rows, r the row sums of P * dP, all in float; dS replaces dP
// (in `dp_space` memory) and, with `ds_out`, is also stored there (row stride SOURCE_LENGTH). Ends
// with a barrier, so the group sees the whole dS; starts with one, so it sees all of P and dP.
#define SDPA_DEFINE_GRAD_SCORES(name, dp_space)                                                  \
  static inline void name(__local const SOFTMAX_T *p, dp_space SOFTMAX_T *dp,                   \
                          __local float *row_sums, int height, __global SOFTMAX_T *ds_out) {    \
    const int lid = (int)get_local_id(0);                                                       \
    const int vec_cols = SOURCE_LENGTH > 3 ? (SOURCE_LENGTH >> 2) : 0;                          \
    barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);                                        \
    for (int row = lid; row < height; row += WORKGROUP_SIZE) {                                  \
      __local const SOFTMAX_T *pr = p + row * SOURCE_LENGTH;                                    \
      dp_space SOFTMAX_T *dr = dp + row * SOURCE_LENGTH;                                        \
      float4 acc = (float4)(0.0f);                                                              \
      for (int i = 0; i < vec_cols; ++i) acc += SM_LOAD4(i, pr) * SM_LOAD4(i, dr);              \
      float sum = sum4_fp32(acc);                                                               \
      for (int c = 4 * vec_cols; c < SOURCE_LENGTH; ++c)                                        \
        sum += SM_LOAD1(c, pr) * SM_LOAD1(c, dr);                                               \
      row_sums[row] = sum;                                                                      \
    }                                                                                           \
    barrier(CLK_LOCAL_MEM_FENCE);                                                               \
    const int group = lid / DS_THREAD_WIDTH;                                                    \
    const int lane = lid % DS_THREAD_WIDTH;                                                     \
    if (group < DS_THREAD_HEIGHT) {                                                             \
      for (int row = group; row < height; row += DS_THREAD_HEIGHT) {                            \
        __local const SOFTMAX_T *pr = p + row * SOURCE_LENGTH;                                  \
        dp_space SOFTMAX_T *dr = dp + row * SOURCE_LENGTH;                                      \
        const float r = row_sums[row];                                                          \
        for (int i = lane; i < vec_cols; i += DS_THREAD_WIDTH) {                                \
          float4 ds = SM_LOAD4(i, pr) * (SM_LOAD4(i, dr) - r);                                  \
          SM_STORE4(ds, i, dr);                                                                 \
          if (ds_out) SM_STORE4(ds, i, ds_out + row * SOURCE_LENGTH);                           \
        }                                                                                       \
        for (int c = 4 * vec_cols + lane; c < SOURCE_LENGTH; c += DS_THREAD_WIDTH) {            \
          float ds = SM_LOAD1(c, pr) * (SM_LOAD1(c, dr) - r);                                   \
          SM_STORE1(ds, c, dr);                                                                 \
          if (ds_out) SM_STORE1(ds, c, ds_out + row * SOURCE_LENGTH);                           \
        }                                                                                       \
      }                                                                                         \
    }                                                                                           \
    barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);                                        \
  }
SDPA_DEFINE_GRAD_SCORES(sdpa_grad_scores, __local)
SDPA_DEFINE_GRAD_SCORES(sdpa_grad_scores_global, __global)
#endif  // SDPA_DTYPE

#endif  // __MIRA_CL_SDPA_COMMON_H__
