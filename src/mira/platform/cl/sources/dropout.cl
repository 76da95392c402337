// #include "common.h"
// #include "static_assert.h"
// #include "random.h"
// #include "elementwise.h"
// #include "random_flat.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef PROBABILITY
#error "Missing PROBABILITY"
#endif

#define FLOAT_LANES DECL_VEC_TYPE(float, VEC_SIZE)
#define INT_LANES DECL_VEC_TYPE(int, VEC_SIZE)
#define MASK_VEC DECL_VEC_TYPE(char, VEC_SIZE)
#define VALUE_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// Keeps an element when its uniform draw exceeds PROBABILITY, scaled by 1 / (1 - PROBABILITY),
// and zeroes it otherwise; the mask holds 1 for kept and 0 for dropped elements.
__kernel void dropout_train_generic(DECL_TENSOR1D(in), DECL_TENSOR1D(out), DECL_TENSOR1D(mask),
                                    RANDOM_ARGS, int items) {
  RANDOM_ITEM(i, state);
  FLOAT_LANES u = BLOCK_LANES(rand_uniform4(&state));
  // A probability of 1 drops everything: its scale is 0 rather than infinite, so that the
  // dropped elements become 0 and not NaN.
  const float scale = PROBABILITY < 1.0f ? 1.0f / (1.0f - PROBABILITY) : 0.0f;
  INT_LANES keep = ONE_IF(u > PROBABILITY);
  VALUE_VEC x = LOAD_AS(DTYPE, in_ptr + FLAT_OFFSET(in, DTYPE, i));
  VALUE_VEC result = x * CONVERT(CONVERT(keep, FLOAT_LANES) * scale, VALUE_VEC);
  MASK_VEC mask_value = CONVERT(keep, MASK_VEC);
  FLAT_STORE(result, DTYPE, out_ptr + FLAT_OFFSET(out, DTYPE, i), i);
  FLAT_STORE(mask_value, char, mask_ptr + FLAT_OFFSET(mask, char, i), i);
}
