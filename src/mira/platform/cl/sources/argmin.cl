// Position of the smallest element along one axis: the arg-max kernels with every comparison
// reversed. This text goes ahead of the arg-max source, which holds the kernels.

#define ARG_BETTER EXTREMUM_LESS
#define ARG_ROW_KERNEL argmin_x
#define ARG_KERNEL argmin
