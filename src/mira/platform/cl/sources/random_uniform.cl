// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// Uniform values in (0, 1), or in [low, low + step) with UPDATE_RANGE.
__kernel void random_uniform_philox(DECL_TENSOR1D(out), RANDOM_ARGS,
#ifdef UPDATE_RANGE
                                    float low, float step,
#endif
                                    int items) {
  RANDOM_ITEM(i, state);
  float4 u = rand_uniform4(&state);
#ifdef UPDATE_RANGE
  // u * step + low may round up onto the high bound; such values stay just below it.
  float high = low + step;
  u = u * step + low;
  u = select((float4)(nextafter(high, low)), u, u < (float4)(high));
#endif
  OUT_VEC value = CONVERT(BLOCK_LANES(u), OUT_VEC);
  FLAT_STORE(value, DTYPE, out_ptr + FLAT_OFFSET(out, DTYPE, i), i);
}
