// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// exp(mean + stddev * z) for standard normal z.
__kernel void log_normal_philox(DECL_TENSOR1D(out), RANDOM_ARGS, float mean, float stddev,
                                int items) {
  RANDOM_ITEM(i, state);
#ifdef DOUBLE_DRAWS
  DRAW_VEC value = exp((PARAM)mean + (PARAM)stddev * RAND_NORMAL4(&state));
#else
  DRAW_VEC value = rand_log_normal4(&state, mean, stddev);
#endif
  OUT_VEC result = CONVERT(BLOCK_LANES(value), OUT_VEC);
  FLAT_STORE(result, DTYPE, out_ptr + FLAT_OFFSET(out, DTYPE, i), i);
}
