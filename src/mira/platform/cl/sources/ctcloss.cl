// #include "common.h"
// #include "ctc_common.h"

// CTC loss: the forward (alpha) recursion in log space over each batch element's extended label
// sequence. ctcloss_none runs one work-group of BLOCK_X_SIZE items per element and stores each
// element's loss; ctcloss_mean runs one 8 x 8 work-group whose rows take the elements in turn
// and stores their sum (divided by the target lengths and the batch under USE_REDUCTION_MEAN).
// The table alpha(t, s) of element b is the log-alpha output [N, T, W'] (filled with -inf
// beforehand); under USE_LOCAL_MEMORY the work happens in a local copy of width dp_width and
// every entry set is stored to the output as well. An element whose lengths or labels lie
// outside the operands (see ctc_common.h) reads nothing through them: its loss is NaN.

#ifdef USE_LOCAL_MEMORY
#define CTC_LOCAL_PARAM __local float *local_data,
#else
#define CTC_LOCAL_PARAM
#endif

// Runs the recursion for element e with `lanes` items (this one is `lane`); every item of the
// group passes 2 + (steps - 1) barriers, steps being the same for the whole group and at least
// e's T_b. Returns the element's loss (meaningful in lane 0).
inline float ctc_forward(const CtcElement *e, int lane, int lanes, int steps, int blank,
                         __global const uchar *lp, uint lp_stride_t, uint lp_stride_c,
                         __global const uchar *target, __global uchar *alpha,
                         uint alpha_stride_t, uint alpha_stride_s, __local float *slab,
                         int width) {
  const int tb = e->tb;
  const int top = 2 * e->lb;
#ifdef USE_LOCAL_MEMORY
  for (int s = lane; tb > 0 && s < width; s += lanes) slab[s] = -INFINITY;
#endif
  barrier(CTC_FENCE);
  if (lane == 0 && tb > 0) {
    const float a0 = CONVERT(CTC_LOAD(DTYPE_IN, lp, blank * lp_stride_c), float);
    *(__global float *)alpha = a0;
#ifdef USE_LOCAL_MEMORY
    slab[0] = a0;
#endif
    if (e->lb > 0) {
      const int c = ctc_label(e, target, 1, blank);
      const float a1 = CONVERT(CTC_LOAD(DTYPE_IN, lp, c * lp_stride_c), float);
      *(__global float *)(alpha + alpha_stride_s) = a1;
#ifdef USE_LOCAL_MEMORY
      slab[1] = a1;
#endif
    }
  }
  barrier(CTC_FENCE);
  for (int t = 1; t < steps; ++t) {
    if (t < tb) {
      for (int s = lane; s <= top; s += lanes) {
        const int c = ctc_label(e, target, s, blank);
#ifdef USE_LOCAL_MEMORY
        __local const float *prev = slab + (t - 1) * width;
        const float a1 = prev[s];
        const float a2 = s >= 1 ? prev[s - 1] : -INFINITY;
        const float a3 =
            s >= 2 && ctc_label(e, target, s - 2, blank) != c ? prev[s - 2] : -INFINITY;
#else
        __global const uchar *prev = alpha + (t - 1) * alpha_stride_t;
        const float a1 = *(__global const float *)(prev + s * alpha_stride_s);
        const float a2 =
            s >= 1 ? *(__global const float *)(prev + (s - 1) * alpha_stride_s) : -INFINITY;
        const float a3 = s >= 2 && ctc_label(e, target, s - 2, blank) != c
                             ? *(__global const float *)(prev + (s - 2) * alpha_stride_s)
                             : -INFINITY;
#endif
        const float lpc = CONVERT(CTC_LOAD(DTYPE_IN, lp, t * lp_stride_t + c * lp_stride_c), float);
        const float a = log_add3(a1, a2, a3) + lpc;
        const float stored = isnan(a) ? -INFINITY : a;
        *(__global float *)(alpha + t * alpha_stride_t + s * alpha_stride_s) = stored;
#ifdef USE_LOCAL_MEMORY
        slab[t * width + s] = stored;
#endif
      }
    }
    barrier(CTC_FENCE);
  }
  if (!e->valid) return NAN;
  if (tb == 0) return e->lb == 0 ? 0.0f : INFINITY;
  __global const uchar *last = alpha + (tb - 1) * alpha_stride_t;
  if (e->lb == 0) return -*(__global const float *)last;
  const float l1 = *(__global const float *)(last + top * alpha_stride_s);
  const float l2 = *(__global const float *)(last + (top - 1) * alpha_stride_s);
  float m = fmax(l1, l2);
  if (m == -INFINITY) m = 0.0f;
  const float loss = -(log(exp_with_exp2(l1 - m) + exp_with_exp2(l2 - m)) + m);
  return isnan(loss) ? INFINITY : loss;
}

#define CTC_FORWARD(e, b, lane, lanes, steps, slab)                                            \
  ctc_forward(&(e), (lane), (lanes), (steps), blank,                                          \
              input_ptr + input_first_element_offset + (b) * input_stride_y, input_stride_z,  \
              input_stride_x, target_ptr + target_first_element_offset,                       \
              dynamic_programming_ptr + dynamic_programming_first_element_offset +            \
                  (b) * dynamic_programming_stride_z,                                         \
              dynamic_programming_stride_y, dynamic_programming_stride_x, (slab), dp_width)

#define STORE_LOSS(value, b)                                                                  \
  VSTORE_TYPED(DTYPE_OUT, 1)                                                                  \
  (CONVERT((value), DECL_VEC_TYPE(DTYPE_OUT, 1)), 0,                                          \
   (__global DTYPE_OUT *)(output_ptr + output_first_element_offset + (b) * output_stride_x))

__kernel __attribute__((reqd_work_group_size(BLOCK_X_SIZE, 1, 1))) void ctcloss_none(
    CTC_LOCAL_PARAM DECL_TENSOR3D(input), DECL_CTC_TARGET(target), DECL_TENSOR1D(input_lengths),
    DECL_TENSOR1D(target_lengths), DECL_TENSOR3D(dynamic_programming), DECL_TENSOR1D(output),
    int blank, int batch, int t, int dp_width, int num_labels, int alpha_width) {
  const int b = get_global_id(1);
  const int lane = get_local_id(0);
  const CtcElement e = CTC_ELEMENT(b, t);
#ifdef USE_LOCAL_MEMORY
  __local float *slab = local_data;
#else
  __local float *slab = 0;
#endif
  const float loss = CTC_FORWARD(e, b, lane, BLOCK_X_SIZE, max(e.tb, 1), slab);
  if (lane == 0) STORE_LOSS(loss, b);
}

// Rows take the elements y, y + 8, ... in rounds of eight; in each round every row passes as
// many barriers as the longest element of the round needs. Row y works in slab y.
__kernel __attribute__((reqd_work_group_size(BLOCK_X_SIZE, BLOCK_Y_SIZE, 1))) void ctcloss_mean(
    CTC_LOCAL_PARAM DECL_TENSOR3D(input), DECL_CTC_TARGET(target), DECL_TENSOR1D(input_lengths),
    DECL_TENSOR1D(target_lengths), DECL_TENSOR3D(dynamic_programming), DECL_TENSOR1D(output),
    int blank, int batch, int t, int dp_width, int num_labels, int alpha_width) {
  __local float sums[BLOCK_Y_SIZE];
  const int lane = get_local_id(0);
  const int row = get_local_id(1);
#ifdef USE_LOCAL_MEMORY
  __local float *slab = local_data + row * t * dp_width;
#else
  __local float *slab = 0;
#endif
  float sum = 0.0f;
  for (int first = 0; first < batch; first += BLOCK_Y_SIZE) {
    int steps = 1;
    for (int r = 0; r < BLOCK_Y_SIZE && first + r < batch; ++r) {
      const long tb = CONVERT(CTC_LOAD(DTYPE_IN_LENGTH,
                                       input_lengths_ptr + input_lengths_first_element_offset,
                                       (first + r) * input_lengths_stride_x),
                              long);
      steps = max(steps, (int)clamp(tb, 0L, (long)t));
    }
    const int b = first + row;
    CtcElement e;
    if (b < batch) {
      e = CTC_ELEMENT(b, t);
    } else {
      e.tb = 0;
      e.lb = 0;
      e.labels = 0;
      e.label_step = 0;
      e.valid = false;
    }
    float loss = CTC_FORWARD(e, b < batch ? b : 0, lane, BLOCK_X_SIZE, steps, slab);
#ifdef USE_REDUCTION_MEAN
    if (e.lb > 0) loss /= (float)e.lb;
#endif
    if (b < batch) sum += loss;
  }
  if (lane == 0) sums[row] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int stride = BLOCK_Y_SIZE / 2; stride > 0; stride /= 2) {
    if (lane == 0 && row < stride) sums[row] += sums[row + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lane == 0 && row == 0) {
    float total = sums[0];
#ifdef USE_REDUCTION_MEAN
    total /= (float)batch;
#endif
    STORE_LOSS(total, 0);
  }
}
