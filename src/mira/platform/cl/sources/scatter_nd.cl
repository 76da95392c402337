// Scatter of slices: tuple y of `indices` holds K coordinates of the leading dimensions of the
// output (negative ones count from the end) and names the slice that the updates' row y fills;
// work item (x, y) handles element x of that slice. A tuple with a coordinate outside its
// dimension writes nothing. With a reduction the value is combined atomically by COMBINE
// (4-byte types).

#define T DECL_VEC_TYPE(DTYPE, 1)

__kernel void scatter_nd(__global const INDICES_DTYPE *indices_ptr,
                         __global const DTYPE *updates_ptr, __global DTYPE *output_ptr,
                         __constant uint *strides, __constant int *sizes, int indices_last_dim,
                         int inner_size) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= inner_size) return;
  __global const INDICES_DTYPE *tuple = indices_ptr + (long)y * indices_last_dim;
  long offset = 0;
  for (int i = 0; i < indices_last_dim; ++i) {
    long c = CONVERT(tuple[i], long);
    if (c < 0) c += sizes[i];
    if (c < 0 || c >= sizes[i]) return;
    offset += c * strides[i];
  }
  const T d = VLOAD_TYPED(DTYPE, 1)((long)y * inner_size + x, updates_ptr);
  __global DTYPE *target = output_ptr + offset + x;
#ifdef REDUCTION_NONE
  VSTORE_TYPED(DTYPE, 1)(d, 0, target);
#else
  ATOMIC_COMBINE(T, target, COMBINE, d);
#endif
}
