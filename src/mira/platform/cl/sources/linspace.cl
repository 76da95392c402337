// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// The lane numbers 0 ... VEC_SIZE - 1 as floats.
#if VEC_SIZE == 1
#define LANE_INDEX 0.0f
#elif VEC_SIZE == 2
#define LANE_INDEX ((float2)(0.0f, 1.0f))
#elif VEC_SIZE == 3
#define LANE_INDEX ((float3)(0.0f, 1.0f, 2.0f))
#else
#define LANE_INDEX ((float4)(0.0f, 1.0f, 2.0f, 3.0f))
#endif

// Element e = start + e * increment.
__kernel void linspace(DECL_TENSOR1D(out), float start, float increment, int items) {
  int i = get_global_id(0);
  if (i >= items) return;
  float base = start + (float)FLAT_FIRST(i) * increment;
  OUT_VEC value = CONVERT(base + LANE_INDEX * increment, OUT_VEC);
  FLAT_STORE(value, DTYPE, out_ptr + FLAT_OFFSET(out, DTYPE, i), i);
}
