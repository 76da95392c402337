// #include "common.h"
// #include "norm_common.h"

// Gradients of layer normalisation over the rows of the (R, N) views, from the output gradient
// dy, the input x and the row statistics mean and rstd saved by the forward pass, in COMPUTE_TYPE.
//   X_BACKWARD:  layernorm_backward_grad_x, one work-group of BLOCK_SIZE items per row. A row
//                of finite x, dy and weight with finite statistics and sums takes
//                dx = rstd / N * (N * g - sum(g) - xhat * sum(g * xhat)), g = dy * weight,
//                xhat = (x - mean) * rstd, which stays finite where the right value does; one
//                whose sums pass the range takes the same form with every factor split into its
//                significand and exponent. Any other row (an operand or statistic that is not
//                finite) takes the framework's dx = a * dy * weight + b * x + c with a = rstd,
//                ds = sum(dy * x * weight), db = sum(dy * weight), b = (db * mean - ds) * a^3 / N,
//                c = -b * mean - db * a / N, so that infinities and NaN spread as they do there;
//                where a row has terms of an infinite or NaN operand, ds and db are their sums.
//                x, dy and the weight are kept in local memory as the USE_*_SHARE_MEMORY options
//                allow.
//   WB_BACKWARD: layernorm_backward_grad_wb, one item per vector of columns summing over the
//                rows: dweight = sum(dy * xhat) (SAVE_WEIGHT), xhat as above where x, dy and the
//                row's statistics are finite, fma(rstd, x, -rstd * mean) otherwise;
//                dbias = sum(dy) (SAVE_BIAS).

#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef GRAD_DTYPE
#error "Missing GRAD_DTYPE"
#endif
#ifndef MEAN_DTYPE
#error "Missing MEAN_DTYPE"
#endif
#ifndef RSTD_DTYPE
#error "Missing RSTD_DTYPE"
#endif

// `right` in the lanes where v is finite (PICK_FINITE) or 0 (PICK_ZERO), `other` in the rest.
#if VEC_SIZE == 1
#define PICK_FINITE(v, right, other) (isfinite(v) ? (right) : (other))
#define PICK_ZERO(v, right, other) ((v) == (COMPUTE_TYPE)0 ? (right) : (other))
#else
#define PICK_FINITE(v, right, other) select((other), (right), isfinite(v))
#define PICK_ZERO(v, right, other) select((other), (right), (v) == (FVEC)0)
#endif

#ifdef X_BACKWARD
#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef BLOCK_SIZE
#error "Missing BLOCK_SIZE"
#endif

#ifdef USE_INPUT_SHARE_MEMORY
#define X_SHARE_ARG __local FVEC *__share_x,
#else
#define X_SHARE_ARG
#endif
#ifdef USE_GRAD_SHARE_MEMORY
#define GRAD_SHARE_ARG __local FVEC *__share_grad,
#else
#define GRAD_SHARE_ARG
#endif
#ifdef USE_WEIGHT_SHARE_MEMORY
#define W_SHARE_ARG __local FVEC *__share_w,
#else
#define W_SHARE_ARG
#endif
#ifdef USE_WEIGHT
#define WEIGHT_ARG DECL_TENSOR1D(weight),
#define WEIGHT_AT(ptr, i) LOAD_F(WEIGHT_DTYPE, ptr, i)
#else
#define WEIGHT_ARG
#define WEIGHT_AT(ptr, i) ((FVEC)((COMPUTE_TYPE)1))
#endif

__kernel __attribute__((reqd_work_group_size(BLOCK_SIZE, 1, 1))) void layernorm_backward_grad_x(
    X_SHARE_ARG GRAD_SHARE_ARG W_SHARE_ARG DECL_TENSOR2D(grad), DECL_TENSOR2D(src),
    DECL_TENSOR1D(mean), DECL_TENSOR1D(rstd), WEIGHT_ARG DECL_TENSOR2D(dst),
    int mult_of_vector_size, float normalized_size, float inv_normalized_size) {
  __local FVEC sum_grad_local[BLOCK_SIZE];
  __local FVEC sum_c1_local[BLOCK_SIZE];
  const int lid = get_local_id(0);
  const int row = get_global_id(1);
  __global uchar* grad_row = grad_ptr + row * grad_stride_y;
  __global uchar* src_row = src_ptr + row * src_stride_y;
  __global uchar* dst_row = dst_ptr + row * dst_stride_y;
  __global GRAD_DTYPE* grad_main = (__global GRAD_DTYPE*)grad_row + VEC_SIZE_LEFTOVER;
  __global IN_DTYPE* src_main = (__global IN_DTYPE*)src_row + VEC_SIZE_LEFTOVER;
  __global DTYPE* dst_main = (__global DTYPE*)dst_row + VEC_SIZE_LEFTOVER;
#ifdef USE_WEIGHT
  __global uchar* w_row = weight_ptr;
  __global WEIGHT_DTYPE* w_main = (__global WEIGHT_DTYPE*)weight_ptr + VEC_SIZE_LEFTOVER;
#endif
  const COMPUTE_TYPE mean_value = LOAD_ONE_F(MEAN_DTYPE, mean_ptr, row);
  const COMPUTE_TYPE rstd_value = LOAD_ONE_F(RSTD_DTYPE, rstd_ptr, row);
  // N is exact in either type.
  const COMPUTE_TYPE n = (COMPUTE_TYPE)normalized_size;
  const COMPUTE_TYPE inv_n = INV_COUNT(ROW_ELEMENTS(mult_of_vector_size), inv_normalized_size);
  // xhat = (x - mean) * rstd, from halves where x - mean alone passes the range (x of -FLT_MAX
  // about a mean of 1e37): exact, and an infinity only where xhat is beyond the range.
#define XHAT(x)                                                                             \
  PICK_FINITE((x) - mean_value, ((x) - mean_value) * rstd_value,                            \
              (((x) * (COMPUTE_TYPE)0.5 - mean_value * (COMPUTE_TYPE)0.5) * rstd_value) *   \
                  (COMPUTE_TYPE)2)

  // Sums of g, of g * x, of g * xhat, and of (v - v) over every operand v: 0 where all are
  // finite, NaN otherwise.
  FVEC sum_g = (COMPUTE_TYPE)0;
  FVEC sum_gx = (COMPUTE_TYPE)0;
  FVEC sum_gxhat = (COMPUTE_TYPE)0;
  FVEC probe = (COMPUTE_TYPE)0;
#if VEC_SIZE_LEFTOVER != 0
  if (lid == 0) {
    FVEC x = LOAD_F(IN_DTYPE, src_row, 0);
    FVEC dy = LOAD_F(GRAD_DTYPE, grad_row, 0);
    FVEC w = WEIGHT_AT(w_row, 0);
    sum_g.s0 = HEAD_SUM(dy * w);
    sum_gx.s0 = HEAD_SUM(dy * x * w);
    sum_gxhat.s0 = HEAD_SUM(dy * w * XHAT(x));
    probe.s0 = HEAD_SUM((x - x) + (dy - dy) + (w - w));
  }
#endif
  for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
    FVEC x = LOAD_F(IN_DTYPE, src_main, i);
    FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
    FVEC w = WEIGHT_AT(w_main, i);
#ifdef USE_INPUT_SHARE_MEMORY
    __share_x[i] = x;
#endif
#ifdef USE_GRAD_SHARE_MEMORY
    __share_grad[i] = dy;
#endif
#ifdef USE_WEIGHT_SHARE_MEMORY
    __share_w[i] = w;
#endif
    sum_g += dy * w;
    sum_gx += dy * x * w;
    sum_gxhat += dy * w * XHAT(x);
    probe += (x - x) + (dy - dy) + (w - w);
  }
  COMPUTE_TYPE db = reduce_sum(sum_grad_local, sum_g, lid);
  COMPUTE_TYPE ds = reduce_sum(sum_c1_local, sum_gx, lid);
  const COMPUTE_TYPE c2 = reduce_sum(sum_grad_local, sum_gxhat, lid);
  // Where the sums of that form leave the compute type's range there is no right value to give
  // either: such rows spread their infinities as the framework's do.
  const bool operands_finite = reduce_sum(sum_c1_local, probe, lid) == (COMPUTE_TYPE)0 &&
                               isfinite(mean_value) && isfinite(rstd_value);
  if (!operands_finite) {
    // db and ds of a row with an infinite or NaN operand are the sums of their terms that have
    // one, wherever there are such terms (each an infinity or NaN): the other terms' exact sum
    // is finite, and a finite product past the range (dy * x of 3e38 and 2) must not cancel
    // such a term to NaN as its rounded infinity does. Rows without them keep the sums above.
    FVEC g_special = (COMPUTE_TYPE)0;
    FVEC gx_special = (COMPUTE_TYPE)0;
#define SPECIAL_G(dy, w) PICK_FINITE(((dy) - (dy)) + ((w) - (w)), (FVEC)0, (dy) * (w))
#define SPECIAL_GX(x, dy, w) \
  PICK_FINITE(((x) - (x)) + ((dy) - (dy)) + ((w) - (w)), (FVEC)0, (dy) * (x) * (w))
#if VEC_SIZE_LEFTOVER != 0
    if (lid == 0) {
      const FVEC x = LOAD_F(IN_DTYPE, src_row, 0);
      const FVEC dy = LOAD_F(GRAD_DTYPE, grad_row, 0);
      const FVEC w = WEIGHT_AT(w_row, 0);
      g_special.s0 = HEAD_SUM(SPECIAL_G(dy, w));
      gx_special.s0 = HEAD_SUM(SPECIAL_GX(x, dy, w));
    }
#endif
    for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
      const FVEC x = LOAD_F(IN_DTYPE, src_main, i);
      const FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
      const FVEC w = WEIGHT_AT(w_main, i);
      g_special += SPECIAL_G(dy, w);
      gx_special += SPECIAL_GX(x, dy, w);
    }
#undef SPECIAL_G
#undef SPECIAL_GX
    const COMPUTE_TYPE db_special = reduce_sum(sum_grad_local, g_special, lid);
    const COMPUTE_TYPE ds_special = reduce_sum(sum_c1_local, gx_special, lid);
    if (db_special != (COMPUTE_TYPE)0 || isnan(db_special)) db = db_special;
    if (ds_special != (COMPUTE_TYPE)0 || isnan(ds_special)) ds = ds_special;
  }
  // Finite operands whose products g = dy * w or sums pass the range (dy of FLT_MAX, or xhat of
  // 1e38 from statistics that are not the row's) are taken again one element at a time, each
  // factor split into its significand and exponent: sum(g) and sum(g * xhat) are summed scaled
  // by their largest term's power of two, and each dx = rstd / N * (N * g - sum(g) - xhat *
  // sum(g * xhat)) is scaled back once its terms are combined: the exact value rounded, an
  // infinity only beyond the range, terms below the largest by more than the type's span lost.
  const bool split = operands_finite && !(isfinite(db) && isfinite(c2));
  if (split && lid == 0) {
    const int count = ROW_ELEMENTS(mult_of_vector_size);
#define NO_EXP (-100000)
#define EXP1(v) ((v) == (COMPUTE_TYPE)0 ? NO_EXP : ilogb(v))
#define SIG1(v) ((v) == (COMPUTE_TYPE)0 ? (v) : ldexp((v), -ilogb(v)))
    // xhat = (x - mean) * rstd as significand * 2^exponent (x - mean from halves where it
    // passes the range), never overflowing.
#define XHAT_SPLIT(x, sig, ex)                                                         \
  {                                                                                    \
    const COMPUTE_TYPE d = (x) - mean_value;                                           \
    const COMPUTE_TYPE h = (x) * (COMPUTE_TYPE)0.5 - mean_value * (COMPUTE_TYPE)0.5;   \
    const bool whole = isfinite(d);                                                    \
    sig = (whole ? SIG1(d) : SIG1(h)) * SIG1(rstd_value);                              \
    ex = sig == (COMPUTE_TYPE)0 ? NO_EXP                                               \
                                : (whole ? ilogb(d) : ilogb(h) + 1) + ilogb(rstd_value); \
  }
#ifdef USE_WEIGHT
#define W1(e) LOAD_ONE_F(WEIGHT_DTYPE, w_row, e)
#else
#define W1(e) ((COMPUTE_TYPE)1)
#endif
    // dy, w and xhat's significand xs and exponent xe of element e
#define ELEMENT_OPERANDS(e)                                      \
  const COMPUTE_TYPE dy = LOAD_ONE_F(GRAD_DTYPE, grad_row, e);   \
  const COMPUTE_TYPE w = W1(e);                                  \
  COMPUTE_TYPE xs;                                               \
  int xe;                                                        \
  XHAT_SPLIT(LOAD_ONE_F(IN_DTYPE, src_row, e), xs, xe)
    // the largest terms' exponents of sum(g) and sum(g * xhat)
    int kg = NO_EXP, kc = NO_EXP;
    for (int e = 0; e < count; ++e) {
      ELEMENT_OPERANDS(e)
      const int eg = max(EXP1(dy) + EXP1(w), NO_EXP);
      kg = max(kg, eg);
      kc = max(kc, eg == NO_EXP || xe == NO_EXP ? NO_EXP : eg + xe);
    }
    // g * 2^-kg and g * xhat * 2^-kc of element e
#define G_SCALED(dy, w) ldexp(SIG1(dy) * SIG1(w), EXP1(dy) + EXP1(w) - kg)
    // sum(g) * 2^-kg and sum(g * xhat) * 2^-kc
    COMPUTE_TYPE sum_g1 = (COMPUTE_TYPE)0, sum_c1 = (COMPUTE_TYPE)0;
    for (int e = 0; e < count; ++e) {
      ELEMENT_OPERANDS(e)
      sum_g1 += G_SCALED(dy, w);
      sum_c1 += ldexp(SIG1(dy) * SIG1(w) * xs, EXP1(dy) + EXP1(w) + xe - kc);
    }
    const COMPUTE_TYPE r_sig = SIG1(rstd_value) * inv_n;
    const int r_exp = EXP1(rstd_value);
    for (int e = 0; e < count; ++e) {
      ELEMENT_OPERANDS(e)
      // N * g - sum(g) at 2^kg, and xhat * sum(g * xhat) at 2^(kc + xhat's exponent)
      const COMPUTE_TYPE t1 = G_SCALED(dy, w) * n - sum_g1;
      const COMPUTE_TYPE t2 = xs * sum_c1;
      const int k = max(max(kg + EXP1(t1), kc + xe + EXP1(t2)), NO_EXP);
      const COMPUTE_TYPE inner = ldexp(t1, kg - k) - ldexp(t2, kc + xe - k);
      STORE_ONE_F(DTYPE, ldexp(r_sig * inner, k + r_exp), dst_row, e);
    }
#undef G_SCALED
#undef ELEMENT_OPERANDS
#undef W1
#undef XHAT_SPLIT
#undef SIG1
#undef EXP1
#undef NO_EXP
  }
  const bool finite = operands_finite && isfinite(db) && isfinite(c2);
  // Finite rows: dx = rstd1 * (dy * w * n - db - xhat * c2). Others: a * dy * w + b * x + c,
  // with the framework's fused products (they decide where an infinity times a rounding
  // residue gives an infinity rather than NaN).
  const COMPUTE_TYPE a = rstd_value;
  const COMPUTE_TYPE rstd1 = rstd_value * inv_n;
  const COMPUTE_TYPE b = fma(db, mean_value, -ds) * a * a * a * inv_n;
  const COMPUTE_TYPE c = fma(-b, mean_value, -(db * a * inv_n));
#define GRAD_X_RIGHT(x, dy, w) (rstd1 * ((dy) * (w) * n - db - XHAT(x) * c2))
#define GRAD_X_FRAMEWORK(x, dy, w) (fma((FVEC)b, (x), a * (dy) * (w)) + c)
  // A finite row's value that overflows on the way (xhat * c2 past the range) is taken again with
  // rstd1 applied to each term first; only one that still overflows takes the framework's form.
  const COMPUTE_TYPE db1 = db * rstd1;
  const COMPUTE_TYPE c21 = c2 * rstd1;
#define GRAD_X_SPLIT(x, dy, w) ((dy) * (w) * rstd_value - db1 - XHAT(x) * c21)
#define GRAD_X_FINITE(x, dy, w) \
  PICK_FINITE(GRAD_X_SPLIT(x, dy, w), GRAD_X_SPLIT(x, dy, w), GRAD_X_FRAMEWORK(x, dy, w))
#define GRAD_X(x, dy, w)                                                        \
  (finite ? PICK_FINITE(GRAD_X_RIGHT(x, dy, w), GRAD_X_RIGHT(x, dy, w),         \
                        GRAD_X_FINITE(x, dy, w))                                \
          : GRAD_X_FRAMEWORK(x, dy, w))

  if (!split) {
#if VEC_SIZE_LEFTOVER != 0
    if (lid == 0) {
      FVEC x = LOAD_F(IN_DTYPE, src_row, 0);
      FVEC dy = LOAD_F(GRAD_DTYPE, grad_row, 0);
      STORE_HEAD_F(DTYPE, GRAD_X(x, dy, WEIGHT_AT(w_row, 0)), dst_row);
    }
#endif
    for (int i = lid; i < mult_of_vector_size; i += BLOCK_SIZE) {
#ifdef USE_INPUT_SHARE_MEMORY
      FVEC x = __share_x[i];
#else
      FVEC x = LOAD_F(IN_DTYPE, src_main, i);
#endif
#ifdef USE_GRAD_SHARE_MEMORY
      FVEC dy = __share_grad[i];
#else
      FVEC dy = LOAD_F(GRAD_DTYPE, grad_main, i);
#endif
#ifdef USE_WEIGHT_SHARE_MEMORY
      FVEC w = __share_w[i];
#else
      FVEC w = WEIGHT_AT(w_main, i);
#endif
      STORE_F(DTYPE, GRAD_X(x, dy, w), dst_main, i);
    }
  }
}
#endif  // X_BACKWARD

#ifdef WB_BACKWARD
#ifdef SAVE_WEIGHT
#define GRAD_WEIGHT_ARG DECL_TENSOR1D(weight),
#else
#define GRAD_WEIGHT_ARG
#endif
#ifdef SAVE_BIAS
#define GRAD_BIAS_ARG DECL_TENSOR1D(bias),
#else
#define GRAD_BIAS_ARG
#endif

__kernel void layernorm_backward_grad_wb(DECL_TENSOR2D(grad), DECL_TENSOR2D(src),
                                         DECL_TENSOR1D(mean), DECL_TENSOR1D(rstd),
                                         GRAD_WEIGHT_ARG GRAD_BIAS_ARG long m_size, int items) {
  const int k = get_global_id(0);
  if (k >= items) return;
  const int first = VEC_FIRST(k);
  __global uchar* grad_col = grad_ptr + first * (int)sizeof(GRAD_DTYPE);
  __global uchar* src_col = src_ptr + first * (int)sizeof(IN_DTYPE);
  // Each column sum keeps the terms of finite operands apart from those of an infinite or NaN
  // one: the former may overflow on the way, and that infinity must not cancel an infinite term
  // to NaN. A sum of finite terms that overflowed on the way (MAX + MAX - MAX) is taken again in a
  // second pass with every such term scaled by 2^-32 (exact but for the tiniest): the exact sum
  // rounded, infinite only where it lies beyond the range. The infinite terms are taken in the
  // framework's form; a finite term that is an infinity only in that form (a large dy times the
  // rounding residue of rstd * mean at x == mean) joins them, as it meets them there.
  FVEC dw, dw_first, db, db_first;
  FVEC dw_special = (COMPUTE_TYPE)0;
  FVEC dw_past = (COMPUTE_TYPE)0;
  FVEC db_special = (COMPUTE_TYPE)0;
  for (int pass = 0; pass < 2; ++pass) {
    const COMPUTE_TYPE down = pass == 0 ? (COMPUTE_TYPE)1 : (COMPUTE_TYPE)0x1p-32;
    dw = (COMPUTE_TYPE)0;
    db = (COMPUTE_TYPE)0;
    for (long y = 0; y < m_size; ++y) {
      FVEC dy = LOAD_F(GRAD_DTYPE, grad_col + y * grad_stride_y, 0);
#ifdef SAVE_WEIGHT
      // dy * (x - mean) * rstd where all four are finite (unless x - mean overflows: a zero
      // rstd then gives 0, not NaN); otherwise the framework's dy * fma(rstd, x, -rstd * mean),
      // whose rounding residue decides between an infinity and NaN where dy is infinite, unless
      // that form overflows (rstd * mean past the range) where x - mean does not: an infinite
      // dy times the exact 0 of x at the mean is NaN, as the rows of finite dy are not the
      // form's infinities either.
      const COMPUTE_TYPE a = LOAD_ONE_F(RSTD_DTYPE, rstd_ptr, y);
      const COMPUTE_TYPE m = LOAD_ONE_F(MEAN_DTYPE, mean_ptr, y);
      const FVEC x = LOAD_F(IN_DTYPE, src_col + y * src_stride_y, 0);
      const FVEC spread = fma((FVEC)a, x, (FVEC)(-a * m));
      const FVEC centred = (x - m) * a;
      const FVEC xhat = PICK_FINITE(centred, centred, spread);
      // 0 in the lanes whose operands are all finite, NaN in the others.
      const FVEC probe = (x - x) + (dy - dy) + ((m - m) + (a - a));
      if (pass == 0) {
        const FVEC term = dy * PICK_FINITE(probe, xhat, PICK_FINITE(spread, spread, xhat));
        dw += PICK_FINITE(probe, term, (FVEC)0);
        dw_special += PICK_FINITE(probe, (FVEC)0, term);
        const FVEC framework = dy * spread;
        dw_past += PICK_FINITE(probe, PICK_FINITE(term, PICK_FINITE(framework, (FVEC)0, framework),
                                                  (FVEC)0),
                               (FVEC)0);
      } else {
        dw += PICK_FINITE(probe, (dy * down) * xhat, (FVEC)0);
      }
#endif
      db += PICK_FINITE(dy, dy * down, (FVEC)0);
      if (pass == 0) db_special += PICK_FINITE(dy, (FVEC)0, dy);
    }
    if (pass == 0) {
      if (!isnan(SUM_LANES(dw - dw) + SUM_LANES(db - db))) break;
      dw_first = dw;
      db_first = db;
    } else {
      dw = PICK_FINITE(dw_first, dw_first, dw * (COMPUTE_TYPE)0x1p32);
      db = PICK_FINITE(db_first, db_first, db * (COMPUTE_TYPE)0x1p32);
    }
  }
#ifdef SAVE_WEIGHT
  STORE_F(WEIGHT_DTYPE, PICK_ZERO(dw_special, dw, dw_special + dw_past),
          (__global WEIGHT_DTYPE*)weight_ptr + first, 0);
#endif
#ifdef SAVE_BIAS
  STORE_F(BIAS_DTYPE, PICK_ZERO(db_special, db, db_special),
          (__global BIAS_DTYPE*)bias_ptr + first, 0);
#endif
}
#endif  // WB_BACKWARD
