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
  float4 value = -log(rand_uniform4(&state)) / lambda;
  OUT_VEC result = CONVERT(BLOCK_LANES(value), OUT_VEC);
  FLAT_STORE(result, DTYPE_OUT, out_ptr + FLAT_OFFSET(out, DTYPE_OUT, i), i);
}
