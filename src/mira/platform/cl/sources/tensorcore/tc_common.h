// Tensor-core fragments for the attention sources: one-statement macros that describe a block of
// memory as a fragment (extents and byte strides x, y, z, w from the outermost to the contiguous
// innermost dimension, address space, element type, address) and take its handle.
//
// Build definition: MIRA_OPENCL_TENSORCORE_ENABLED, passed by the session when the device lists
// cl_kor_tensorcore. The device compiler then supplies the tensor-core types and operations
// through "cl_kor_tc_ext.h" and "cl_kor_tc_lib.h", which a tensor-core source includes only under
// that definition. Without it the portable layer below provides them in OpenCL C 1.2.
#ifdef MIRA_OPENCL_TENSORCORE_ENABLED
#pragma OPENCL EXTENSION cl_kor_tensorcore : enable
#endif

#ifndef __MIRA_CL_TC_COMMAN_H__
#define __MIRA_CL_TC_COMMAN_H__

// Each macro declares frag_name##_size_, frag_name##_stride_ and frag_name: one fragment name per
// scope.
#define TC_WRAP_FRAGMENT_4D_STRIDE(frag_name, dx, dy, dz, dw, sx, sy, sz, sw, space_spec, dtype, \
                                   ptr, offset)                                                  \
  tc_dim_t frag_name##_size_ = (tc_dim_t)((dx), (dy), (dz), (dw));                               \
  int4 frag_name##_stride_ = (int4)((sx), (sy), (sz), (sw));                                     \
  tc_fragment_handle_t frag_name = tc_wrap_fragment(space_spec, dtype, frag_name##_size_,        \
                                                    frag_name##_stride_, (ptr) + (offset))
#define TC_WRAP_FRAGMENT_3D_STRIDE(frag_name, dy, dz, dw, sy, sz, sw, space_spec, dtype, ptr, \
                                   offset)                                                    \
  TC_WRAP_FRAGMENT_4D_STRIDE(frag_name, 0, dy, dz, dw, 0, sy, sz, sw, space_spec, dtype, ptr, \
                             offset)
#define TC_WRAP_FRAGMENT_2D_STRIDE(frag_name, dz, dw, sz, sw, space_spec, dtype, ptr, offset) \
  TC_WRAP_FRAGMENT_4D_STRIDE(frag_name, 0, 0, dz, dw, 0, 0, sz, sw, space_spec, dtype, ptr, offset)
#define TC_WRAP_FRAGMENT_1D_STRIDE(frag_name, dw, sw, space_spec, dtype, ptr, offset) \
  TC_WRAP_FRAGMENT_4D_STRIDE(frag_name, 0, 0, 0, dw, 0, 0, 0, sw, space_spec, dtype, ptr, offset)

// Packed forms: a dense block with w contiguous, type_size bytes per element.
#define TC_WRAP_FRAGMENT_4D(frag_name, dx, dy, dz, dw, space_spec, dtype, type_size, ptr, offset) \
  TC_WRAP_FRAGMENT_4D_STRIDE(frag_name, dx, dy, dz, dw, (dy) * (dz) * (dw) * (type_size),         \
                             (dz) * (dw) * (type_size), (dw) * (type_size), (type_size),          \
                             space_spec, dtype, ptr, offset)
#define TC_WRAP_FRAGMENT_3D(frag_name, dy, dz, dw, space_spec, dtype, type_size, ptr, offset) \
  TC_WRAP_FRAGMENT_4D(frag_name, 0, dy, dz, dw, space_spec, dtype, type_size, ptr, offset)
#define TC_WRAP_FRAGMENT_2D(frag_name, dz, dw, space_spec, dtype, type_size, ptr, offset) \
  TC_WRAP_FRAGMENT_4D(frag_name, 0, 0, dz, dw, space_spec, dtype, type_size, ptr, offset)
#define TC_WRAP_FRAGMENT_1D(frag_name, dw, space_spec, dtype, type_size, ptr, offset) \
  TC_WRAP_FRAGMENT_4D(frag_name, 0, 0, 0, dw, space_spec, dtype, type_size, ptr, offset)

// ---- platform layer: portable tensor-core operations -------------------------------------------
// Where the device has no tensor core, the operations run on the work-group itself. Every
// operation is cooperative: all work-items of the group call it in uniform control flow with the
// same arguments, and it meets a barrier on entry (so it sees the group's earlier stores) and on
// exit (so its result is complete when it returns). Values are computed in float.
//   - tc_wrap_fragment(space, dtype, extents, byte strides, address): a handle to a fragment in
//     global or local memory; element (x, y, z, w) lies at the address plus each index times its
//     stride (an extent of 0 counts as 1). TC_EMPTY_FRAGMENT stands for no operand.
//   - tc_matmul(a, b, transpose_a, transpose_b, zero_point_a, zero_point_b, fusion, result,
//     event_id): result = fusion(op(a - zero_point_a) x op(b - zero_point_b)), op transposing an
//     operand when its flag is set, over the z-by-w planes of the fragments.
//   - tc_conv2d(input, coef, stride, pads, pad_mode, pad_const, zero_point, dilation, cache_mode,
//     fusion, second_input, result, event_id): a 2-D convolution of input (channels y, rows z,
//     columns w; positions outside it read pad_const) minus zero_point with the encoded
//     coefficients (out channels x, in channels y, kernel rows z, kernel columns w), plus the
//     encoded bias, then the fusion; pads are (top, bottom, left, right). Encoded coefficients are
//     the weights in the fragment's element type, then, from the next multiple of 4 bytes, one
//     float bias per output channel, one float multiplier per channel when the fusion rescales
//     per channel, one float slope per channel for PReLU, and for a look-up table its entry count
//     (int) and entries (float).
//   - tc_rescale(input, result, input_shift, multiplier, output_shift, event_id): result =
//     (input - input_shift) * multiplier + output_shift, element by element.
//   - tc_wait_event(event): the operations are complete when they return; nothing to wait for.
//   - The fusion record starts zeroed with its version set; each TC_FUSION_ macro adds one
//     post-operation. They apply to each result value in this order, whatever the order of the
//     macros: rescale (value * multiplier + zero point) or per-channel rescale (value * the
//     channel's multiplier + out shift), ReLU1 (max(value, 0)), multiply (x1_mul * value *
//     (second input + x2_shift), clamped), look-up table (entry at the rounded value, clamped to
//     the table), add (a * value + b * second input + c, clamped), PReLU (negative values times
//     the channel's slope, clamped), leaky ReLU (pos_mul or neg_mul times the value, clamped),
//     ReLU2 (clamped to [0, 6]); then the layout ones: 2-D max pooling (window, stride) and
//     depth-to-space (block rows h, block columns w): the result fragment then describes the
//     channels and the pooled extents, and is stored packed as channels / (h w) x rows h x
//     columns w, stored channel c, row r, column s holding channel (c * h + r % h) * w + s % w at
//     row r / h, column s / w. A missing second input reads 0.
//     TC_FUSION_TRANSPOSE_INPUT_LAYOUT reads the input as rows x columns x channels.
//       tc_fusion_data_t fusion = {0};
//       fusion.version = TC_FUSION_VERSION;
//       TC_FUSION_RESCALE(fusion, 1.0f, 0);
// The fp8 element types have no portable form: their type names are left undefined, so a program
// that names them does not build.
#ifndef MIRA_OPENCL_TENSORCORE_ENABLED

#define TC_SPACE_SPEC_GLOBAL tc_space_global
#define TC_SPACE_SPEC_LOCAL tc_space_local

#define TC_DTYPE_HALF 0
#define TC_DTYPE_BFLOAT16 1
#define TC_DTYPE_FLOAT 2
#define TC_DTYPE_INT8 3
#define TC_DTYPE_INT16 4
#define TC_DTYPE_INT32 5
#define TC_DTYPE_INT64 6
#define TC_DTYPE_UINT8 7
#define TC_DTYPE_UINT16 8

#ifndef LS_ALIGN_SIZE
#define LS_ALIGN_SIZE 64
#endif
#ifndef TC_HALF_MIN
#define TC_HALF_MIN (-65504.0f)
#endif

#define TC_PAD_MODE_CONST 0
#define TC_CACHE_MODE_NONE 0

#define TC_FUSION_VERSION 1
#define TC_FUSION_FLAG_RESCALE 0x1
#define TC_FUSION_FLAG_RESCALE_PCQ 0x2
#define TC_FUSION_FLAG_RELU_1 0x4
#define TC_FUSION_FLAG_MUL 0x8
#define TC_FUSION_FLAG_LUT 0x10
#define TC_FUSION_FLAG_ADD 0x20
#define TC_FUSION_FLAG_PRELU 0x40
#define TC_FUSION_FLAG_LEAKY_RELU 0x80
#define TC_FUSION_FLAG_RELU_2 0x100
#define TC_FUSION_FLAG_MAX_POOLING_2D 0x200
#define TC_FUSION_FLAG_DEPTH2SPACE 0x400
#define TC_FUSION_FLAG_TRANSPOSE_INPUT_LAYOUT 0x800

typedef int4 tc_dim_t;
typedef int tc_event_t;

typedef struct {
  int version;
  int flags;
  float rescale_multiplier;
  int rescale_zero_point;
  int pcq_out_shift;
  float mul_x1, mul_x2_shift, mul_min, mul_max;
  float add_a, add_b, add_c, add_min, add_max;
  float prelu_min, prelu_max;
  float leaky_pos, leaky_neg, leaky_min, leaky_max;
  int pool_ksize, pool_stride;
  int d2s_h, d2s_w;
} tc_fusion_data_t;

#define TC_FUSION_RESCALE(fusion, multiplier, zero_point) \
  do {                                                    \
    (fusion).flags |= TC_FUSION_FLAG_RESCALE;             \
    (fusion).rescale_multiplier = (multiplier);           \
    (fusion).rescale_zero_point = (zero_point);           \
  } while (0)
#define TC_FUSION_RESCALE_PCQ(fusion, out_shift)  \
  do {                                            \
    (fusion).flags |= TC_FUSION_FLAG_RESCALE_PCQ; \
    (fusion).pcq_out_shift = (out_shift);         \
  } while (0)
#define TC_FUSION_RELU_1(fusion) ((fusion).flags |= TC_FUSION_FLAG_RELU_1)
#define TC_FUSION_RELU_2(fusion) ((fusion).flags |= TC_FUSION_FLAG_RELU_2)
#define TC_FUSION_LUT(fusion) ((fusion).flags |= TC_FUSION_FLAG_LUT)
#define TC_FUSION_TRANSPOSE_INPUT_LAYOUT(fusion) \
  ((fusion).flags |= TC_FUSION_FLAG_TRANSPOSE_INPUT_LAYOUT)
#define TC_FUSION_MUL(fusion, x1_mul, x2_shift, min_value, max_value) \
  do {                                                                \
    (fusion).flags |= TC_FUSION_FLAG_MUL;                             \
    (fusion).mul_x1 = (x1_mul);                                       \
    (fusion).mul_x2_shift = (x2_shift);                               \
    (fusion).mul_min = (min_value);                                   \
    (fusion).mul_max = (max_value);                                   \
  } while (0)
#define TC_FUSION_ADD(fusion, a, b, c, min_value, max_value) \
  do {                                                       \
    (fusion).flags |= TC_FUSION_FLAG_ADD;                    \
    (fusion).add_a = (a);                                    \
    (fusion).add_b = (b);                                    \
    (fusion).add_c = (c);                                    \
    (fusion).add_min = (min_value);                          \
    (fusion).add_max = (max_value);                          \
  } while (0)
#define TC_FUSION_PRELU(fusion, min_value, max_value) \
  do {                                                \
    (fusion).flags |= TC_FUSION_FLAG_PRELU;           \
    (fusion).prelu_min = (min_value);                 \
    (fusion).prelu_max = (max_value);                 \
  } while (0)
#define TC_FUSION_LEAKY_RELU(fusion, pos_mul, neg_mul, min_value, max_value) \
  do {                                                                       \
    (fusion).flags |= TC_FUSION_FLAG_LEAKY_RELU;                             \
    (fusion).leaky_pos = (pos_mul);                                          \
    (fusion).leaky_neg = (neg_mul);                                          \
    (fusion).leaky_min = (min_value);                                        \
    (fusion).leaky_max = (max_value);                                        \
  } while (0)
#define TC_FUSION_MAX_POOLING_2D(fusion, ksize, stride) \
  do {                                                  \
    (fusion).flags |= TC_FUSION_FLAG_MAX_POOLING_2D;    \
    (fusion).pool_ksize = (ksize);                      \
    (fusion).pool_stride = (stride);                    \
  } while (0)
#define TC_FUSION_DEPTH2SPACE(fusion, block_h, block_w) \
  do {                                                  \
    (fusion).flags |= TC_FUSION_FLAG_DEPTH2SPACE;       \
    (fusion).d2s_h = (block_h);                         \
    (fusion).d2s_w = (block_w);                         \
  } while (0)

// A fragment lives in one address space; the other pointer is null.
typedef struct {
  __global uchar* global_base;
  __local uchar* local_base;
  int dtype;
  tc_dim_t size;
  int4 stride;
} tc_fragment_handle_t;

#define TC_CAT_(a, b) a##b
#define TC_CAT(a, b) TC_CAT_(a, b)
// The space decides which pointer type the address has, so it picks the function by name.
#define tc_wrap_fragment(space_spec, dtype, size, stride, addr) \
  TC_CAT(tc_wrap_fragment_, space_spec)(dtype, size, stride, addr)

#define TC_EMPTY_FRAGMENT tc_empty_fragment_()

static inline tc_fragment_handle_t tc_empty_fragment_(void) {
  tc_fragment_handle_t frag = {0, 0, TC_DTYPE_FLOAT, (tc_dim_t)(0), (int4)(0)};
  return frag;
}

static inline tc_fragment_handle_t tc_wrap_fragment_tc_space_global(int dtype, tc_dim_t size,
                                                                    int4 stride,
                                                                    __global const void* addr) {
  tc_fragment_handle_t frag = {(__global uchar*)addr, 0, dtype, size, stride};
  return frag;
}

static inline tc_fragment_handle_t tc_wrap_fragment_tc_space_local(int dtype, tc_dim_t size,
                                                                   int4 stride,
                                                                   __local const void* addr) {
  tc_fragment_handle_t frag = {0, (__local uchar*)addr, dtype, size, stride};
  return frag;
}

static inline float tc_bfloat16_to_float_(ushort bits) { return as_float((uint)bits << 16); }

static inline ushort tc_float_to_bfloat16_(float value) {
  uint bits = as_uint(value);
  if (isnan(value)) return (ushort)((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);  // round to nearest even
  return (ushort)(bits >> 16);
}

// Element reads and writes in float, one pair per address space.
#define TC_DEFINE_ELEMENT_ACCESS_(space)                                           \
  static inline float tc_load_##space##_(space const uchar* p, int dtype) {        \
    switch (dtype) {                                                               \
      case TC_DTYPE_HALF:                                                          \
        return vload_half(0, (space const half*)p);                                \
      case TC_DTYPE_BFLOAT16:                                                      \
        return tc_bfloat16_to_float_(*(space const ushort*)p);                     \
      case TC_DTYPE_INT8:                                                          \
        return (float)*(space const char*)p;                                       \
      case TC_DTYPE_INT16:                                                         \
        return (float)*(space const short*)p;                                      \
      case TC_DTYPE_INT32:                                                         \
        return (float)*(space const int*)p;                                        \
      case TC_DTYPE_INT64:                                                         \
        return (float)*(space const long*)p;                                       \
      case TC_DTYPE_UINT8:                                                         \
        return (float)*(space const uchar*)p;                                      \
      case TC_DTYPE_UINT16:                                                        \
        return (float)*(space const ushort*)p;                                     \
      default:                                                                     \
        return *(space const float*)p;                                             \
    }                                                                              \
  }                                                                                \
  static inline void tc_store_##space##_(space uchar* p, int dtype, float value) { \
    switch (dtype) {                                                               \
      case TC_DTYPE_HALF:                                                          \
        vstore_half_rte(value, 0, (space half*)p);                                 \
        break;                                                                     \
      case TC_DTYPE_BFLOAT16:                                                      \
        *(space ushort*)p = tc_float_to_bfloat16_(value);                          \
        break;                                                                     \
      case TC_DTYPE_INT8:                                                          \
        *(space char*)p = convert_char_sat_rte(value);                             \
        break;                                                                     \
      case TC_DTYPE_INT16:                                                         \
        *(space short*)p = convert_short_sat_rte(value);                           \
        break;                                                                     \
      case TC_DTYPE_INT32:                                                         \
        *(space int*)p = convert_int_sat_rte(value);                               \
        break;                                                                     \
      case TC_DTYPE_INT64:                                                         \
        *(space long*)p = convert_long_sat_rte(value);                             \
        break;                                                                     \
      case TC_DTYPE_UINT8:                                                         \
        *(space uchar*)p = convert_uchar_sat_rte(value);                           \
        break;                                                                     \
      case TC_DTYPE_UINT16:                                                        \
        *(space ushort*)p = convert_ushort_sat_rte(value);                         \
        break;                                                                     \
      default:                                                                     \
        *(space float*)p = value;                                                  \
        break;                                                                     \
    }                                                                              \
  }
TC_DEFINE_ELEMENT_ACCESS_(__global)
TC_DEFINE_ELEMENT_ACCESS_(__local)

// Element (row, col) of the z-by-w plane of a fragment.
static inline float tc_fragment_get_(tc_fragment_handle_t frag, int row, int col) {
  size_t offset = (size_t)row * frag.stride.z + (size_t)col * frag.stride.w;
  if (frag.global_base) return tc_load___global_(frag.global_base + offset, frag.dtype);
  return tc_load___local_(frag.local_base + offset, frag.dtype);
}

static inline void tc_fragment_set_(tc_fragment_handle_t frag, int row, int col, float value) {
  size_t offset = (size_t)row * frag.stride.z + (size_t)col * frag.stride.w;
  if (frag.global_base) {
    tc_store___global_(frag.global_base + offset, frag.dtype, value);
  } else {
    tc_store___local_(frag.local_base + offset, frag.dtype, value);
  }
}

static inline bool tc_fragment_empty_(tc_fragment_handle_t frag) {
  return !frag.global_base && !frag.local_base;
}

// Element (y, z, w) of the first x-slice: channel, row, column of an image fragment.
static inline size_t tc_fragment_offset3_(tc_fragment_handle_t frag, int y, int z, int w) {
  return (size_t)y * frag.stride.y + (size_t)z * frag.stride.z + (size_t)w * frag.stride.w;
}

static inline float tc_fragment_get_at_(tc_fragment_handle_t frag, size_t offset) {
  if (frag.global_base) return tc_load___global_(frag.global_base + offset, frag.dtype);
  return tc_load___local_(frag.local_base + offset, frag.dtype);
}

static inline void tc_fragment_set_at_(tc_fragment_handle_t frag, size_t offset, float value) {
  if (frag.global_base) {
    tc_store___global_(frag.global_base + offset, frag.dtype, value);
  } else {
    tc_store___local_(frag.local_base + offset, frag.dtype, value);
  }
}

// Float or int at a byte offset of a fragment's memory (the encoded tables after the weights).
static inline float tc_fragment_float_(tc_fragment_handle_t frag, size_t offset) {
  if (frag.global_base) return *(__global const float*)(frag.global_base + offset);
  return *(__local const float*)(frag.local_base + offset);
}

static inline int tc_fragment_int_(tc_fragment_handle_t frag, size_t offset) {
  if (frag.global_base) return *(__global const int*)(frag.global_base + offset);
  return *(__local const int*)(frag.local_base + offset);
}

// Linear index of the work-item in its group, and the group's size.
static inline int tc_item_(void) {
  return (int)(get_local_id(0) +
               get_local_size(0) * (get_local_id(1) + get_local_size(1) * get_local_id(2)));
}

static inline int tc_group_size_(void) {
  return (int)(get_local_size(0) * get_local_size(1) * get_local_size(2));
}

static inline float tc_clamp_(float value, float lo, float hi) { return fmin(fmax(value, lo), hi); }

// The value-wise post-operations, in their fixed order. `channel` indexes the per-channel
// tables that start at byte `tables` of `coef` (unused without them), `x2` is the second input.
static inline float tc_apply_fusion_(tc_fusion_data_t fusion, float value, int channel, float x2,
                                     tc_fragment_handle_t coef, size_t pcq_table,
                                     size_t prelu_table, size_t lut_table) {
  const int flags = fusion.flags;
  if (flags & TC_FUSION_FLAG_RESCALE) {
    value = value * fusion.rescale_multiplier + fusion.rescale_zero_point;
  } else if (flags & TC_FUSION_FLAG_RESCALE_PCQ) {
    value = value * tc_fragment_float_(coef, pcq_table + 4 * (size_t)channel) +
            fusion.pcq_out_shift;
  }
  if (flags & TC_FUSION_FLAG_RELU_1) value = fmax(value, 0.0f);
  if (flags & TC_FUSION_FLAG_MUL) {
    value = tc_clamp_(fusion.mul_x1 * value * (x2 + fusion.mul_x2_shift), fusion.mul_min,
                      fusion.mul_max);
  }
  if (flags & TC_FUSION_FLAG_LUT) {
    const int entries = tc_fragment_int_(coef, lut_table);
    const float index = clamp(rint(value), 0.0f, (float)(entries - 1));
    value = tc_fragment_float_(coef, lut_table + 4 + 4 * (size_t)index);
  }
  if (flags & TC_FUSION_FLAG_ADD) {
    value = tc_clamp_(fusion.add_a * value + fusion.add_b * x2 + fusion.add_c, fusion.add_min,
                      fusion.add_max);
  }
  if (flags & TC_FUSION_FLAG_PRELU) {
    const float slope = tc_fragment_float_(coef, prelu_table + 4 * (size_t)channel);
    value = tc_clamp_(value < 0.0f ? value * slope : value, fusion.prelu_min, fusion.prelu_max);
  }
  if (flags & TC_FUSION_FLAG_LEAKY_RELU) {
    value = tc_clamp_(value * (value < 0.0f ? fusion.leaky_neg : fusion.leaky_pos),
                      fusion.leaky_min, fusion.leaky_max);
  }
  if (flags & TC_FUSION_FLAG_RELU_2) value = tc_clamp_(value, 0.0f, 6.0f);
  return value;
}

static inline tc_event_t tc_matmul(tc_fragment_handle_t a, tc_fragment_handle_t b, bool transpose_a,
                                   bool transpose_b, int zero_point_a, int zero_point_b,
                                   tc_fusion_data_t fusion, tc_fragment_handle_t result,
                                   int event_id) {
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  const int rows = result.size.z;
  const int cols = result.size.w;
  const int depth = transpose_a ? a.size.z : a.size.w;
  const int group_size = tc_group_size_();
  for (int index = tc_item_(); index < rows * cols; index += group_size) {
    const int i = index / cols;
    const int j = index % cols;
    float sum = 0.0f;
    for (int k = 0; k < depth; ++k) {
      float x = transpose_a ? tc_fragment_get_(a, k, i) : tc_fragment_get_(a, i, k);
      float y = transpose_b ? tc_fragment_get_(b, j, k) : tc_fragment_get_(b, k, j);
      sum += (x - zero_point_a) * (y - zero_point_b);
    }
    // Products carry no per-channel tables.
    sum = tc_apply_fusion_(fusion, sum, 0, 0.0f, result, 0, 0, 0);
    tc_fragment_set_(result, i, j, sum);
  }
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  return event_id;
}

// One convolution value before the layout post-operations: output channel o at row y, column x
// of the convolution's own extent.
static inline float tc_conv2d_value_(tc_fragment_handle_t input, tc_fragment_handle_t coef,
                                     int stride, int4 pads, float pad_const, int zero_point,
                                     int dilation, bool channels_last, int o, int y, int x) {
  const int in_channels = coef.size.y;
  const int in_rows = channels_last ? input.size.y : input.size.z;
  const int in_cols = channels_last ? input.size.z : input.size.w;
  float sum = 0.0f;
  for (int i = 0; i < in_channels; ++i) {
    for (int ky = 0; ky < coef.size.z; ++ky) {
      const int row = y * stride - pads.s0 + ky * dilation;
      for (int kx = 0; kx < coef.size.w; ++kx) {
        const int col = x * stride - pads.s2 + kx * dilation;
        float in = pad_const;
        if (row >= 0 && row < in_rows && col >= 0 && col < in_cols) {
          in = tc_fragment_get_at_(input, channels_last ? tc_fragment_offset3_(input, row, col, i)
                                                        : tc_fragment_offset3_(input, i, row, col));
        }
        const size_t w = (size_t)o * coef.stride.x + (size_t)i * coef.stride.y +
                         (size_t)ky * coef.stride.z + (size_t)kx * coef.stride.w;
        sum += (in - zero_point) * tc_fragment_get_at_(coef, w);
      }
    }
  }
  return sum;
}

static inline tc_event_t tc_conv2d(tc_fragment_handle_t input, tc_fragment_handle_t coef,
                                   int stride, int4 pads, int pad_mode, float pad_const,
                                   int zero_point, int dilation, int cache_mode,
                                   tc_fusion_data_t fusion, tc_fragment_handle_t second_input,
                                   tc_fragment_handle_t result, int event_id) {
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  const bool channels_last = (fusion.flags & TC_FUSION_FLAG_TRANSPOSE_INPUT_LAYOUT) != 0;
  const int out_channels = coef.size.x;
  // The encoded tables follow the weights, from the next multiple of 4 bytes.
  const size_t bias_table = ((size_t)out_channels * coef.stride.x + 3) / 4 * 4;
  size_t next = bias_table + 4 * (size_t)out_channels;
  const size_t pcq_table = next;
  if (fusion.flags & TC_FUSION_FLAG_RESCALE_PCQ) next += 4 * (size_t)out_channels;
  const size_t prelu_table = next;
  if (fusion.flags & TC_FUSION_FLAG_PRELU) next += 4 * (size_t)out_channels;
  const size_t lut_table = next;
  const bool pool = (fusion.flags & TC_FUSION_FLAG_MAX_POOLING_2D) != 0;
  const bool d2s = (fusion.flags & TC_FUSION_FLAG_DEPTH2SPACE) != 0;
  const int block_h = d2s ? fusion.d2s_h : 1;
  const int block_w = d2s ? fusion.d2s_w : 1;
  const int window = pool ? fusion.pool_ksize : 1;
  const int pool_stride = pool ? fusion.pool_stride : 1;
  // The result holds out channels x pooled rows x pooled columns; with depth-to-space they are
  // stored rearranged, the result then being packed.
  const int rows = result.size.z;
  const int cols = result.size.w;
  const int count = out_channels * rows * cols;
  const int group_size = tc_group_size_();
  for (int index = tc_item_(); index < count; index += group_size) {
    const int o = index / (rows * cols);
    const int py = index / cols % rows;
    const int px = index % cols;
    float best = -INFINITY;
    for (int wy = 0; wy < window; ++wy) {
      for (int wx = 0; wx < window; ++wx) {
        const int y = py * pool_stride + wy;
        const int x = px * pool_stride + wx;
        float value = tc_conv2d_value_(input, coef, stride, pads, pad_const, zero_point, dilation,
                                       channels_last, o, y, x);
        value += tc_fragment_float_(coef, bias_table + 4 * (size_t)o);
        const float x2 = tc_fragment_empty_(second_input)
                             ? 0.0f
                             : tc_fragment_get_at_(second_input,
                                                   tc_fragment_offset3_(second_input, o, y, x));
        value = tc_apply_fusion_(fusion, value, o, x2, coef, pcq_table, prelu_table, lut_table);
        best = fmax(best, value);
      }
    }
    size_t at;
    if (d2s) {
      const int c = o / (block_h * block_w);
      const int r = py * block_h + o / block_w % block_h;
      const int s = px * block_w + o % block_w;
      at = (((size_t)c * rows * block_h + r) * cols * block_w + s) * result.stride.w;
    } else {
      at = tc_fragment_offset3_(result, o, py, px);
    }
    tc_fragment_set_at_(result, at, best);
  }
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  return event_id;
}

static inline tc_event_t tc_rescale(tc_fragment_handle_t input, tc_fragment_handle_t result,
                                    int input_shift, float multiplier, int output_shift,
                                    int event_id) {
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  const int xs = max(result.size.x, 1);
  const int ys = max(result.size.y, 1);
  const int zs = result.size.z;
  const int ws = result.size.w;
  const int count = xs * ys * zs * ws;
  const int group_size = tc_group_size_();
  for (int index = tc_item_(); index < count; index += group_size) {
    const int w = index % ws;
    const int z = index / ws % zs;
    const int y = index / (ws * zs) % ys;
    const int x = index / (ws * zs * ys);
    const size_t in = (size_t)x * input.stride.x + tc_fragment_offset3_(input, y, z, w);
    const size_t out = (size_t)x * result.stride.x + tc_fragment_offset3_(result, y, z, w);
    tc_fragment_set_at_(result, out,
                        (tc_fragment_get_at_(input, in) - input_shift) * multiplier + output_shift);
  }
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  return event_id;
}

static inline void tc_wait_event(tc_event_t event) {}

#endif  // MIRA_OPENCL_TENSORCORE_ENABLED

#endif  // __MIRA_CL_TC_COMMAN_H__
