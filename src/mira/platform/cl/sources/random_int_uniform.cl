// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// low + (w mod step) per 32-bit random word w; the host keeps step in 1 ... 2^32.
__kernel void random_int_uniform_philox(DECL_TENSOR1D(out), RANDOM_ARGS, long low, long step,
                                        int items) {
  RANDOM_ITEM(i, state);
  long4 words = convert_long4(rand4(&state));
  long4 value = words % step + low;
  OUT_VEC result = CONVERT(BLOCK_LANES(value), OUT_VEC);
  FLAT_STORE(result, DTYPE, out_ptr + FLAT_OFFSET(out, DTYPE, i), i);
}
