// Advanced indexing by a list of index tensors of one shape. Work item i writes output element
// i: the dims taken whole come from its coordinates, the indexed dims from the index tensors.
// Negative positions count from the end of their dim; a position outside the dim yields 0.

#define INDEX_PARAMETER(I, n, k) , __global const INDEX_DTYPE *CSTR(index_, k)

#define ADD_INDEX(I, n, k)                                     \
  {                                                            \
    const int dim = indices_map_id[k];                         \
    long v = CONVERT(CSTR(index_, k)[idx], long);              \
    if (v < 0) v += in_dims[dim];                              \
    if (v < 0 || v >= in_dims[dim]) {                          \
      in_range = false;                                        \
    } else {                                                   \
      src += (int)v * in_strides[dim];                         \
    }                                                          \
  }

__kernel void index_array_indices(__global const uchar *input FORARGS(0, INDEX_PARAMETER,
                                                                      INDEX_NUMBERS),
                                  __global uchar *output, __constant int *in_strides,
                                  __constant int *in_dims, __constant int *out_strides,
                                  __constant int *indices_strides,
                                  __constant int *out_in_strides, __constant int *out_mask,
                                  __constant int *indices_map_id, int out_ndim, int mask_start,
                                  int items) {
  const int i = get_global_id(0);
  if (i >= items) return;
  int src = 0;
  int idx = 0;
  int t = i;
  for (int dim = 0; dim < out_ndim; ++dim) {
    const int q = t / out_strides[dim];
    if (out_mask[dim] != 0) {
      idx += q * indices_strides[dim - mask_start];
    } else {
      src += q * out_in_strides[dim];
    }
    t -= q * out_strides[dim];
  }
  bool in_range = true;
  FORARGS(0, ADD_INDEX, INDEX_NUMBERS)
  DECL_VEC_TYPE(DTYPE, 1) value = 0;
  if (in_range) value = VLOAD_TYPED(DTYPE, 1)(src, (__global const DTYPE *)input);
  VSTORE_TYPED(DTYPE, 1)(value, i, (__global DTYPE *)output);
}
