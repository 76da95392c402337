// Device tests of the kernel header common.h: typed loads and stores (half included), partial
// vector stores, the tensor parameter layout, and that the shared headers build together.

#include <CL/cl_half.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mira/platform/cl/cl_header_test.h"

namespace mira {
namespace test {
namespace {

using CommonHeaderTest = ClHeaderTest;

// The build options of the half modes this device can run: storage-only always, native half
// where the device has cl_khr_fp16.
std::vector<std::string> HalfModes() {
  std::vector<std::string> modes = {""};
  if (RawCl::Get().ok() && RawCl::Get().HasExtension("cl_khr_fp16")) {
    modes.push_back(" -DMIRA_OPENCL_FP16_ENABLED");
  }
  return modes;
}

uint16_t HalfBits(float value) { return cl_half_from_float(value, CL_HALF_RTE); }
float HalfValue(uint16_t bits) { return cl_half_to_float(bits); }

TEST_F(CommonHeaderTest, SharedHeadersBuildTogetherAndTwice) {
  // Kernel lists in the orders the kernel classes use, then everything twice.
  const std::vector<std::vector<std::string>> lists = {
      {"common.h"},
      {"common.h", "static_assert.h", "random.h"},
      {"static_assert.h", "nargs.h", "common.h"},
      {"common.h", "tensorcore/tc_common.h"},
      {"math.h"},
      {"common.h", "static_assert.h", "nargs.h", "random.h", "tensorcore/tc_common.h", "math.h",
       "common.h", "static_assert.h", "nargs.h", "random.h", "tensorcore/tc_common.h", "math.h"},
  };
  // The vendor hints must vanish where the vendor compiler is absent.
  const std::string kernel = R"CLC(
KOR_NON_NEGATIVE_MEM_OFFSET
KOR_TRY_AVOID_SPILL
__kernel KOR_MAX_LOCAL_SIZE_PER_CU(64) void probe(__global int* out) { out[0] = 1; }
)CLC";
  for (const std::string std_option : {"", "-cl-std=CL1.2"}) {
    for (const auto& list : lists) {
      const std::string source = list.front() == "math.h" ? "__kernel void probe() {}\n" : kernel;
      std::string named;
      for (const auto& header : list) named += header + " ";
      SCOPED_TRACE(named + std_option);
      Build(list, source, std_option);
    }
  }
}

// Elements of the three kinds of element type as the host holds them: half as its bits.
template <typename T>
struct Element;
template <>
struct Element<float> {
  static constexpr const char* kName = "float";
  static float Make(int i) { return 1.5f * i; }
  static constexpr float kSentinel = -7.0f;
};
template <>
struct Element<int32_t> {
  static constexpr const char* kName = "int";
  static int32_t Make(int i) { return 1000 * i - 3; }
  static constexpr int32_t kSentinel = -7;
};
template <>
struct Element<uint16_t> {
  static constexpr const char* kName = "half";
  static uint16_t Make(int i) { return HalfBits(0.25f * i - 1.0f); }
  static constexpr uint16_t kSentinel = 0x7bffu;  // 65504, a value no case stores
};

// One program per width and leftover: for each element type a kernel that loads VEC_SIZE
// elements from the front of the buffer and stores them with STORE_VECTOR at element 16, under a
// true and a false condition. The rest of the buffer shows what was written.
const char kStoreVectorKernels[] = R"CLC(
#define STORE_KERNEL(T, partial)                                             \
  __kernel void store_##T##_##partial(__global T* data) {                    \
    DECL_VEC_TYPE(T, VEC_SIZE) v = VLOAD_TYPED(T, VEC_SIZE)(0, data);        \
    v = CONVERT(v, DECL_VEC_TYPE(T, VEC_SIZE));                              \
    STORE_VECTOR(v, T, data + 16, VEC_SIZE, VEC_SIZE_LEFTOVER, partial);     \
  }
STORE_KERNEL(float, 0) STORE_KERNEL(float, 1)
STORE_KERNEL(int, 0) STORE_KERNEL(int, 1)
STORE_KERNEL(half, 0) STORE_KERNEL(half, 1)
)CLC";

template <typename T>
void CheckStoreVector(ClHeaderTest* test, const ::cl::Program& program, int vec_size, int left_over,
                      bool partial, const ::cl::NDRange& global = ::cl::NDRange(1)) {
  const std::string kernel = std::string("store_") + Element<T>::kName + (partial ? "_1" : "_0");
  SCOPED_TRACE(kernel + " leftover " + std::to_string(left_over));
  std::vector<T> data(48, Element<T>::kSentinel);
  for (int i = 0; i < 16; ++i) data[i] = Element<T>::Make(i + 1);
  data = test->RunOnBuffer(program, kernel, data, global);
  ASSERT_EQ(data.size(), 48u);
  const int written = partial ? left_over : vec_size;
  for (int i = 0; i < 32; ++i) {
    const T expected = i < written ? Element<T>::Make(i + 1) : Element<T>::kSentinel;
    EXPECT_EQ(data[16 + i], expected) << "element " << i;
  }
}

TEST_F(CommonHeaderTest, StoreVectorWritesLeftoverOrFullVector) {
  const struct {
    int vec_size;
    int left_over;
  } cases[] = {{1, 0}, {2, 1},  {3, 2},   {4, 3},   {4, 0},   {8, 5},  {8, 6},
               {8, 7}, {16, 9}, {16, 12}, {16, 13}, {16, 15}, {16, 8}, {16, 0}};
  for (const auto& mode : HalfModes()) {
    for (const auto& c : cases) {
      const std::string options = mode + " -DVEC_SIZE=" + std::to_string(c.vec_size) +
                                  " -DVEC_SIZE_LEFTOVER=" + std::to_string(c.left_over);
      SCOPED_TRACE(options);
      const ::cl::Program program = Build({"common.h"}, kStoreVectorKernels, options);
      for (bool partial : {true, false}) {
        if (partial && c.left_over == 0) continue;
        CheckStoreVector<float>(this, program, c.vec_size, c.left_over, partial);
        CheckStoreVector<int32_t>(this, program, c.vec_size, c.left_over, partial);
        CheckStoreVector<uint16_t>(this, program, c.vec_size, c.left_over, partial);
      }
    }
  }
}

// The same stores with the leftover known only at run time (the launch's size less one, so that
// the compiler cannot fold it): one program per width serves every leftover.
const char kStoreVectorTailKernels[] = R"CLC(
#define STORE_TAIL_KERNEL(T, partial)                                          \
  __kernel void store_##T##_##partial(__global T* data) {                      \
    if (get_global_id(0) != 0) return;                                         \
    const int left_over = (int)get_global_size(0) - 1;                         \
    DECL_VEC_TYPE(T, VEC_SIZE) v = VLOAD_TYPED(T, VEC_SIZE)(0, data);          \
    STORE_VECTOR_TAIL(v, T, data + 16, VEC_SIZE, left_over, partial);          \
  }
STORE_TAIL_KERNEL(float, 0) STORE_TAIL_KERNEL(float, 1)
STORE_TAIL_KERNEL(int, 0) STORE_TAIL_KERNEL(int, 1)
STORE_TAIL_KERNEL(half, 0) STORE_TAIL_KERNEL(half, 1)
)CLC";

TEST_F(CommonHeaderTest, StoreVectorTailWritesEachRunTimeLeftoverOrFullVector) {
  for (const auto& mode : HalfModes()) {
    for (int vec_size = 1; vec_size <= 4; ++vec_size) {
      const std::string options = mode + " -DVEC_SIZE=" + std::to_string(vec_size);
      SCOPED_TRACE(options);
      const ::cl::Program program = Build({"common.h"}, kStoreVectorTailKernels, options);
      for (int left_over = 0; left_over < vec_size; ++left_over) {
        for (bool partial : {true, false}) {
          if (partial && left_over == 0) continue;
          const ::cl::NDRange global(left_over + 1);
          CheckStoreVector<float>(this, program, vec_size, left_over, partial, global);
          CheckStoreVector<int32_t>(this, program, vec_size, left_over, partial, global);
          CheckStoreVector<uint16_t>(this, program, vec_size, left_over, partial, global);
        }
      }
    }
  }
}

TEST_F(CommonHeaderTest, HalfRoundTripAddsOneWithNearestEvenRounding) {
  // Every half bit pattern, read through the typed load, plus 1 in the compute type, written back
  // through the typed store: the float sum rounded to half, ties to even.
  const std::string kernel = R"CLC(
__kernel void add_one(__global half* data) {
  size_t i = get_global_id(0);
  DECL_VEC_TYPE(half, VEC_SIZE) v = VLOAD_TYPED(half, VEC_SIZE)(i, data);
  v = v + CONVERT(1, DECL_VEC_TYPE(half, 1));
  VSTORE_TYPED(half, VEC_SIZE)(v, i, data);
}
)CLC";
  for (const auto& mode : HalfModes()) {
    for (int width : {1, 2, 3, 4, 8, 16}) {
      const std::string options = mode + " -DVEC_SIZE=" + std::to_string(width);
      SCOPED_TRACE(options);
      ::cl::Program program = Build({"common.h"}, kernel, options);
      const size_t count = (65536 + width - 1) / width * width;
      std::vector<uint16_t> data(count);
      for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint16_t>(i);
      const std::vector<uint16_t> out =
          RunOnBuffer(program, "add_one", data, ::cl::NDRange(count / width));
      ASSERT_EQ(out.size(), count);
      int mismatches = 0;
      for (size_t i = 0; i < 65536 && mismatches < 5; ++i) {
        const float sum = HalfValue(data[i]) + 1.0f;
        const uint16_t expected = HalfBits(sum);
        const bool same = std::isnan(sum) ? std::isnan(HalfValue(out[i])) : out[i] == expected;
        if (!same) {
          ++mismatches;
          ADD_FAILURE() << std::hex << "input 0x" << data[i] << ": got 0x" << out[i]
                        << ", expected 0x" << expected;
        }
      }
    }
  }
}

TEST_F(CommonHeaderTest, IntegersConvertToHalfWithNearestEvenRounding) {
  // 2049 lies halfway between 2048 and 2050 and goes to 2048; past 65519 the result is infinite.
  const std::string kernel = R"CLC(
__kernel void to_half(__global int* data) {
  size_t i = get_global_id(0);
  DECL_VEC_TYPE(int, 4) v = VLOAD_TYPED(int, 4)(i, data);
  __global half* out = (__global half*)(data + 4 * get_global_size(0));
  VSTORE_TYPED(half, 4)(CONVERT(v, DECL_VEC_TYPE(half, 4)), i, out);
}
)CLC";
  for (const auto& mode : HalfModes()) {
    SCOPED_TRACE(mode);
    ::cl::Program program = Build({"common.h"}, kernel, mode);
    const int count = 70000;  // a multiple of 4
    std::vector<int32_t> data(count + count / 2);
    for (int i = 0; i < count; ++i) data[i] = i - 1000;
    const std::vector<int32_t> out =
        RunOnBuffer(program, "to_half", data, ::cl::NDRange(count / 4));
    ASSERT_EQ(out.size(), data.size());
    const auto* halves = reinterpret_cast<const uint16_t*>(out.data() + count);
    int mismatches = 0;
    for (int i = 0; i < count && mismatches < 5; ++i) {
      const uint16_t expected = HalfBits(static_cast<float>(data[i]));
      if (halves[i] != expected) {
        ++mismatches;
        ADD_FAILURE() << data[i] << ": got 0x" << std::hex << halves[i] << ", expected 0x"
                      << expected;
      }
    }
  }
}

TEST_F(CommonHeaderTest, TensorParametersFollowTheHostBindingOrder) {
  // The host binds buffer, (stride, step) for x, y, z, w, then the first-element offset.
  const std::string kernel = R"CLC(
__kernel void layout(__global uint* out, DECL_TENSOR4D(t)) {
  size_t item = get_global_id(0) + get_global_size(0) *
                (get_global_id(1) + get_global_size(1) * get_global_id(2));
  if (item == 0) {
    out[0] = t_stride_x; out[1] = t_step_x; out[2] = t_stride_y; out[3] = t_step_y;
    out[4] = t_stride_z; out[5] = t_step_z; out[6] = t_stride_w; out[7] = t_step_w;
    out[8] = t_first_element_offset;
  }
  out[9 + item] = (uint)(TENSOR_GET_PIXEL_ADDR(3, t, short, 5) - t_ptr);
}
)CLC";
  ::cl::Program program = Build({"common.h"}, kernel);
  cl_int status = CL_SUCCESS;
  ::cl::Kernel k(program, "layout", &status);
  ASSERT_EQ(status, CL_SUCCESS);
  ::cl::Buffer out = cl().Upload(std::vector<uint32_t>(16, 0));
  ::cl::Buffer tensor = cl().Upload(std::vector<uint8_t>(64, 0));
  const uint32_t values[9] = {2, 8, 16, 32, 96, 100, 400, 401, 1000};
  k.setArg(0, out);
  k.setArg(1, tensor);
  for (int i = 0; i < 9; ++i) k.setArg(2 + i, values[i]);
  ASSERT_EQ(cl().Run(k, ::cl::NDRange(1, 2, 3)), CL_SUCCESS);
  const std::vector<uint32_t> got = cl().Download<uint32_t>(out, 16);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], values[i]) << "parameter " << i;
  // Offset + x * sizeof(short) + y * step_y + z * step_z, for the work-items (0, y, z).
  for (uint32_t z = 0; z < 3; ++z) {
    for (uint32_t y = 0; y < 2; ++y) {
      EXPECT_EQ(got[9 + y + 2 * z], 1000 + 5 * 2 + y * values[3] + z * values[5])
          << "y " << y << " z " << z;
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace mira
