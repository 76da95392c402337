// #include "common.h"
// #include "random.h"
// #include "elementwise.h"

// The one-dimensional random programs: work item i draws one Philox block of four words from
// counter (offset, i) under the seed and turns its first VEC_SIZE lanes into its elements (the
// positions of elementwise.h, item 0 storing only the lanes that item 1 does not cover).

#ifndef __MIRA_CL_RANDOM_FLAT_H__
#define __MIRA_CL_RANDOM_FLAT_H__

// The first VEC_SIZE lanes of a four-lane block.
#if VEC_SIZE == 1
#define BLOCK_LANES(v) ((v).s0)
#elif VEC_SIZE == 2
#define BLOCK_LANES(v) ((v).s01)
#elif VEC_SIZE == 3
#define BLOCK_LANES(v) ((v).s012)
#else
#define BLOCK_LANES(v) (v)
#endif

// 1 where a comparison of float lanes holds, else 0, as int lanes (a vector comparison gives -1
// for true, a scalar one 1).
#if VEC_SIZE == 1
#define ONE_IF(cond) (cond)
#else
#define ONE_IF(cond) (-(cond))
#endif

// The type a program draws in: four doubles of 53 random bits from two blocks for double output,
// else four floats from one block; PARAM is the type of its scalar arguments.
#ifdef DOUBLE_DRAWS
#define DRAW_VEC double4
#define PARAM double
#define RAND_UNIFORM4 rand_uniform_double4
#define RAND_NORMAL4 rand_normal_double4
#else
#define DRAW_VEC float4
#define PARAM float
#define RAND_UNIFORM4 rand_uniform4
#define RAND_NORMAL4 rand_normal4
#endif

// Arguments after the tensors: the generator input, then the program's own.
#define RANDOM_ARGS DECL_PHILOX_STATE(philox_args)

// Declares work item `i` (returning past `items`) and its generator `state`.
#define RANDOM_ITEM(i, state)                                                  \
  int i = get_global_id(0);                                                    \
  if (i >= items) return;                                                      \
  philox4x32_state_t state;                                                    \
  rand_init(philox_args_seed, (ulong)(uint)(i), philox_args_offset, &state)

#endif  // __MIRA_CL_RANDOM_FLAT_H__
