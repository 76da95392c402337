// Shared pieces of the GPT-J sources: the 1 x 1 convolution of a channel-major activation block
// with one encoded 128-row weight tile, the rotary embedding of a head, GELU, the masked softmax
// of a score row and the moments of a layer-norm row. Activations are half, read and written through the common.h macros.
#ifndef __MIRA_CL_GPTJ_COMMON_H__
#define __MIRA_CL_GPTJ_COMMON_H__

#define GPTJ_TILE 128
#define SQRT_2_RCP_PI 0.7978845834732056f

// out (128 rows of `cols`, rows `out_stride` elements apart, in `space` memory of element type
// `out_type` of `out_size` bytes) = rescale(W x act) + bias, act being `channels` half rows of
// `cols` (rows `act_stride` elements apart) and W the encoded tile at `coef`.
#define GPTJ_CONV_TILE(name, act, channels, cols, act_stride, coef, space, out_type, out_size, out, \
                       out_stride, multiplier, zero_point, event_id)                                \
  TC_WRAP_FRAGMENT_4D_STRIDE(name##_in, 0, channels, 1, cols, 0, (act_stride) * 2,                 \
                             (cols) * 2, 2, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF,                    \
                             (__global uchar *)(act), 0);                                           \
  TC_WRAP_FRAGMENT_4D(name##_w, GPTJ_TILE, channels, 1, 1, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, \
                      (__global uchar *)(coef), 0);                                                 \
  TC_WRAP_FRAGMENT_4D_STRIDE(name##_out, 0, GPTJ_TILE, 1, cols, 0, (out_stride) * (out_size),      \
                             (cols) * (out_size), out_size, space, out_type, (out), 0);             \
  tc_fusion_data_t name##_fusion = {0};                                                             \
  name##_fusion.version = TC_FUSION_VERSION;                                                        \
  TC_FUSION_RESCALE(name##_fusion, multiplier, zero_point);                                         \
  tc_event_t name = tc_conv2d(name##_in, name##_w, 1, (int4)(0, 0, 0, 0), TC_PAD_MODE_CONST, 0, 0,  \
                              1, CACHE_MODE, name##_fusion, TC_EMPTY_FRAGMENT, name##_out,          \
                              event_id)

static inline float GPTJGelu(float x) {
  const float u = SQRT_2_RCP_PI * (x + 0.044715f * x * x * x);
  // tanh(u) = 1 - 2 / (e^(2u) + 1), through exp2; saturates cleanly at both ends.
  const float e = exp2(2.0f * u * M_LOG2E_F);
  return 0.5f * x * (2.0f - 2.0f / (e + 1.0f));
}

// GELU in place over `rows` rows of `cols` halves, `stride` apart.
static inline void GPTJGeluRows(__global half *rows_at, int rows, int cols, int stride) {
  barrier(CLK_GLOBAL_MEM_FENCE);
  for (int index = get_local_id(0); index < rows * cols; index += get_local_size(0)) {
    const size_t at = (size_t)(index / cols) * stride + index % cols;
    VSTORE_TYPED(half, 1)(GPTJGelu(VLOAD_TYPED(half, 1)(at, rows_at)), at, rows_at);
  }
  barrier(CLK_GLOBAL_MEM_FENCE);
}

// Rotates rows 2i and 2i + 1 (i below rope_length / 2) of a head in place, column t with rotary
// row t (rope_length halves: the sines, then the cosines).
static inline void GPTJRotate(__global half *head, int stride, int cols,
                              __global const half *rope, int rope_length) {
  barrier(CLK_GLOBAL_MEM_FENCE);
  const int pairs = rope_length / 2;
  for (int index = get_local_id(0); index < pairs * cols; index += get_local_size(0)) {
    const int i = index / cols;
    const int t = index % cols;
    const float b = VLOAD_TYPED(half, 1)((size_t)t * rope_length + i, rope);
    const float a = VLOAD_TYPED(half, 1)((size_t)t * rope_length + pairs + i, rope);
    const size_t r0 = (size_t)(2 * i) * stride + t;
    const size_t r1 = r0 + stride;
    const float x0 = VLOAD_TYPED(half, 1)(r0, head);
    const float x1 = VLOAD_TYPED(half, 1)(r1, head);
    VSTORE_TYPED(half, 1)(a * x0 - b * x1, r0, head);
    VSTORE_TYPED(half, 1)(a * x1 + b * x0, r1, head);
  }
  barrier(CLK_GLOBAL_MEM_FENCE);
}

// Masked softmax of one query's scores over `keys` keys, in place (one work-item per row):
// score * REV_DIV_SCALE + mask where the flag is non-zero, else SELECT_VAL + mask; optionally
// clamped to the half range.
static inline void GPTJSoftmaxRow(__local float *scores, int keys, __global const uchar *flags,
                                  __global const half *mask, bool clamp_to_half) {
  float best = -INFINITY;
  for (int j = 0; j < keys; ++j) {
    float s = (flags[j] ? scores[j] * REV_DIV_SCALE : SELECT_VAL) + VLOAD_TYPED(half, 1)(j, mask);
    if (clamp_to_half) s = clamp(s, -65504.0f, 65504.0f);
    scores[j] = s;
    best = fmax(best, s);
  }
  float sum = 0.0f;
  for (int j = 0; j < keys; ++j) {
    scores[j] = exp2((scores[j] - best) * M_LOG2E_F);
    sum += scores[j];
  }
  for (int j = 0; j < keys; ++j) scores[j] /= sum;
}

// Mean and rstd of one row, reduced over the work-group; every item gets both.
static inline float2 GPTJRowMoments(__global const half *row, int width, __local float *sums,
                             __local float *squares, float eps) {
  const int lx = get_local_id(0);
  float sum = 0.0f, square = 0.0f;
  for (int c = lx; c < width; c += WORKGROUP_SIZE) {
    const float x = VLOAD_TYPED(half, 1)(c, row);
    sum += x;
    square += x * x;
  }
  sums[lx] = sum;
  squares[lx] = square;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int step = WORKGROUP_SIZE / 2; step > 0; step >>= 1) {
    if (lx < step) {
      sums[lx] += sums[lx + step];
      squares[lx] += squares[lx + step];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float mean = sums[0] / width;
  const float rstd = rsqrt(squares[0] / width - mean * mean + eps);
  barrier(CLK_LOCAL_MEM_FENCE);
  return (float2)(mean, rstd);
}

#endif  // __MIRA_CL_GPTJ_COMMON_H__
