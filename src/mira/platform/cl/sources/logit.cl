// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define VEC_DTYPE DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)
#define INV_LOG2_E (1.0f / M_LOG2E_F)
#define LOG(v) (log2(v) * INV_LOG2_E)

FLAT_KERNEL(Logit,
            (DECL_TENSOR1D(in), DECL_TENSOR1D(out), float eps, float one_minus_eps,
             float log_eps_div_one_minus_eps, float log_one_minus_eps_div_eps),
            (TENSOR1D_NAMES(in), TENSOR1D_NAMES(out), eps, one_minus_eps, log_eps_div_one_minus_eps,
             log_one_minus_eps_div_eps)) {
  int i = get_global_id(0);
  if (i >= items) return;
  FLOAT_VEC x = CONVERT(LOAD_AS(DTYPE, in_ptr + FLAT_OFFSET(in, DTYPE, i)), FLOAT_VEC);
  FLOAT_VEC y = LOG(x / (1.0f - x));
#ifndef EPS_NONE
  // Outside [eps, 1 - eps] (NaN included) the clamped results, computed on the host.
  FLOAT_VEC clamped = SELECT((FLOAT_VEC)(log_one_minus_eps_div_eps),
                             (FLOAT_VEC)(log_eps_div_one_minus_eps), x < eps);
  y = SELECT(clamped, y, x >= eps && x <= one_minus_eps);
#endif
  VEC_DTYPE r = CONVERT(y, VEC_DTYPE);
  FLAT_STORE(r, OUT_DTYPE, out_ptr + FLAT_OFFSET(out, OUT_DTYPE, i), i);
}
