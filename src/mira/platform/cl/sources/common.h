// Shared header of the kernel programs: extension enables, element and vector type names, typed
// loads and stores, tensor parameter declarations, pixel addresses, partial vector stores and the
// builtins that are taken lane by lane.
//
// Build definitions that the session passes with every program:
//   MIRA_OPENCL_FP16_ENABLED      the device has cl_khr_fp16: half is a native compute type.
//                                 Without it half is a storage format: data is read into float
//                                 (vload_half*), computed in float and written back with
//                                 round-to-nearest-even (vstore_half*_rte).
//   MIRA_OPENCL_BFLOAT16_ENABLED  the device has cl_kor_bhalf (the bhalf types).
//   MIRA_OPENCL_FP8_ENABLED       the device has cl_kor_fp8 (fp8_e4m3, fp8_e5m2).
//   MIRA_OPENCL_KOR_ENABLED       the device lists the vendor extensions: the vendor kernel
//                                 attribute and compiler pragmas below take effect.
//
// So that half works either way, kernel sources never declare half variables themselves:
//   - element data is read and written with VLOAD_TYPED / VSTORE_TYPED / STORE_VECTOR, which take
//     the element type (DTYPE) and return or accept the compute type;
//   - values are held in DECL_VEC_TYPE(DTYPE, n), the compute type (float for storage-only half);
//   - pointers to element data stay `__global DTYPE*`.
// VLOAD / VSTORE / vload1 / vstore1 remain for non-half data such as indices.

// ---- extension enables (repeated on every inclusion) -----------------------------------------
#ifdef MIRA_OPENCL_FP16_ENABLED
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif
#ifdef MIRA_OPENCL_BFLOAT16_ENABLED
#pragma OPENCL EXTENSION cl_kor_bhalf : enable
#endif
#ifdef MIRA_OPENCL_FP8_ENABLED
#pragma OPENCL EXTENSION cl_kor_fp8 : enable
#endif

#ifndef __MIRA_CL_COMMAN_H__
#define __MIRA_CL_COMMAN_H__

// ---- token pasting ---------------------------------------------------------------------------
// Every macro that joins a build definition into a name goes through a second macro, so that the
// definition is replaced by its value first.
#define CSTR(a, b) a##b
#define CSTR3(a, b, c) a##b##c
#define VEC_CSTR(a, b) a##_##b
#define DECL_VEC_TYPE(type, size) VEC_CSTR(type, size)

// ---- kernels in two forms -----------------------------------------------------------------------
// UNWRAP (a, b) is a, b: a list given in parentheses, unwrapped.
#define UNWRAP(...) __VA_ARGS__
// Declares the form function `name##_form` with the parameters `params` (a list in parentheses)
// and the constant `const bool tail`, defines the kernels `name` and `name##_tail`, which call it
// with `args` (the parameters' names, in parentheses) and tail false and true, and opens the
// form's definition: its body follows the macro. Each kernel is compiled with its constant, so
// that a program holds both forms and no work item chooses between them at run time.
#define TWO_FORM_KERNELS(name, params, args, tail)                                 \
  void name##_form(UNWRAP params, const bool tail);                                \
  __kernel void name(UNWRAP params) { name##_form(UNWRAP args, false); }           \
  __kernel void name##_tail(UNWRAP params) { name##_form(UNWRAP args, true); }     \
  void name##_form(UNWRAP params, const bool tail)

// ---- type aliases: T_n and Tn, width 1 being the scalar ----------------------------------------
#define float1 float
#define float_1 float
#define float_2 float2
#define float_3 float3
#define float_4 float4
#define float_8 float8
#define float_16 float16

#define double1 double
#define double_1 double
#define double_2 double2
#define double_3 double3
#define double_4 double4
#define double_8 double8
#define double_16 double16

#define char1 char
#define char_1 char
#define char_2 char2
#define char_3 char3
#define char_4 char4
#define char_8 char8
#define char_16 char16

#define uchar1 uchar
#define uchar_1 uchar
#define uchar_2 uchar2
#define uchar_3 uchar3
#define uchar_4 uchar4
#define uchar_8 uchar8
#define uchar_16 uchar16

#define short1 short
#define short_1 short
#define short_2 short2
#define short_3 short3
#define short_4 short4
#define short_8 short8
#define short_16 short16

#define ushort1 ushort
#define ushort_1 ushort
#define ushort_2 ushort2
#define ushort_3 ushort3
#define ushort_4 ushort4
#define ushort_8 ushort8
#define ushort_16 ushort16

#define int1 int
#define int_1 int
#define int_2 int2
#define int_3 int3
#define int_4 int4
#define int_8 int8
#define int_16 int16
#define int_32 int32

#define uint1 uint
#define uint_1 uint
#define uint_2 uint2
#define uint_3 uint3
#define uint_4 uint4
#define uint_8 uint8
#define uint_16 uint16

#define long1 long
#define long_1 long
#define long_2 long2
#define long_3 long3
#define long_4 long4
#define long_8 long8
#define long_16 long16

#define ulong1 ulong
#define ulong_1 ulong
#define ulong_2 ulong2
#define ulong_3 ulong3
#define ulong_4 ulong4
#define ulong_8 ulong8
#define ulong_16 ulong16

#define bool1 bool
#define bool_1 bool
#define bool_2 bool2
#define bool_3 bool3
#define bool_4 bool4
#define bool_8 bool8
#define bool_16 bool16

// The bhalf and fp8 names resolve only where the device compiler knows the types.
#define bhalf1 bhalf
#define bhalf_1 bhalf
#define bhalf_2 bhalf2
#define bhalf_3 bhalf3
#define bhalf_4 bhalf4
#define bhalf_8 bhalf8
#define bhalf_16 bhalf16

#ifdef MIRA_OPENCL_FP8_ENABLED
#define fp8_e5m2_1 fp8_e5m2
#define fp8_e4m3_1 fp8_e4m3
#endif

#define half_32 half32

// ---- platform layer: half as a native type or as a storage format ------------------------------
#ifdef MIRA_OPENCL_FP16_ENABLED
#define half1 half
#define half_1 half
#define half_2 half2
#define half_3 half3
#define half_4 half4
#define half_8 half8
#define half_16 half16
#define VLOAD_TYPED_half VLOAD
#define VSTORE_TYPED_half VSTORE
#else
// Without cl_khr_fp16 the compute types of half are the float types, conversions "to half" stay
// in float, and only the loads and stores touch the 16-bit format.
#define half1 float
#define half_1 float
#define half_2 float2
#define half_3 float3
#define half_4 float4
#define half_8 float8
#define half_16 float16
#define convert_half convert_float
#define convert_half2 convert_float2
#define convert_half3 convert_float3
#define convert_half4 convert_float4
#define convert_half8 convert_float8
#define convert_half16 convert_float16
#define VLOAD_TYPED_half(n) CSTR(vload_half, n)
#define VSTORE_TYPED_half(n) CSTR3(vstore_half, n, _rte)
#define vload_half1 vload_half
#define vstore_half1_rte vstore_half_rte
#endif

// ---- platform layer: vendor kernel attribute and compiler pragmas ------------------------------
// Hints for the vendor's compiler; elsewhere they expand to nothing.
#ifdef MIRA_OPENCL_KOR_ENABLED
#define KOR_MAX_LOCAL_SIZE_PER_CU(n) __attribute__((kor_max_local_size_per_cu(n)))
#define KOR_NON_NEGATIVE_MEM_OFFSET _Pragma("KOR NON_NEGATIVE_MEM_OFFSET")
#define KOR_TRY_AVOID_SPILL _Pragma("KOR TRY_AVOID_SPILL")
#else
#define KOR_MAX_LOCAL_SIZE_PER_CU(n)
#define KOR_NON_NEGATIVE_MEM_OFFSET
#define KOR_TRY_AVOID_SPILL
#endif

// ---- loads, stores and conversions ------------------------------------------------------------
// Width 1 is a plain element access, so a kernel needs no separate scalar path.
#define vload1(ofst, addr) (*((addr) + (ofst)))
#define vstore1(data, ofst, addr) (*((addr) + (ofst)) = (data))
#define VLOAD(vec_size) CSTR(vload, vec_size)
#define VSTORE(vec_size) CSTR(vstore, vec_size)
#define CONVERT(data, vec_type) CSTR(convert_, vec_type)(data)

// VLOAD_TYPED(type, n)(ofst, addr) reads n elements of the element type into its compute type;
// VSTORE_TYPED(type, n)(data, ofst, addr) writes them back. Only half differs from VLOAD/VSTORE.
#define VLOAD_TYPED(type, vec_size) CSTR(VLOAD_TYPED_, type)(vec_size)
#define VSTORE_TYPED(type, vec_size) CSTR(VSTORE_TYPED_, type)(vec_size)
#define VLOAD_TYPED_float VLOAD
#define VSTORE_TYPED_float VSTORE
#define VLOAD_TYPED_double VLOAD
#define VSTORE_TYPED_double VSTORE
#define VLOAD_TYPED_char VLOAD
#define VSTORE_TYPED_char VSTORE
#define VLOAD_TYPED_uchar VLOAD
#define VSTORE_TYPED_uchar VSTORE
#define VLOAD_TYPED_short VLOAD
#define VSTORE_TYPED_short VSTORE
#define VLOAD_TYPED_ushort VLOAD
#define VSTORE_TYPED_ushort VSTORE
#define VLOAD_TYPED_int VLOAD
#define VSTORE_TYPED_int VSTORE
#define VLOAD_TYPED_uint VLOAD
#define VSTORE_TYPED_uint VSTORE
#define VLOAD_TYPED_long VLOAD
#define VSTORE_TYPED_long VSTORE
#define VLOAD_TYPED_ulong VLOAD
#define VSTORE_TYPED_ulong VSTORE
#define VLOAD_TYPED_bhalf VLOAD
#define VSTORE_TYPED_bhalf VSTORE
#define VLOAD_TYPED_fp8_e4m3 VLOAD
#define VSTORE_TYPED_fp8_e4m3 VSTORE
#define VLOAD_TYPED_fp8_e5m2 VLOAD
#define VSTORE_TYPED_fp8_e5m2 VSTORE

// First element of item x along a row cut into vec_size-wide vectors whose last one ends at the
// row's end: under ROW_SHIFTED every item after the first moves back by shift = (vec_size -
// length % vec_size) % vec_size and overlaps its neighbour, both writing equal values. The shift
// is a kernel argument, so that rows of every length share one program; rows without leftover
// keep the plain linear index, which the compiler vectorises across work items.
#ifdef ROW_SHIFTED
#define ROW_VECTOR_FIRST(x, vec_size, shift) \
  ((x) * (vec_size) > (shift) ? (x) * (vec_size) - (shift) : 0)
#else
#define ROW_VECTOR_FIRST(x, vec_size, shift) ((x) * (vec_size))
#endif

// ---- floating compute type --------------------------------------------------------------------
// FLOAT_TYPE(type) is the floating type that sums, means and scale factors over `type` elements
// are computed in: double data keeps double precision, every other element type uses float.
#define FLOAT_TYPE(type) CSTR(FLOAT_TYPE_, type)
#define FLOAT_TYPE_double double
#define FLOAT_TYPE_float float
#define FLOAT_TYPE_half float
#define FLOAT_TYPE_bhalf float
#define FLOAT_TYPE_fp8_e4m3 float
#define FLOAT_TYPE_fp8_e5m2 float
#define FLOAT_TYPE_char float
#define FLOAT_TYPE_uchar float
#define FLOAT_TYPE_short float
#define FLOAT_TYPE_ushort float
#define FLOAT_TYPE_int float
#define FLOAT_TYPE_uint float
#define FLOAT_TYPE_long float
#define FLOAT_TYPE_ulong float
#define FLOAT_TYPE_bool float

// ---- tensor parameters ------------------------------------------------------------------------
// The host binds a tensor view as exactly these values: the buffer, a byte stride and a byte step
// per dimension from x (innermost) outward, then the byte offset of the first element.
#define DECL_TENSOR1D(name)                                             \
  __global uchar *name##_ptr, uint name##_stride_x, uint name##_step_x, \
      uint name##_first_element_offset
#define DECL_TENSOR2D(name)                                                                   \
  __global uchar *name##_ptr, uint name##_stride_x, uint name##_step_x, uint name##_stride_y, \
      uint name##_step_y, uint name##_first_element_offset
#define DECL_TENSOR3D(name)                                                                   \
  __global uchar *name##_ptr, uint name##_stride_x, uint name##_step_x, uint name##_stride_y, \
      uint name##_step_y, uint name##_stride_z, uint name##_step_z,                           \
      uint name##_first_element_offset
#define DECL_TENSOR4D(name)                                                                   \
  __global uchar *name##_ptr, uint name##_stride_x, uint name##_step_x, uint name##_stride_y, \
      uint name##_step_y, uint name##_stride_z, uint name##_step_z, uint name##_stride_w,     \
      uint name##_step_w, uint name##_first_element_offset

// Byte offsets of the element x_offset along x in this work-item's row, plane and volume.
#define TENSOR1D_GET_PIXEL_OFFSET(tensor, dtype, x_offset) \
  ((tensor##_first_element_offset) + (x_offset) * sizeof(dtype))
#define TENSOR2D_GET_PIXEL_OFFSET(tensor, dtype, x_offset) \
  (TENSOR1D_GET_PIXEL_OFFSET(tensor, dtype, x_offset) + get_global_id(1) * (tensor##_step_y))
#define TENSOR3D_GET_PIXEL_OFFSET(tensor, dtype, x_offset) \
  (TENSOR2D_GET_PIXEL_OFFSET(tensor, dtype, x_offset) + get_global_id(2) * (tensor##_step_z))
#define TENSOR4D_GET_PIXEL_OFFSET(tensor, dtype, x_offset) \
  (TENSOR3D_GET_PIXEL_OFFSET(tensor, dtype, x_offset) + get_global_id(3) * (tensor##_step_w))
#define TENSOR_GET_PIXEL_ADDR(n, tensor, dtype, x_offset) \
  ((tensor##_ptr) + CSTR3(TENSOR, n, D_GET_PIXEL_OFFSET)(tensor, dtype, x_offset))

// ---- partial vector stores ------------------------------------------------------------------
// vstore_partial_using_N(ST, data, ofst, ptr) stores components 0 to N-1 of data through the store
// maker ST (ST(n) names the n-wide store). N of 5-7 and 9-15 are a full 4- or 8-wide store and the
// rest at ptr + 4 or ptr + 8. Width 0 stores nothing: it is what a kernel without leftover names.
#define vstore_partial_using_0(ST, data, ofst, ptr) \
  do {                                              \
  } while (0)
#define vstore_partial_using_1(ST, data, ofst, ptr) ST(1)((data).s0, ofst, ptr)
#define vstore_partial_using_2(ST, data, ofst, ptr) ST(2)((data).s01, ofst, ptr)
#define vstore_partial_using_3(ST, data, ofst, ptr) ST(3)((data).s012, ofst, ptr)
#define vstore_partial_using_4(ST, data, ofst, ptr) ST(4)((data).s0123, ofst, ptr)
#define vstore_partial_using_8(ST, data, ofst, ptr) ST(8)((data).s01234567, ofst, ptr)
#define vstore_partial_using_16(ST, data, ofst, ptr) ST(16)(data, ofst, ptr)
#define vstore_partial_using_4_and(N, ST, data, ofst, ptr)             \
  do {                                                                 \
    ST(4)((data).s0123, ofst, ptr);                                    \
    CSTR(vstore_partial_using_, N)(ST, (data).s4567, ofst, (ptr) + 4); \
  } while (0)
#define vstore_partial_using_8_and(N, ST, data, ofst, ptr)                 \
  do {                                                                     \
    ST(8)((data).s01234567, ofst, ptr);                                    \
    CSTR(vstore_partial_using_, N)(ST, (data).s89abcdef, ofst, (ptr) + 8); \
  } while (0)
#define vstore_partial_using_5(ST, data, ofst, ptr) \
  vstore_partial_using_4_and(1, ST, data, ofst, ptr)
#define vstore_partial_using_6(ST, data, ofst, ptr) \
  vstore_partial_using_4_and(2, ST, data, ofst, ptr)
#define vstore_partial_using_7(ST, data, ofst, ptr) \
  vstore_partial_using_4_and(3, ST, data, ofst, ptr)
#define vstore_partial_using_9(ST, data, ofst, ptr) \
  vstore_partial_using_8_and(1, ST, data, ofst, ptr)
#define vstore_partial_using_10(ST, data, ofst, ptr) \
  vstore_partial_using_8_and(2, ST, data, ofst, ptr)
#define vstore_partial_using_11(ST, data, ofst, ptr) \
  vstore_partial_using_8_and(3, ST, data, ofst, ptr)
#define vstore_partial_using_12(ST, data, ofst, ptr) \
  vstore_partial_using_8_and(4, ST, data, ofst, ptr)
#define vstore_partial_using_13(ST, data, ofst, ptr) \
  vstore_partial_using_8_and(5, ST, data, ofst, ptr)
#define vstore_partial_using_14(ST, data, ofst, ptr) \
  vstore_partial_using_8_and(6, ST, data, ofst, ptr)
#define vstore_partial_using_15(ST, data, ofst, ptr) \
  vstore_partial_using_8_and(7, ST, data, ofst, ptr)

// Untyped partial stores, vstore_partial_N(data, ofst, ptr), for non-half data.
#define vstore_partial_0(data, ofst, ptr) vstore_partial_using_0(VSTORE, data, ofst, ptr)
#define vstore_partial_1(data, ofst, ptr) vstore_partial_using_1(VSTORE, data, ofst, ptr)
#define vstore_partial_2(data, ofst, ptr) vstore_partial_using_2(VSTORE, data, ofst, ptr)
#define vstore_partial_3(data, ofst, ptr) vstore_partial_using_3(VSTORE, data, ofst, ptr)
#define vstore_partial_4(data, ofst, ptr) vstore_partial_using_4(VSTORE, data, ofst, ptr)
#define vstore_partial_5(data, ofst, ptr) vstore_partial_using_5(VSTORE, data, ofst, ptr)
#define vstore_partial_6(data, ofst, ptr) vstore_partial_using_6(VSTORE, data, ofst, ptr)
#define vstore_partial_7(data, ofst, ptr) vstore_partial_using_7(VSTORE, data, ofst, ptr)
#define vstore_partial_8(data, ofst, ptr) vstore_partial_using_8(VSTORE, data, ofst, ptr)
#define vstore_partial_9(data, ofst, ptr) vstore_partial_using_9(VSTORE, data, ofst, ptr)
#define vstore_partial_10(data, ofst, ptr) vstore_partial_using_10(VSTORE, data, ofst, ptr)
#define vstore_partial_11(data, ofst, ptr) vstore_partial_using_11(VSTORE, data, ofst, ptr)
#define vstore_partial_12(data, ofst, ptr) vstore_partial_using_12(VSTORE, data, ofst, ptr)
#define vstore_partial_13(data, ofst, ptr) vstore_partial_using_13(VSTORE, data, ofst, ptr)
#define vstore_partial_14(data, ofst, ptr) vstore_partial_using_14(VSTORE, data, ofst, ptr)
#define vstore_partial_15(data, ofst, ptr) vstore_partial_using_15(VSTORE, data, ofst, ptr)
#define vstore_partial_16(data, ofst, ptr) vstore_partial_using_16(VSTORE, data, ofst, ptr)

// VSTORE_PARTIAL(SIZE, ...) takes SIZE as written; STORE_VECTOR expands its sizes first.
#define VSTORE_PARTIAL(SIZE, data, ofst, addr) vstore_partial_##SIZE(data, ofst, addr)
#define VSTORE_PARTIAL_TYPED(type, SIZE, data, ofst, addr) \
  vstore_partial_using_##SIZE(CSTR(VSTORE_TYPED_, type), data, ofst, addr)

// Stores the first left_over components of data when partial_cond holds, else all vec_size.
// dtype is the element type of addr, which picks the half storage path where it applies.
#define STORE_VECTOR(data, dtype, addr, vec_size, left_over, partial_cond) \
  STORE_VECTOR_(data, dtype, addr, vec_size, left_over, partial_cond)
#define STORE_VECTOR_(data, dtype, addr, vec_size, left_over, partial_cond) \
  do {                                                                      \
    if (partial_cond) {                                                     \
      VSTORE_PARTIAL_TYPED(dtype, left_over, data, 0, addr);                \
    } else {                                                                \
      VSTORE_TYPED(dtype, vec_size)(data, 0, addr);                         \
    }                                                                       \
  } while (0)

// Stores the first left_over components of data when partial_cond holds, else all vec_size
// (1 to 4), where left_over (below vec_size) is known only at run time: a kernel argument, so
// that each leftover of a length is not a program of its own.
#define STORE_VECTOR_TAIL(data, dtype, addr, vec_size, left_over, partial_cond) \
  STORE_VECTOR_TAIL_(data, dtype, addr, vec_size, left_over, partial_cond)
#define STORE_VECTOR_TAIL_(data, dtype, addr, vec_size, left_over, partial_cond)            \
  do {                                                                                     \
    if (partial_cond) {                                                                    \
      vstore_tail_using_##vec_size(CSTR(VSTORE_TYPED_, dtype), data, left_over, 0, addr); \
    } else {                                                                               \
      VSTORE_TYPED(dtype, vec_size)(data, 0, addr);                                        \
    }                                                                                      \
  } while (0)
#define vstore_tail_using_1(ST, data, n, ofst, ptr) \
  do {                                              \
  } while (0)
#define vstore_tail_using_2(ST, data, n, ofst, ptr) vstore_partial_using_1(ST, data, ofst, ptr)
#define vstore_tail_using_3(ST, data, n, ofst, ptr) \
  do {                                              \
    if ((n) == 1) {                                 \
      vstore_partial_using_1(ST, data, ofst, ptr);  \
    } else {                                        \
      vstore_partial_using_2(ST, data, ofst, ptr);  \
    }                                               \
  } while (0)
#define vstore_tail_using_4(ST, data, n, ofst, ptr)  \
  do {                                               \
    if ((n) == 1) {                                  \
      vstore_partial_using_1(ST, data, ofst, ptr);   \
    } else if ((n) == 2) {                           \
      vstore_partial_using_2(ST, data, ofst, ptr);   \
    } else {                                         \
      vstore_partial_using_3(ST, data, ofst, ptr);   \
    }                                                \
  } while (0)

// ---- platform layer: builtins taken lane by lane ---------------------------------------------
// PoCL's vector sin, cos and tan reduce the arguments of all lanes on one path, so a huge,
// infinite or subnormal lane spoils its neighbours (sin(0.0067) beside inf gives 0.0134). Each
// lane goes through the scalar builtin instead: an element's result never depends on the elements
// beside it. Other vector builtins differ from the scalar ones by an ulp at most, lane by lane.
#define LANES_2(f, v) f((v).s0), f((v).s1)
#define LANES_3(f, v) LANES_2(f, v), f((v).s2)
#define LANES_4(f, v) LANES_3(f, v), f((v).s3)
#define LANES_8(f, v) LANES_4(f, (v).lo), LANES_4(f, (v).hi)
#define LANES_16(f, v) LANES_8(f, (v).lo), LANES_8(f, (v).hi)

#define LANEWISE_OVERLOADABLE static inline __attribute__((overloadable))
#define DEFINE_LANEWISE_N(name, f, type, n) \
  LANEWISE_OVERLOADABLE type##n name(type##n v) { return (type##n)(LANES_##n(f, v)); }
// The name is pasted here, where f is still the builtin's own token.
#define DEFINE_LANEWISE_OF(f, type)                                  \
  LANEWISE_OVERLOADABLE type lanewise_##f(type v) { return f(v); } \
  DEFINE_LANEWISE_N(lanewise_##f, f, type, 2)                        \
  DEFINE_LANEWISE_N(lanewise_##f, f, type, 3)                        \
  DEFINE_LANEWISE_N(lanewise_##f, f, type, 4)                        \
  DEFINE_LANEWISE_N(lanewise_##f, f, type, 8)                        \
  DEFINE_LANEWISE_N(lanewise_##f, f, type, 16)
#define DEFINE_LANEWISE(type) \
  DEFINE_LANEWISE_OF(sin, type) DEFINE_LANEWISE_OF(cos, type) DEFINE_LANEWISE_OF(tan, type)

DEFINE_LANEWISE(float)
#if defined(cl_khr_fp64) || defined(__opencl_c_fp64)
#ifdef cl_khr_fp64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#endif
DEFINE_LANEWISE(double)
#endif
#ifdef MIRA_OPENCL_FP16_ENABLED
DEFINE_LANEWISE(half)
#endif

#undef sin
#undef cos
#undef tan
#define sin(x) lanewise_sin(x)
#define cos(x) lanewise_cos(x)
#define tan(x) lanewise_tan(x)

// ---- platform layer: double exp up to the top of the range -----------------------------------
// PoCL's double exp gives inf from x = 709.78271 on, although e^x stays below DBL_MAX up to
// log(DBL_MAX) = 709.782712893384. Above 709 the argument is taken less the leading bits of ln 2
// (exactly: they end 33 bits down) and the result multiplied by 2 e^-(the rest of ln 2), which
// keeps it within an ulp of e^x. Float and half go straight to the builtin.
#define FULL_RANGE_EXP_SHIFT_FROM 709.0
#define FULL_RANGE_EXP_LN2_HEAD 0x1.62e42fee00000p-1
#define FULL_RANGE_EXP_SCALE 0x1.fffffffe5c611p+0
#define DEFINE_EXP_PASS_N(type, n) \
  LANEWISE_OVERLOADABLE type##n full_range_exp(type##n x) { return exp(x); }
#define DEFINE_EXP_PASS(type)                                                     \
  LANEWISE_OVERLOADABLE type full_range_exp(type x) { return exp(x); }            \
  DEFINE_EXP_PASS_N(type, 2) DEFINE_EXP_PASS_N(type, 3) DEFINE_EXP_PASS_N(type, 4) \
  DEFINE_EXP_PASS_N(type, 8) DEFINE_EXP_PASS_N(type, 16)

DEFINE_EXP_PASS(float)
#ifdef MIRA_OPENCL_FP16_ENABLED
DEFINE_EXP_PASS(half)
#endif
#if defined(cl_khr_fp64) || defined(__opencl_c_fp64)
LANEWISE_OVERLOADABLE double full_range_exp(double x) {
  const bool top = x > FULL_RANGE_EXP_SHIFT_FROM;
  return exp(top ? x - FULL_RANGE_EXP_LN2_HEAD : x) * (top ? FULL_RANGE_EXP_SCALE : 1.0);
}
#define DEFINE_FULL_RANGE_EXP_N(n)                                                      \
  LANEWISE_OVERLOADABLE double##n full_range_exp(double##n x) {                         \
    const long##n top = x > (double##n)FULL_RANGE_EXP_SHIFT_FROM;                       \
    return exp(select(x, x - FULL_RANGE_EXP_LN2_HEAD, top)) *                           \
           select((double##n)1.0, (double##n)FULL_RANGE_EXP_SCALE, top);                \
  }
DEFINE_FULL_RANGE_EXP_N(2)
DEFINE_FULL_RANGE_EXP_N(3)
DEFINE_FULL_RANGE_EXP_N(4)
DEFINE_FULL_RANGE_EXP_N(8)
DEFINE_FULL_RANGE_EXP_N(16)
#endif

#undef exp
#define exp(x) full_range_exp(x)

#endif  // __MIRA_CL_COMMAN_H__
