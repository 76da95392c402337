// The rule by which a running extremum (v, i) keeps its place against a challenger (cv, ci):
// NaN wins over every number, a better value wins, and among equals the smaller position wins,
// so that arg-extrema give the first position of the first NaN or of the extreme value.
// BETTER(a, b) is the strict order ((a) > (b) for maxima). Works lane-wise on vectors, where it
// gives a select mask, and on scalars.
#ifndef __MIRA_CL_EXTREMUM_H__
#define __MIRA_CL_EXTREMUM_H__

#define EXTREMUM_IS_NAN(a) ((a) != (a))
#define EXTREMUM_KEEPS(BETTER, v, i, cv, ci)                                 \
  ((EXTREMUM_IS_NAN(v) && (!EXTREMUM_IS_NAN(cv) || (i) < (ci))) ||          \
   (!EXTREMUM_IS_NAN(cv) && (BETTER(v, cv) || ((v) == (cv) && (i) < (ci)))))
#define EXTREMUM_GREATER(a, b) ((a) > (b))
#define EXTREMUM_LESS(a, b) ((a) < (b))

#endif
