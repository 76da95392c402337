// #include "common.h"
// #include "ctc_common.h"

// CTC loss gradient with respect to the log-probabilities, one work-group of BLOCK_X_SIZE items
// per batch element b: the backward (beta) recursion in log space (the log-beta output [N, T, W']
// is filled with -inf beforehand; under USE_LOCAL_MEMORY the work happens in a local copy of
// width dp_width and every entry set is stored to the output as well), then per time step t and
// class c the log of the sum of alpha * beta over the positions s with l'(s) = c, and from it
//   grad(t, c) = (e^lp(t, c) - e^(A(t, c) + nll_b - lp(t, c))) * g_b * scale
// with scale 1 for reductions none and sum and 1 / (max(L_b, 1) * N) for the mean. Time steps
// from T_b on get 0. With ZERO_INFINITY an element whose loss is +inf gets 0 everywhere. An
// element whose lengths or labels lie outside the operands (ctc_common.h) reads nothing through
// them: its gradient is NaN.

#ifdef USE_LOCAL_MEMORY
#define CTC_LOCAL_PARAM __local float *local_data,
#else
#define CTC_LOCAL_PARAM
#endif

#define CTC_AT(base, stride_t, stride_s, t, s) \
  (*(__global float *)((base) + (t) * (stride_t) + (s) * (stride_s)))

__kernel __attribute__((reqd_work_group_size(BLOCK_X_SIZE, 1, 1))) void ctclossbackward(
    CTC_LOCAL_PARAM DECL_TENSOR1D(grad_out), DECL_TENSOR3D(input), DECL_CTC_TARGET(target),
    DECL_TENSOR1D(input_lengths), DECL_TENSOR1D(target_lengths),
    DECL_TENSOR1D(neg_log_likelihood), DECL_TENSOR3D(dynamic_programming), DECL_TENSOR3D(dp_beta),
    DECL_TENSOR3D(output), int blank, int max_input_length, int num_labels, int dp_width,
    int batch, int alpha_width) {
  const int b = get_global_id(1);
  const int lane = get_local_id(0);
  const CtcElement e = CTC_ELEMENT(b, max_input_length);
  const float nll = CONVERT(
      CTC_LOAD(DTYPE_NEG_LOG_LIKELIHOOD,
               neg_log_likelihood_ptr + neg_log_likelihood_first_element_offset,
               b * neg_log_likelihood_stride_x),
      float);
  const float g = CONVERT(
      CTC_LOAD(DTYPE_GRAD_OUT, grad_out_ptr + grad_out_first_element_offset,
               b * grad_out_stride_x),
      float);
  __global const uchar *lp = input_ptr + input_first_element_offset + b * input_stride_y;
  __global uchar *grad = output_ptr + output_first_element_offset + b * output_stride_y;
  __global const uchar *alpha = dynamic_programming_ptr +
                                dynamic_programming_first_element_offset +
                                b * dynamic_programming_stride_z;
  __global uchar *beta = dp_beta_ptr + dp_beta_first_element_offset + b * dp_beta_stride_z;
  const uint lp_t = input_stride_z, lp_c = input_stride_x;
  const uint g_t = output_stride_z, g_c = output_stride_x;
  const uint a_t = dynamic_programming_stride_y, a_s = dynamic_programming_stride_x;
  const uint b_t = dp_beta_stride_y, b_s = dp_beta_stride_x;
  const int tb = e.tb;
  const int top = 2 * e.lb;

  float fill = 0.0f;
  bool done = false;
  if (!e.valid) {
    fill = NAN;
    done = true;
  }
#ifdef ZERO_INFINITY
  if (nll == INFINITY) done = true;
#endif
  if (done) {
    for (int t = 0; t < max_input_length; ++t) {
      for (int c = lane; c < num_labels; c += BLOCK_X_SIZE) CTC_AT(grad, g_t, g_c, t, c) = fill;
    }
    return;
  }

  if (tb > 0) {
#ifdef USE_LOCAL_MEMORY
    for (int s = lane; s < dp_width; s += BLOCK_X_SIZE) {
      local_data[(tb - 1) * dp_width + s] = -INFINITY;
    }
#endif
    barrier(CTC_FENCE);
    if (lane == 0) {
      const float seed = CONVERT(CTC_LOAD(DTYPE_IN, lp, (tb - 1) * lp_t + blank * lp_c), float);
      CTC_AT(beta, b_t, b_s, tb - 1, top) = seed;
#ifdef USE_LOCAL_MEMORY
      local_data[(tb - 1) * dp_width + top] = seed;
#endif
      if (e.lb > 0) {
        const int c = ctc_label(&e, target_ptr + target_first_element_offset, top - 1, blank);
        const float seed_label =
            CONVERT(CTC_LOAD(DTYPE_IN, lp, (tb - 1) * lp_t + c * lp_c), float);
        CTC_AT(beta, b_t, b_s, tb - 1, top - 1) = seed_label;
#ifdef USE_LOCAL_MEMORY
        local_data[(tb - 1) * dp_width + top - 1] = seed_label;
#endif
      }
    }
    barrier(CTC_FENCE);
    for (int t = tb - 2; t >= 0; --t) {
      for (int s = lane; s <= top; s += BLOCK_X_SIZE) {
        const int c = ctc_label(&e, target_ptr + target_first_element_offset, s, blank);
        const bool skip = s < top - 1 && ctc_label(&e, target_ptr + target_first_element_offset,
                                                   s + 2, blank) != c;
#ifdef USE_LOCAL_MEMORY
        __local const float *next = local_data + (t + 1) * dp_width;
        const float b1 = next[s];
        const float b2 = s < top ? next[s + 1] : -INFINITY;
        const float b3 = skip ? next[s + 2] : -INFINITY;
#else
        const float b1 = CTC_AT(beta, b_t, b_s, t + 1, s);
        const float b2 = s < top ? CTC_AT(beta, b_t, b_s, t + 1, s + 1) : -INFINITY;
        const float b3 = skip ? CTC_AT(beta, b_t, b_s, t + 1, s + 2) : -INFINITY;
#endif
        const float lpc = CONVERT(CTC_LOAD(DTYPE_IN, lp, t * lp_t + c * lp_c), float);
        const float v = log_add3(b1, b2, b3) + lpc;
        const float stored = isnan(v) ? -INFINITY : v;
        CTC_AT(beta, b_t, b_s, t, s) = stored;
#ifdef USE_LOCAL_MEMORY
        local_data[t * dp_width + s] = stored;
#endif
      }
      barrier(CTC_FENCE);
    }
    // Each item owns whole time steps while it sums alpha * beta per class.
    for (int t = lane; t < tb; t += BLOCK_X_SIZE) {
      for (int c = 0; c < num_labels; ++c) CTC_AT(grad, g_t, g_c, t, c) = -INFINITY;
      for (int s = top; s >= 0; --s) {
        const int c = ctc_label(&e, target_ptr + target_first_element_offset, s, blank);
#ifdef USE_LOCAL_MEMORY
        const float bs = local_data[t * dp_width + s];
#else
        const float bs = CTC_AT(beta, b_t, b_s, t, s);
#endif
        const float p = bs + *(__global const float *)(alpha + t * a_t + s * a_s);
        const float a = CTC_AT(grad, g_t, g_c, t, c);
        CTC_AT(grad, g_t, g_c, t, c) = log_add3(a, p, -INFINITY);
      }
    }
    barrier(CTC_FENCE);
  }

  float scale = g;
#ifdef USE_REDUCTION_MEAN
  scale /= (float)max(e.lb, 1) * (float)batch;
#endif
  for (int t = 0; t < max_input_length; ++t) {
    for (int c = lane; c < num_labels; c += BLOCK_X_SIZE) {
      float r = 0.0f;
      if (t < tb) {
        const float q = CONVERT(CTC_LOAD(DTYPE_IN, lp, t * lp_t + c * lp_c), float);
        const float A = CTC_AT(grad, g_t, g_c, t, c);
        r = (exp_with_exp2(q) - exp_with_exp2(A + nll - q)) * scale;
      }
      CTC_AT(grad, g_t, g_c, t, c) = r;
    }
  }
}
