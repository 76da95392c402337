// Space-to-depth, the inverse of depth-to-space: one work item per input element (x along the
// width, y along the height, z along the channels; under MULTI_BATCH the third grid index also
// runs over the batch) writes it to the channel that its block position names. SPACE2DEPTH_CRD
// puts the position inside the block fastest; otherwise (DCR) the channel varies fastest.
// #include "common.h"

__kernel void space2depth(DECL_TENSOR4D(src), DECL_TENSOR4D(dst), int src_depth,
                          uint block_size_x, uint block_size_y, uint x_items) {
  const uint gidx = get_global_id(0);
  if (gidx >= x_items) return;
  const uint gidy = get_global_id(1);
#ifdef MULTI_BATCH
  const uint gidw = get_global_id(2) / src_depth;
  const uint gidz = get_global_id(2) - gidw * src_depth;
#else
  const uint gidz = get_global_id(2);
  const uint gidw = 0;
#endif
  const uint outx = gidx / block_size_x;
  const uint outy = gidy / block_size_y;
  const uint dx = gidx - outx * block_size_x;
  const uint dy = gidy - outy * block_size_y;
#if defined(SPACE2DEPTH_CRD) && SPACE2DEPTH_CRD
  const uint outz = dx + dy * block_size_x + gidz * block_size_x * block_size_y;
#else
  const uint outz = gidz + src_depth * dx + dy * src_depth * block_size_x;
#endif
  __global const IN_DTYPE *from =
      (__global const IN_DTYPE *)(src_ptr + src_first_element_offset + gidx * src_stride_x +
                                  gidy * src_stride_y + gidz * src_stride_z + gidw * src_stride_w);
  __global OUT_DTYPE *to =
      (__global OUT_DTYPE *)(dst_ptr + dst_first_element_offset + outx * dst_stride_x +
                             outy * dst_stride_y + outz * dst_stride_z + gidw * dst_stride_w);
  VSTORE_TYPED(OUT_DTYPE, 1)
  (CONVERT(VLOAD_TYPED(IN_DTYPE, 1)(0, from), DECL_VEC_TYPE(OUT_DTYPE, 1)), 0, to);
}
