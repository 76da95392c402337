// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// Uniform values in [0, 1) ((0, 1) for float draws), or in [low, high) with UPDATE_RANGE, step
// being high - low.
__kernel void random_uniform_philox(DECL_TENSOR1D(out), RANDOM_ARGS,
#ifdef UPDATE_RANGE
                                    PARAM low, PARAM step, PARAM high,
#endif
                                    int items) {
  RANDOM_ITEM(i, state);
  DRAW_VEC u = RAND_UNIFORM4(&state);
#ifdef UPDATE_RANGE
  // u * step + low may round up onto the high bound; such values stay just below it.
  u = u * step + low;
  u = select((DRAW_VEC)(nextafter(high, low)), u, u < (DRAW_VEC)(high));
#endif
  OUT_VEC value = CONVERT(BLOCK_LANES(u), OUT_VEC);
  FLAT_STORE(value, DTYPE, out_ptr + FLAT_OFFSET(out, DTYPE, i), i);
}
