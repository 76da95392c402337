// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// Standard normal values (Box-Muller on the word pairs), or mean + stddev * z with UPDATE_ARG.
__kernel void random_normal_philox(DECL_TENSOR1D(out), RANDOM_ARGS,
#ifdef UPDATE_ARG
                                   PARAM mean, PARAM stddev,
#endif
                                   int items) {
  RANDOM_ITEM(i, state);
  DRAW_VEC z = RAND_NORMAL4(&state);
#ifdef UPDATE_ARG
  z = z * stddev + mean;
#endif
  OUT_VEC value = CONVERT(BLOCK_LANES(z), OUT_VEC);
  FLAT_STORE(value, DTYPE, out_ptr + FLAT_OFFSET(out, DTYPE, i), i);
}
