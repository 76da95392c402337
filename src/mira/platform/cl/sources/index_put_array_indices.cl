// Writes value x at the element whose coordinate along dim n is entry x of index tensor n
// (dims from K on stay 0). A coordinate counts from the end when negative; a position with a
// coordinate outside its dim writes nothing. With INCLUDE_SELF each value is added to the
// element (4-byte types only).

#define SRC_T DECL_VEC_TYPE(DTYPE_SRC, 1)
#define OUT_T DECL_VEC_TYPE(DTYPE_OUT, 1)

#define INDEX_PARAMETER(I, n, k) , __global const DTYPE_INDEX *CSTR(index_, k)

#define ADD_COORDINATE(I, n, k)                    \
  {                                                \
    long v = CONVERT(CSTR(index_, k)[x], long);    \
    if (v < 0) v += dim_sizes[k];                  \
    if (v < 0 || v >= dim_sizes[k]) return;        \
    offset += v * dims[k];                         \
  }

__kernel void index_put_array_indices(__global const uchar *src FORARGS(0, INDEX_PARAMETER,
                                                                        INDEX_NUMBERS),
                                      __global uchar *out, __constant int *dims,
                                      __constant int *dim_sizes, int items) {
  const int x = get_global_id(0);
  if (x >= items) return;
  long offset = 0;
  FORARGS(0, ADD_COORDINATE, INDEX_NUMBERS)
  const SRC_T v = VLOAD_TYPED(DTYPE_SRC, 1)(x, (__global const DTYPE_SRC *)src);
#ifdef CAST_TO_BOOL
  const OUT_T d = (OUT_T)(v != (SRC_T)0);
#else
  const OUT_T d = CONVERT(v, OUT_T);
#endif
  __global DTYPE_OUT *target = (__global DTYPE_OUT *)out + offset;
#ifdef INCLUDE_SELF
  ATOMIC_COMBINE(OUT_T, target, COMBINE_SUM, d);
#else
  VSTORE_TYPED(DTYPE_OUT, 1)(d, 0, target);
#endif
}
