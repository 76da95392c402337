// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE_OUT
#error "Missing DTYPE_OUT"
#endif

#define OUT_VEC DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)

// Exponential samples of rate lambda by inversion, -ln(u) / lambda; u lies strictly inside
// (0, 1), so every sample is finite and positive.
__kernel void exponential(DECL_TENSOR1D(out), RANDOM_ARGS, float lambda, int items) {
  RANDOM_ITEM(i, state);
#ifdef DOUBLE_DRAWS
  // 1 - u lies in (0, 1]; at 1 the sample is the one of u half a step above 0.
  DRAW_VEC value =
      fmax(-log(1.0 - RAND_UNIFORM4(&state)), (DRAW_VEC)(0x1.0p-54)) / (PARAM)lambda;
#else
  DRAW_VEC value = -log(RAND_UNIFORM4(&state)) / lambda;
#endif
  OUT_VEC result = CONVERT(BLOCK_LANES(value), OUT_VEC);
  FLAT_STORE(result, DTYPE_OUT, out_ptr + FLAT_OFFSET(out, DTYPE_OUT, i), i);
}
