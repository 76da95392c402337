// Device tests of tensorcore/tc_common.h: the fragment macros' extents and strides, and the
// portable tensor-core product that stands in where the device has no tensor core.

#include <CL/cl_half.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mira/platform/cl/cl_header_test.h"

namespace mira {
namespace test {
namespace {

const std::vector<std::string> kTensorCoreHeaders = {"common.h", "tensorcore/tc_common.h"};

using TcCommonHeaderTest = ClHeaderTest;

TEST_F(TcCommonHeaderTest, FragmentMacrosDeclareExtentsAndByteStrides) {
  // Each line wraps one fragment; its extents and strides are written out for the host.
  const struct {
    std::string wrap;  // the macro call after the fragment name
    std::vector<int> size;
    std::vector<int> stride;
  } cases[] = {
      {"TC_WRAP_FRAGMENT_2D(f, 4, 8, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, p, 0)",
       {0, 0, 4, 8},
       {0, 64, 16, 2}},
      {"TC_WRAP_FRAGMENT_2D_STRIDE(f, 4, 8, 256, 2, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, p, 0)",
       {0, 0, 4, 8},
       {0, 0, 256, 2}},
      {"TC_WRAP_FRAGMENT_2D(f, 2 + 2, 4 + 4, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 1 + 1, p, 2)",
       {0, 0, 4, 8},
       {0, 64, 16, 2}},
      {"TC_WRAP_FRAGMENT_4D(f, 2, 3, 4, 5, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT, 4, p, 0)",
       {2, 3, 4, 5},
       {240, 80, 20, 4}},
      {"TC_WRAP_FRAGMENT_3D(f, 3, 4, 5, TC_SPACE_SPEC_LOCAL, TC_DTYPE_FLOAT, 4, l, 0)",
       {0, 3, 4, 5},
       {240, 80, 20, 4}},
      {"TC_WRAP_FRAGMENT_1D(f, 8, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, p, 0)",
       {0, 0, 0, 8},
       {0, 0, 16, 2}},
      {"TC_WRAP_FRAGMENT_4D_STRIDE(f, 1, 2, 3, 4, 9, 8, 7, 6, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_INT8,"
       " p, 0)",
       {1, 2, 3, 4},
       {9, 8, 7, 6}},
      {"TC_WRAP_FRAGMENT_3D_STRIDE(f, 3, 4, 5, 100, 20, 4, TC_SPACE_SPEC_LOCAL, TC_DTYPE_FLOAT, l,"
       " 0)",
       {0, 3, 4, 5},
       {0, 100, 20, 4}},
      {"TC_WRAP_FRAGMENT_1D_STRIDE(f, 8, 6, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, p, 0)",
       {0, 0, 0, 8},
       {0, 0, 0, 6}},
  };
  std::string kernel =
      "__kernel void wrap(__global int* out) {\n"
      "  __local uchar l[16];\n"
      "  __global uchar* p = (__global uchar*)out;\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string base = std::to_string(8 * i);
    kernel += "  { " + cases[i].wrap + "; vstore4(f_size_, 0, out + " + base +
              "); vstore4(f_stride_, 0, out + " + base + " + 4); }\n";
  }
  kernel += "}\n";
  const std::vector<int> out =
      RunOnBuffer(Build(kTensorCoreHeaders, kernel), "wrap",
                  std::vector<int>(8 * std::size(cases), -1), ::cl::NDRange(1));
  ASSERT_EQ(out.size(), 8 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(std::vector<int>(out.begin() + 8 * i, out.begin() + 8 * i + 4), cases[i].size)
        << cases[i].wrap;
    EXPECT_EQ(std::vector<int>(out.begin() + 8 * i + 4, out.begin() + 8 * i + 8), cases[i].stride)
        << cases[i].wrap;
  }
}

// Row-major M x N product of op(a) (M x K) and op(b) (K x N), operands given as stored.
std::vector<float> Product(const std::vector<float>& a, const std::vector<float>& b, int m, int n,
                           int k, bool transpose_a, bool transpose_b, int b_pitch) {
  std::vector<float> c(m * n, 0.0f);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int p = 0; p < k; ++p) {
        const float x = transpose_a ? a[p * m + i] : a[i * k + p];
        const float y = transpose_b ? b[j * b_pitch + p] : b[p * b_pitch + j];
        c[i * n + j] += x * y;
      }
    }
  }
  return c;
}

TEST_F(TcCommonHeaderTest, PortableProductRunsOnTheWorkGroup) {
  // Half a (packed) times float b (row pitch wider than the row) into local memory; the items then
  // copy it out. The same product rescaled into global half; and the local result's own Gram
  // matrix, a local operand transposed. 12 items share 35 result elements.
  const std::string kernel = R"CLC(
__kernel __attribute__((reqd_work_group_size(12, 1, 1)))
void product(__global half* a, __global float* b, __global float* out, __global half* out_half,
             __global float* gram) {
  __local float lcl[M * N] __attribute__((aligned(LS_ALIGN_SIZE)));
#if TRANS_A
  TC_WRAP_FRAGMENT_2D(fa, K, M, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, a, 0);
#else
  TC_WRAP_FRAGMENT_2D(fa, M, K, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, a, 0);
#endif
#if TRANS_B
  TC_WRAP_FRAGMENT_2D_STRIDE(fb, N, K, PITCH * 4, 4, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT,
                             (__global uchar*)b, 4);
#else
  TC_WRAP_FRAGMENT_2D_STRIDE(fb, K, N, PITCH * 4, 4, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT,
                             (__global uchar*)b, 4);
#endif
  TC_WRAP_FRAGMENT_2D(fl, M, N, TC_SPACE_SPEC_LOCAL, TC_DTYPE_FLOAT, 4, lcl, 0);
  TC_WRAP_FRAGMENT_2D(fo, M, N, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_HALF, 2, out_half, 0);
  TC_WRAP_FRAGMENT_2D(fg, N, N, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT, 4, gram, 0);

  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  TC_FUSION_RESCALE(fusion, 1.0f, 0);
  tc_event_t first = tc_matmul(fa, fb, TRANS_A, TRANS_B, 0, 0, fusion, fl, 1);
  tc_wait_event(first);
  for (int i = get_local_id(0); i < M * N; i += get_local_size(0)) out[i] = lcl[i];

  tc_fusion_data_t scaled = {0};
  scaled.version = TC_FUSION_VERSION;
  TC_FUSION_RESCALE(scaled, 2.0f, 1);
  tc_wait_event(tc_matmul(fa, fb, TRANS_A, TRANS_B, 0, 0, scaled, fo, 2));
  tc_wait_event(tc_matmul(fl, fl, true, false, 0, 0, fusion, fg, 3));
}
)CLC";
  const int m = 5, n = 7, k = 8, pitch = 10;
  for (bool transpose_a : {false, true}) {
    for (bool transpose_b : {false, true}) {
      SCOPED_TRACE(std::string("transpose a ") + (transpose_a ? "1" : "0") + ", b " +
                   (transpose_b ? "1" : "0"));
      const std::string options =
          "-DM=5 -DN=7 -DK=8 -DPITCH=10 -DTRANS_A=" + std::to_string(transpose_a) +
          " -DTRANS_B=" + std::to_string(transpose_b);
      ::cl::Program program = Build(kTensorCoreHeaders, kernel, options);
      // Small integers keep every sum exact, so the order of accumulation does not matter.
      std::vector<float> a(m * k), b(pitch * (transpose_b ? n : k) + 1, 99.0f);
      std::vector<uint16_t> a_half(m * k);
      for (int i = 0; i < m * k; ++i) {
        a[i] = static_cast<float>((i * 5) % 7 - 3);
        a_half[i] = cl_half_from_float(a[i], CL_HALF_RTE);
      }
      // b's first element sits one float in (the fragment's offset); the padding stays 99.
      std::vector<float> b_stored(b.size() - 1);
      for (int r = 0; r < (transpose_b ? n : k); ++r) {
        for (int c = 0; c < (transpose_b ? k : n); ++c) {
          b_stored[r * pitch + c] = static_cast<float>((r * 3 + c * 5) % 5 - 2);
          b[1 + r * pitch + c] = b_stored[r * pitch + c];
        }
      }
      cl_int status = CL_SUCCESS;
      ::cl::Kernel kern(program, "product", &status);
      ASSERT_EQ(status, CL_SUCCESS);
      ::cl::Buffer a_buffer = cl().Upload(a_half), b_buffer = cl().Upload(b);
      ::cl::Buffer out = cl().Upload(std::vector<float>(m * n, -1.0f));
      ::cl::Buffer out_half = cl().Upload(std::vector<uint16_t>(m * n, 0));
      ::cl::Buffer gram = cl().Upload(std::vector<float>(n * n, -1.0f));
      kern.setArg(0, a_buffer);
      kern.setArg(1, b_buffer);
      kern.setArg(2, out);
      kern.setArg(3, out_half);
      kern.setArg(4, gram);
      ASSERT_EQ(cl().Run(kern, ::cl::NDRange(12), ::cl::NDRange(12)), CL_SUCCESS);

      const std::vector<float> c = Product(a, b_stored, m, n, k, transpose_a, transpose_b, pitch);
      EXPECT_EQ(cl().Download<float>(out, m * n), c);
      std::vector<uint16_t> c_half(m * n);
      for (int i = 0; i < m * n; ++i) c_half[i] = cl_half_from_float(2 * c[i] + 1, CL_HALF_RTE);
      EXPECT_EQ(cl().Download<uint16_t>(out_half, m * n), c_half);
      EXPECT_EQ(cl().Download<float>(gram, n * n), Product(c, c, n, n, m, true, false, n));
    }
  }
}

TEST_F(TcCommonHeaderTest, PortableConvolutionAndRescaleRunOnTheWorkGroup) {
  // A 2 x 3 x 3 image stored channels last (rows x columns x channels), a 3 x 2 x 2 x 2 kernel of
  // encoded float coefficients (weights, then one bias per output channel), dilation 2 with a
  // pad of 1 on every side and pad value 1, and ReLU2. Then tc_rescale copies the float result
  // into local memory as (x - 1) * 0.5 + 3 and back out. 7 items share the work.
  const std::string kernel = R"CLC(
__kernel __attribute__((reqd_work_group_size(7, 1, 1)))
void conv(__global float* in, __global float* coef, __global float* out,
          __global float* rescaled) {
  __local float copy[3 * 1 * 1];
  TC_WRAP_FRAGMENT_3D(fin, 3, 3, 2, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT, 4, in, 0);
  TC_WRAP_FRAGMENT_4D(fw, 3, 2, 2, 2, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT, 4, coef, 0);
  TC_WRAP_FRAGMENT_3D(fout, 3, 1, 1, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT, 4, out, 0);
  TC_WRAP_FRAGMENT_3D(flocal, 3, 1, 1, TC_SPACE_SPEC_LOCAL, TC_DTYPE_FLOAT, 4, copy, 0);
  TC_WRAP_FRAGMENT_3D(fback, 3, 1, 1, TC_SPACE_SPEC_GLOBAL, TC_DTYPE_FLOAT, 4, rescaled, 0);
  tc_fusion_data_t fusion = {0};
  fusion.version = TC_FUSION_VERSION;
  TC_FUSION_TRANSPOSE_INPUT_LAYOUT(fusion);
  TC_FUSION_RELU_2(fusion);
  tc_wait_event(tc_conv2d(fin, fw, 2, (int4)(1, 1, 1, 1), TC_PAD_MODE_CONST, 1.0f, 0, 2,
                          TC_CACHE_MODE_NONE, fusion, TC_EMPTY_FRAGMENT, fout, 1));
  tc_wait_event(tc_rescale(fout, flocal, 1, 0.5f, 3, 2));
  tc_wait_event(tc_rescale(flocal, fback, 0, 1.0f, 0, 3));
}
)CLC";
  // Channel-last input: element (channel c, row r, column s) at (r * 3 + s) * 2 + c.
  std::vector<float> in(18);
  for (int i = 0; i < 18; ++i) in[i] = static_cast<float>(i % 5) - 2.0f;
  std::vector<float> coef(3 * 2 * 2 * 2 + 3);
  for (int i = 0; i < 24; ++i) coef[i] = static_cast<float>(i % 3) - 1.0f;
  coef[24] = 3.0f;  // channel 0 lands inside [0, 6], the others on either bound
  coef[25] = -20.0f;
  coef[26] = 10.0f;
  // The result fragment holds the first output position of each channel: the dilated window at
  // the padded corner reads rows and columns -1 and 1.
  std::vector<float> want(3);
  for (int o = 0; o < 3; ++o) {
    float sum = coef[24 + o];
    for (int c = 0; c < 2; ++c) {
      for (int ky = 0; ky < 2; ++ky) {
        for (int kx = 0; kx < 2; ++kx) {
          const int r = -1 + 2 * ky, s = -1 + 2 * kx;
          const float x = (r < 0 || s < 0) ? 1.0f : in[(r * 3 + s) * 2 + c];
          sum += x * coef[((o * 2 + c) * 2 + ky) * 2 + kx];
        }
      }
    }
    want[o] = std::min(std::max(sum, 0.0f), 6.0f);
  }
  ::cl::Program program = Build(kTensorCoreHeaders, kernel);
  cl_int status = CL_SUCCESS;
  ::cl::Kernel kern(program, "conv", &status);
  ASSERT_EQ(status, CL_SUCCESS);
  ::cl::Buffer in_buffer = cl().Upload(in), coef_buffer = cl().Upload(coef);
  ::cl::Buffer out = cl().Upload(std::vector<float>(3, -1.0f));
  ::cl::Buffer rescaled = cl().Upload(std::vector<float>(3, -1.0f));
  kern.setArg(0, in_buffer);
  kern.setArg(1, coef_buffer);
  kern.setArg(2, out);
  kern.setArg(3, rescaled);
  ASSERT_EQ(cl().Run(kern, ::cl::NDRange(7), ::cl::NDRange(7)), CL_SUCCESS);
  EXPECT_EQ(cl().Download<float>(out, 3), want);
  std::vector<float> want_rescaled(3);
  for (int o = 0; o < 3; ++o) want_rescaled[o] = (want[o] - 1.0f) * 0.5f + 3.0f;
  EXPECT_EQ(cl().Download<float>(rescaled, 3), want_rescaled);
}

}  // namespace
}  // namespace test
}  // namespace mira
