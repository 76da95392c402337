// Operand addressing of the broadcasting elementwise programs (binary, clamp, where, ternary,
// masked fill), listed after "common.h". The host lays the operands out (BroadcastLayout): the
// grid is {ceil(X / VEC_SIZE_OUT), Y, Z * batch}; each operand has a table of byte strides,
// innermost first, 0 along every dimension it is broadcast over; the fold table turns z back into
// the coordinates of the output's dimensions 2 and up.
//
// A kernel declares its arguments with the names in_ptr/<op>_strides/fold_shapes/out_ndim, ends
// them with BCAST_ITEMS (the items along x and the row's leftover, X mod VEC_SIZE_OUT: arguments,
// so that a new length costs no program) and opens its body with BCAST_BEGIN, which declares x,
// y and z and ends the work items beyond the grid. Definitions read: VEC_SIZE_OUT,
// FOLDED_BATCH and the address forms IN0_1D ... IN2_2D, OUT_1D, OUT_2D.
// #include "common.h"
#ifndef __MIRA_CL_BROADCAST_H__
#define __MIRA_CL_BROADCAST_H__

// Address form of an operand: 1 moves along x only, 2 along x and y, 3 along all three. The
// division loop over folded dimensions makes every operand take the full form.
#if defined(IN0_1D) && !defined(FOLDED_BATCH)
#define IN0_FORM 1
#elif defined(IN0_2D) && !defined(FOLDED_BATCH)
#define IN0_FORM 2
#else
#define IN0_FORM 3
#endif
#if defined(IN1_1D) && !defined(FOLDED_BATCH)
#define IN1_FORM 1
#elif defined(IN1_2D) && !defined(FOLDED_BATCH)
#define IN1_FORM 2
#else
#define IN1_FORM 3
#endif
#if defined(IN2_1D) && !defined(FOLDED_BATCH)
#define IN2_FORM 1
#elif defined(IN2_2D) && !defined(FOLDED_BATCH)
#define IN2_FORM 2
#else
#define IN2_FORM 3
#endif
#if defined(OUT_1D) && !defined(FOLDED_BATCH)
#define OUT_FORM 1
#elif defined(OUT_2D) && !defined(FOLDED_BATCH)
#define OUT_FORM 2
#else
#define OUT_FORM 3
#endif

#define BCAST_ITEMS int x_items, int x_leftover

// Each program has two kernels over one form function (BCAST_KERNEL), compiled with the constant
// `bcast_tail` each: `name` for rows without a leftover, whose items' addresses stay linear, which
// the compiler vectorises across work items, and `name_tail` for rows with one, where item 0 owns
// the first x_leftover elements of its row and item x >= 1 the vector that starts at
// (x - 1) * VEC_SIZE_OUT + x_leftover. A new row length thus costs no program, and no item chooses
// between both forms at run time: such a choice keeps every item's loads from being vectorised
// (rows ran 1.4x slower).
#define BCAST_LEFTOVER (bcast_tail ? x_leftover : 0)
#define BCAST_X_ELEMENT max(x * VEC_SIZE_OUT - (VEC_SIZE_OUT - x_leftover), 0)

// TWO_FORM_KERNELS with the parameters `params` and BCAST_ITEMS; the form's body opens with
// BCAST_BEGIN.
#define BCAST_KERNEL(name, params, args)                                                     \
  TWO_FORM_KERNELS(name, (UNWRAP params, BCAST_ITEMS), (UNWRAP args, x_items, x_leftover), \
                   bcast_tail)

#define BCAST_BEGIN                \
  const int x = get_global_id(0);  \
  const int y = get_global_id(1);  \
  const int z = get_global_id(2);  \
  if (x >= x_items) return

// Byte offset along x of an operand read `lanes` elements at a time (1: broadcast along x).
// Where it moves along x, entry 0 of its table is its element size.
#define BCAST_X_BYTES(lanes, step, strides) \
  ((lanes) == 1 ? 0 : bcast_tail ? BCAST_X_ELEMENT * (int)(strides)[0] : x * (step))

#ifdef FOLDED_BATCH
// Byte offset of grid row z, split over the output's dimensions 2 .. out_ndim - 1.
int bcast_z_bytes(int z, __constant uint* strides, __constant uint* fold_shapes, int out_ndim) {
  int bytes = 0;
  for (int i = out_ndim - 1; i >= 2; --i) {
    int c = z / (int)fold_shapes[i - 2];
    bytes += c * (int)strides[i];
    z -= c * (int)fold_shapes[i - 2];
  }
  return bytes;
}
#define BCAST_Z_BYTES(strides) bcast_z_bytes(z, strides, fold_shapes, out_ndim)
#else
#define BCAST_Z_BYTES(strides) (z * (int)(strides)[2])
#endif

// Address of an operand's vector for this work item.
#define BCAST_ADDR(ptr, strides, form, x_bytes)                  \
  ((ptr) + (x_bytes) + ((form) >= 2 ? y * (int)(strides)[1] : 0) + \
   ((form) >= 3 ? BCAST_Z_BYTES(strides) : 0))

// VEC_SIZE_OUT lanes of an input in the compute type of its element type `dtype`, read as
// `lanes` consecutive elements (a single element fills every lane).
#define BCAST_LOAD(dtype, lanes, ptr, strides, step, form)                                 \
  ((DECL_VEC_TYPE(dtype, VEC_SIZE_OUT))VLOAD_TYPED(dtype, lanes)(                           \
      0, (__global const dtype*)BCAST_ADDR(ptr, strides, form,                             \
                                           BCAST_X_BYTES(lanes, step, strides))))

// Stores VEC_SIZE_OUT lanes of the output's compute type. Item 0 of a row with a leftover stores
// only its x_leftover lanes, so that no element is written by two items.
#define BCAST_STORE(data, ptr, strides, step)                                                    \
  STORE_VECTOR_TAIL(data, DTYPE,                                                                 \
                    (__global DTYPE*)BCAST_ADDR(ptr, strides, OUT_FORM,                          \
                                                BCAST_X_BYTES(VEC_SIZE_OUT, step, strides)),     \
                    VEC_SIZE_OUT, BCAST_LEFTOVER, BCAST_LEFTOVER != 0 && x == 0)

// Defines `vec name(vec a, vec b)`, an integer a / b that never traps: a zero divisor gives 0
// (the result is unspecified) and the most negative value divided by -1 wraps.
#define BCAST_DEFINE_INT_DIV(name, vec, scalar)                                 \
  vec name(vec a, vec b) {                                                      \
    const bool is_signed = (scalar)-1 < (scalar)0;                              \
    /* All ones is an ordinary divisor of an unsigned type. */                  \
    const vec minus_one = is_signed ? (vec)(-1) : (vec)0;                       \
    vec q = a / (((b == (vec)0) | (b == minus_one)) ? (vec)1 : b);              \
    q = (b == minus_one) ? (vec)0 - a : q;                                      \
    return (b == (vec)0) ? (vec)0 : q;                                          \
  }

#endif  // __MIRA_CL_BROADCAST_H__
