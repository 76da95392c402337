// Read-modify-write of one 32-bit element (float, int or uint) by compare-and-exchange, so that
// work items combining into the same element lose none of their contributions.
// ATOMIC_COMBINE(type, address, OP, value): *address = OP(*address, value), atomically.

#ifndef __MIRA_CL_ATOMIC_UPDATE_H__
#define __MIRA_CL_ATOMIC_UPDATE_H__

#define ATOMIC_COMBINE(type, address, OP, value)                              \
  do {                                                                        \
    __global volatile uint *word_ = (__global volatile uint *)(address);      \
    const type value_ = (value);                                              \
    uint seen_ = *word_;                                                      \
    uint before_;                                                             \
    do {                                                                      \
      before_ = seen_;                                                        \
      const type next_ = OP(CSTR(as_, type)(before_), value_);                \
      seen_ = atomic_cmpxchg(word_, before_, as_uint(next_));                 \
    } while (seen_ != before_);                                               \
  } while (0)

#define COMBINE_SUM(old, val) ((old) + (val))
#define COMBINE_PROD(old, val) ((old) * (val))
#define COMBINE_MAX(old, val) ((old) > (val) ? (old) : (val))
#define COMBINE_MIN(old, val) ((old) < (val) ? (old) : (val))

#endif  // __MIRA_CL_ATOMIC_UPDATE_H__
