// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE_IN
#error "Missing DTYPE_IN"
#endif
#ifndef DTYPE_OUT
#error "Missing DTYPE_OUT"
#endif

#define IN_VEC DECL_VEC_TYPE(float, VEC_SIZE)
#define INT_VEC DECL_VEC_TYPE(int, VEC_SIZE)
#define OUT_VEC DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)

// 1 where an element's uniform draw is at most its probability, else 0.
__kernel void bernoulli(DECL_TENSOR1D(in), DECL_TENSOR1D(out), RANDOM_ARGS, int items) {
  RANDOM_ITEM(i, state);
  IN_VEC u = BLOCK_LANES(rand_uniform4(&state));
  IN_VEC p = CONVERT(LOAD_AS(DTYPE_IN, in_ptr + FLAT_OFFSET(in, DTYPE_IN, i)), IN_VEC);
  INT_VEC hit = ONE_IF(u <= p);
  OUT_VEC result = CONVERT(hit, OUT_VEC);
  FLAT_STORE(result, DTYPE_OUT, out_ptr + FLAT_OFFSET(out, DTYPE_OUT, i), i);
}
