// Index reduce: source slice y along the axis, times alpha, goes into the output slice that index
// entry y names, stored (NONE) or combined atomically by COMBINE (4-byte types only). Work item
// (x, y, z) is inner position x, index entry y, batch z; entries outside [0, axis_size) write
// nothing.

#define OUT_T DECL_VEC_TYPE(DTYPE_OUT, 1)

__kernel void index_reduce(__global const DTYPE_SRC *src, __global const DTYPE_INDEX *index,
                           __global DTYPE_OUT *out, float alpha, int inner, int index_count,
                           int axis_size) {
  const int x = get_global_id(0);
  if (x >= inner) return;
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  const long i = CONVERT(index[y], long);
  if (i < 0 || i >= axis_size) return;
  const DECL_VEC_TYPE(DTYPE_SRC, 1) v =
      VLOAD_TYPED(DTYPE_SRC, 1)(((long)z * index_count + y) * inner + x, src);
#ifdef SCALED
  const OUT_T d = CONVERT(CONVERT(v, float) * alpha, OUT_T);
#else
  const OUT_T d = CONVERT(v, OUT_T);
#endif
  __global DTYPE_OUT *target = out + ((long)z * axis_size + i) * inner + x;
#ifdef IS_REDUCE
  ATOMIC_COMBINE(OUT_T, target, COMBINE, d);
#else
  VSTORE_TYPED(DTYPE_OUT, 1)(d, 0, target);
#endif
}
