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
// Where the device has no tensor core, the operations run on the work-group itself:
//   - tc_wrap_fragment(space, dtype, extents, byte strides, address): a handle to a fragment in
//     global or local memory; element (i, j) of a two-dimensional fragment lies at the address
//     plus i times the z stride plus j times the w stride.
//   - tc_matmul(a, b, transpose_a, transpose_b, zero_point_a, zero_point_b, fusion, result,
//     event_id): result = rescale(op(a - zero_point_a) x op(b - zero_point_b)), op transposing an
//     operand when its flag is set, over the z-by-w planes of the fragments. Every work-item of
//     the group calls it in uniform control flow: it is cooperative and meets a barrier on entry
//     (so it sees the group's earlier stores) and on exit (so the result is complete).
//   - tc_wait_event(event): the product is complete when tc_matmul returns; nothing to wait for.
//   - The fusion record starts zeroed with its version set; TC_FUSION_RESCALE(fusion, multiplier,
//     zero_point) makes the product's result product * multiplier + zero_point:
//       tc_fusion_data_t fusion = {0};
//       fusion.version = TC_FUSION_VERSION;
//       TC_FUSION_RESCALE(fusion, 1.0f, 0);
// Products accumulate in float. The fp8 element types have no portable form: their type names
// are left undefined, so a program that names them does not build.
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

#define TC_FUSION_VERSION 1
#define TC_FUSION_FLAG_RESCALE 1

typedef int4 tc_dim_t;
typedef int tc_event_t;

typedef struct {
  int version;
  int flags;
  float rescale_multiplier;
  int rescale_zero_point;
} tc_fusion_data_t;

#define TC_FUSION_RESCALE(fusion, multiplier, zero_point) \
  do {                                                    \
    (fusion).flags |= TC_FUSION_FLAG_RESCALE;             \
    (fusion).rescale_multiplier = (multiplier);           \
    (fusion).rescale_zero_point = (zero_point);           \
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

static inline tc_event_t tc_matmul(tc_fragment_handle_t a, tc_fragment_handle_t b, bool transpose_a,
                                   bool transpose_b, int zero_point_a, int zero_point_b,
                                   tc_fusion_data_t fusion, tc_fragment_handle_t result,
                                   int event_id) {
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  const int rows = result.size.z;
  const int cols = result.size.w;
  const int depth = transpose_a ? a.size.z : a.size.w;
  const bool rescale = (fusion.flags & TC_FUSION_FLAG_RESCALE) != 0;
  const int group_size = (int)(get_local_size(0) * get_local_size(1) * get_local_size(2));
  const int item =
      (int)(get_local_id(0) +
            get_local_size(0) * (get_local_id(1) + get_local_size(1) * get_local_id(2)));
  for (int index = item; index < rows * cols; index += group_size) {
    const int i = index / cols;
    const int j = index % cols;
    float sum = 0.0f;
    for (int k = 0; k < depth; ++k) {
      float x = transpose_a ? tc_fragment_get_(a, k, i) : tc_fragment_get_(a, i, k);
      float y = transpose_b ? tc_fragment_get_(b, j, k) : tc_fragment_get_(b, k, j);
      sum += (x - zero_point_a) * (y - zero_point_b);
    }
    if (rescale) sum = sum * fusion.rescale_multiplier + fusion.rescale_zero_point;
    tc_fragment_set_(result, i, j, sum);
  }
  barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
  return event_id;
}

static inline void tc_wait_event(tc_event_t event) {}

#endif  // MIRA_OPENCL_TENSORCORE_ENABLED

#endif  // __MIRA_CL_TC_COMMAN_H__
