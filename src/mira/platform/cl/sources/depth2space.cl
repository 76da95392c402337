// Depth-to-space: one work item per output element (x along the width, y along the height, z
// along the channels; under MULTI_BATCH the third grid index also runs over the batch). Each
// copies the input element that its block position names: MODE 0 (DCR) takes the channel as
// the fastest-varying part of the input channel, MODE 1 (CRD) the position inside the block.
// #include "common.h"

#if MODE != 0 && MODE != 1
#error "Unsupported mode type"
#endif

__kernel void depth2space(DECL_TENSOR4D(src), DECL_TENSOR4D(dst), int dst_depth,
                          uint block_size_x, uint block_size_y, uint block_size,
                          uint x_items) {
  const uint gidx = get_global_id(0);
  if (gidx >= x_items) return;
  const uint gidy = get_global_id(1);
#ifdef MULTI_BATCH
  const uint gidw = get_global_id(2) / dst_depth;
  const uint gidz = get_global_id(2) - gidw * dst_depth;
#else
  const uint gidz = get_global_id(2);
  const uint gidw = 0;
#endif
  const uint inx = gidx / block_size_x;
  const uint iny = gidy / block_size_y;
  const uint dx = gidx - inx * block_size_x;
  const uint dy = gidy - iny * block_size_y;
#if MODE == 0
  const uint inz = gidz + dst_depth * dx + dy * dst_depth * block_size_x;
#else
  const uint inz = dx + dy * block_size_x + gidz * block_size;
#endif
  __global const IN_DTYPE *from =
      (__global const IN_DTYPE *)(src_ptr + src_first_element_offset + inx * src_stride_x +
                                  iny * src_stride_y + inz * src_stride_z + gidw * src_stride_w);
  __global OUT_DTYPE *to =
      (__global OUT_DTYPE *)(dst_ptr + dst_first_element_offset + gidx * dst_stride_x +
                             gidy * dst_stride_y + gidz * dst_stride_z + gidw * dst_stride_w);
  VSTORE_TYPED(OUT_DTYPE, 1)
  (CONVERT(VLOAD_TYPED(IN_DTYPE, 1)(0, from), DECL_VEC_TYPE(OUT_DTYPE, 1)), 0, to);
}
