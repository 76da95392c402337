// Position of the smallest element along one axis: the arg-max kernels with every comparison
// reversed. This text goes ahead of the arg-max source, which holds the kernels.

// The running candidate stays only when strictly less than the challenger.
#define ARG_KEEPS(candidate, challenger) ((candidate) < (challenger))
#define ARG_ROW_KERNEL argmin_x
#define ARG_KERNEL argmin
