// The order of keys in sorted lines and top-k lists: NaN counts greater than every number (so an
// ascending sort puts it last and a descending one first), and equal keys keep the order of their
// positions. KEY_DTYPE holds every element value exactly, so that values move unchanged.
#ifndef __MIRA_CL_SORT_ORDER_H__
#define __MIRA_CL_SORT_ORDER_H__

#ifndef KEY_DTYPE
#error "KEY_DTYPE is not defined"
#endif

#define SORT_IS_NAN(a) ((a) != (a))
#define SORT_GREATER(a, b) ((a) > (b) || (SORT_IS_NAN(a) && !SORT_IS_NAN(b)))
#define SORT_SAME(a, b) ((a) == (b) || (SORT_IS_NAN(a) && SORT_IS_NAN(b)))

// True when (a, ia) comes after (b, ib) in a line sorted ascending (or descending).
#ifdef DESCENDING
#define SORT_KEY_AFTER(a, b) SORT_GREATER(b, a)
#else
#define SORT_KEY_AFTER(a, b) SORT_GREATER(a, b)
#endif
#define SORT_ENTRY_AFTER(a, ia, b, ib) (SORT_KEY_AFTER(a, b) || (SORT_SAME(a, b) && (ia) > (ib)))

#endif
