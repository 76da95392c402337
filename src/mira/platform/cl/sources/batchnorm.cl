// #include "common.h"
// #include "norm_common.h"

// Batch normalisation with given statistics over the [N, C, S] view:
// y = x * scale[c] + shift[c] with scale = weight / sqrt(var + eps) and shift = bias - mean * scale,
// in COMPUTE_TYPE with one rounding for each product and its sum (a product past the range whose
// sum is within it stays finite, as in the framework's vectorised loop); eps is EXACT_EPS where
// the build gives it, so that a double program takes it unrounded. Item (i, c, n) handles VEC_SIZE
// elements of row (n, c); with a leftover every window after the first moves back to end on the
// row's last element, and the first stores only the lanes before the second.

#ifndef DTYPE_IN
#error "Missing DTYPE_IN"
#endif
#ifndef DTYPE_MEAN
#error "Missing DTYPE_MEAN"
#endif
#ifndef DTYPE_VAR
#error "Missing DTYPE_VAR"
#endif
#ifndef DTYPE_WEIGHT
#error "Missing DTYPE_WEIGHT"
#endif
#ifndef DTYPE_BIAS
#error "Missing DTYPE_BIAS"
#endif
#ifndef DTYPE_OUT
#error "Missing DTYPE_OUT"
#endif
#ifdef EXACT_EPS
#define EPS_VALUE EXACT_EPS
#else
#define EPS_VALUE eps
#endif

__kernel void BatchNorm(DECL_TENSOR3D(src), DECL_TENSOR1D(mean), DECL_TENSOR1D(var),
                        DECL_TENSOR1D(weight), DECL_TENSOR1D(bias), DECL_TENSOR3D(dst), float eps,
                        int leftover, int items) {
  const int i = get_global_id(0);
  if (i >= items) return;
  const int c = get_global_id(1);
  const int n = get_global_id(2);
  const int first = VEC_FIRST(i, leftover);
  __global uchar* src_at =
      src_ptr + c * src_stride_y + n * src_stride_z + first * (int)sizeof(DTYPE_IN);
  __global uchar* dst_at =
      dst_ptr + c * dst_stride_y + n * dst_stride_z + first * (int)sizeof(DTYPE_OUT);
  // One scale and one shift per channel, as the framework computes them: x * scale + shift never
  // overflows where the result itself is finite (x - mean of a value near the type's limit may).
  const COMPUTE_TYPE rstd = (COMPUTE_TYPE)1 / sqrt(LOAD_ONE_F(DTYPE_VAR, var_ptr, c) + EPS_VALUE);
  const COMPUTE_TYPE scale = rstd * LOAD_ONE_F(DTYPE_WEIGHT, weight_ptr, c);
  const COMPUTE_TYPE shift =
      fma(-LOAD_ONE_F(DTYPE_MEAN, mean_ptr, c), scale, LOAD_ONE_F(DTYPE_BIAS, bias_ptr, c));
  const FVEC y = fma(LOAD_F(DTYPE_IN, src_at, 0), (FVEC)(scale), (FVEC)(shift));
  if (i == 0 && leftover != 0) {
    STORE_HEAD_F(DTYPE_OUT, y, dst_at, leftover);
    return;
  }
  STORE_F(DTYPE_OUT, y, dst_at, 0);
}
