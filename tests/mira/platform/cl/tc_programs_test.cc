// The two quantised tensor-core matrix-multiply programs, built as the device compiler would get
// them (common.h, tensorcore/tc_common.h, the program) and run through the portable layer,
// against products computed on the host.

#include <CL/cl_half.h>

#include <cmath>
#include <string>
#include <vector>

#include "mira/platform/cl/cl_header_test.h"

namespace mira {
namespace test {
namespace {

using TcProgramsTest = ClHeaderTest;

struct Operands {
  std::vector<float> a, b;  // as stored: a per batch item rows x cols as the program reads them
};

// Gives repeatable integers in [-span, span]. The remainder is taken in unsigned arithmetic, so it
// must be cast to int before span is subtracted, or low values would wrap instead of going
// negative. With seed 1 and span 4, element 0 is 11 % 9 - 4 = -2 and element 1 is 48 % 9 - 4 = -1.
std::vector<float> Values(size_t count, int seed, int span) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % (2 * span + 1)) - span);
  }
  return v;
}

std::vector<cl_half> ToHalf(const std::vector<float>& v) {
  std::vector<cl_half> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = cl_half_from_float(v[i], CL_HALF_RTE);
  return h;
}

// out[b][i][j] = post(sum over p of (a[b][i][p] - za) * (w[b][p][j] - zb)), a and w given row-major
// M x K and K x N per batch item; post rescales (multiplier, offset) then applies ReLU.
std::vector<double> Product(const std::vector<float>& a, const std::vector<float>& w, int batch,
                            int m, int n, int k, int za, int zb, double mul, double shift,
                            bool relu, bool round) {
  std::vector<double> out(static_cast<size_t>(batch) * m * n);
  for (int b = 0; b < batch; ++b) {
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int p = 0; p < k; ++p) {
          // Each zero point is taken off its own operand before multiplying. Both operands are
          // indexed in logical order here, so a caller that stores one transposed must still pass
          // the untransposed copy.
          sum += (a[(b * m + i) * k + p] - za) * (w[(b * k + p) * n + j] - zb);
        }
        // The rescale comes before the clamp, so ReLU cuts at zero in the output's scale, after
        // the offset has been added.
        sum = sum * mul + shift;
        if (relu) sum = std::max(sum, 0.0);
        // In the default rounding mode ties go to the even neighbour: with a multiplier of 0.5 and
        // an offset of 3, a sum of 5 becomes 5.5 and rounds to 6, and a sum of 7 becomes 6.5 and
        // also rounds to 6.
        out[(b * m + i) * n + j] = round ? std::nearbyint(sum) : sum;
      }
    }
  }
  return out;
}

// The number of groups times the tile size must cover the tiled dimension exactly: 2 x 5 rows of
// 10, 3 x 3 columns of 9, and 2 x 4 rows of 8. The other tile extent equals the full dimension.
TEST_F(TcProgramsTest, MatmulTensorcoreTilesRowsOrColumns) {
  const struct {
    std::string name;
    int batch, m, n, k, tile_m, tile_n, groups;
    std::string switches;
    bool transpose_a, int8;
    int za, zb;
    double mul, shift;
    bool relu;
  } cases[] = {
      {"row tiles, ReLU, half into float", 2, 10, 6, 5, 5, 6, 2, "-DENABLE_TILE_M -DFUSE_RELU",
       false, false, 0, 0, 1, 0, true},
      {"column tiles, mat1 stored K x M, int8 with zero points and rescale", 1, 4, 9, 3, 4, 3, 3,
       "-DENABLE_TILE_N -DFUSE_RESCALE -DFUSE_RESCALE_MUL=0.5f -DFUSE_RESCALE_OUT_SHIFT=3", true,
       true, 2, -1, 0.5, 3, false},
      {"row tiles transposed through local memory", 3, 8, 4, 7, 4, 4, 2,
       "-DENABLE_TILE_M -DENABLE_AB2ATB_OPT", false, false, 0, 0, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> a = Values(c.batch * c.m * c.k, 1, c.int8 ? 9 : 4);
    const std::vector<float> w = Values(c.batch * c.k * c.n, 2, c.int8 ? 9 : 4);
    // The reference product reads a as M x K, while the program gets this copy in the layout that
    // TRANSPOSE_A announces. In the second case (M = 4, K = 3) element (1, 2) moves from index 5
    // to 2 * 4 + 1 = 9.
    std::vector<float> a_stored(a.size());
    for (int b = 0; b < c.batch; ++b) {
      for (int i = 0; i < c.m; ++i) {
        for (int p = 0; p < c.k; ++p) {
          const int at = c.transpose_a ? p * c.m + i : i * c.k + p;
          a_stored[b * c.m * c.k + at] = a[(b * c.m + i) * c.k + p];
        }
      }
    }
    const std::string type = c.int8 ? "TC_DTYPE_INT8" : "TC_DTYPE_HALF";
    const int size = c.int8 ? 1 : 2;
    // The shapes, types and strides are compile-time macros, so each case needs its own build.
    // OUT_DTYPE_SIZE can stay 4 because both output types, int32 and float, take four bytes.
    const std::string options =
        "-DDIM_M=" + std::to_string(c.m) + " -DDIM_N=" + std::to_string(c.n) +
        " -DDIM_K=" + std::to_string(c.k) + " -DMAT1_DTYPE=" + type + " -DMAT2_DTYPE=" + type +
        " -DOUT_DTYPE=" + (c.int8 ? "TC_DTYPE_INT32" : "TC_DTYPE_FLOAT") +
        " -DMAT1_DTYPE_SIZE=" + std::to_string(size) +
        " -DMAT2_DTYPE_SIZE=" + std::to_string(size) +
        " -DOUT_DTYPE_SIZE=4 -DTILE_M=" + std::to_string(c.tile_m) +
        " -DTILE_N=" + std::to_string(c.tile_n) + " -DOUT_STRIDE_Z=" + std::to_string(c.m * c.n) +
        " -DTRANSPOSE_A=" + (c.transpose_a ? "1" : "0") +
        " -DMAT1_ZERO_POINT=" + std::to_string(c.za) +
        " -DMAT2_ZERO_POINT=" + std::to_string(c.zb) + " -DDTYPE=" + (c.int8 ? "char" : "half") +
        " -DVEC_SIZE=4 -DBLOCK_SIZE=16 -DMAX_LS_SIZE=64 " + c.switches;
    ::cl::Program program =
        Build({"common.h", "tensorcore/tc_common.h", "tensorcore/matmul.cl"}, "", options);
    ::cl::Kernel kernel(program, "matmul_tensorcore");
    ::cl::Buffer mat1, mat2;
    // Values keeps the int8 operands within [-9, 9], so the conversion from float to cl_char loses
    // nothing.
    if (c.int8) {
      std::vector<cl_char> a8(a_stored.begin(), a_stored.end()), w8(w.begin(), w.end());
      mat1 = cl().Upload(a8);
      mat2 = cl().Upload(w8);
    } else {
      mat1 = cl().Upload(ToHalf(a_stored));
      mat2 = cl().Upload(ToHalf(w));
    }
    ::cl::Buffer out = cl().Upload(std::vector<float>(c.batch * c.m * c.n, -7777.0f));
    // The output starts as -7777 in every element. No expected result has that value, nor its bit
    // pattern when read as int32, so an element the program leaves unwritten shows up in the
    // comparison.
    kernel.setArg(0, mat1);
    kernel.setArg(1, mat2);
    kernel.setArg(2, out);
    // This is an integer division by the same 4 as VEC_SIZE: K values of 5, 3 and 7 pass 1, 0 and
    // 1, so a K smaller than the vector is covered too.
    kernel.setArg(3, c.k / 4);
    // With 16 items to a group, dimension 1 counts tiles and dimension 2 counts batch items. The
    // first case therefore runs 2 x 2 = 4 work groups.
    ASSERT_EQ(cl().Run(kernel, ::cl::NDRange(16, c.groups, c.batch), ::cl::NDRange(16, 1, 1)),
              CL_SUCCESS);
    // The int8 flag doubles as the rounding switch, since an int32 output cannot hold the halves
    // that the 0.5 multiplier produces.
    const std::vector<double> want =
        Product(a, w, c.batch, c.m, c.n, c.k, c.za, c.zb, c.mul, c.shift, c.relu, c.int8);
    // Both output types widen to double without loss, so one exact comparison serves both
    // branches.
    std::vector<double> got(want.size());
    if (c.int8) {
      const std::vector<int32_t> raw = cl().Download<int32_t>(out, want.size());
      got.assign(raw.begin(), raw.end());
    } else {
      const std::vector<float> raw = cl().Download<float>(out, want.size());
      got.assign(raw.begin(), raw.end());
    }
    // Small integers: every sum is exact in float.
    EXPECT_EQ(got, want);
  }
}

// The blocks and the partial one must add up to the split dimension. Seven columns are two tiles
// of 3 and a partial 1, spread over 3 groups; eleven rows are tile_m_num = 2 blocks of 4 and a
// partial 3, all within one group per batch item.
TEST_F(TcProgramsTest, MatmulAbWalksBlocksAndPartialTiles) {
  const struct {
    std::string name;
    int batch, m, n, k, tile_m, tile_n, partial_m, partial_n, tile_m_num, groups;
    std::string switches;
  } cases[] = {
      {"column blocks, a partial one, mat2 preloaded", 1, 3, 7, 5, 3, 3, 0, 1, 1, 3,
       "-DPRE_LOAD_B"},
      {"row blocks transposed in turn, then a partial block", 2, 11, 5, 6, 4, 5, 3, 0, 2, 1,
       "-DENABLE_TRANSPOSE -DFUSE_RELU"},
      {"row tiles", 2, 6, 4, 5, 3, 4, 0, 0, 1, 2, "-DENABLE_TILE_M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> a = Values(c.batch * c.m * c.k, 3, 4);
    const std::vector<float> w = Values(c.batch * c.k * c.n, 4, 4);
    // The strides and TRANS_SIZE count elements, not bytes, although the element size is 2. In the
    // second case TRANS_SIZE is 4 * 6 = 24, one full row block of mat1.
    const std::string options =
        "-DDIM_N=" + std::to_string(c.n) +
        " -DMAT1_DTYPE=TC_DTYPE_HALF -DMAT2_DTYPE=TC_DTYPE_HALF -DOUT_DTYPE=TC_DTYPE_HALF"
        " -DMAT1_DTYPE_SIZE=2 -DMAT2_DTYPE_SIZE=2 -DOUT_DTYPE_SIZE=2 -DM1DTYPE=half -DM2DTYPE=half"
        " -DTILE_M=" +
        std::to_string(c.tile_m) + " -DTILE_N=" + std::to_string(c.tile_n) +
        " -DTILE_K=" + std::to_string(c.k) + " -DTILE_PARTIAL_M=" + std::to_string(c.partial_m) +
        " -DTILE_PARTIAL_N=" + std::to_string(c.partial_n) +
        " -DTRANS_SIZE=" + std::to_string(c.tile_m * c.k) +
        " -DMAT1_STRIDE_Y=" + std::to_string(c.k) + " -DOUT_STRIDE_Y=" + std::to_string(c.n) +
        " -DMAT1_STRIDE_Z=" + std::to_string(c.m * c.k) +
        " -DMAT2_STRIDE_Z=" + std::to_string(c.k * c.n) +
        " -DOUT_STRIDE_Z=" + std::to_string(c.m * c.n) +
        " -DVEC_SIZE=4 -DBLOCK_SIZE=32 -DMAX_LS_SIZE=64 " + c.switches;
    ::cl::Program program =
        Build({"common.h", "tensorcore/tc_common.h", "tensorcore/matmul_ab.cl"}, "", options);
    ::cl::Kernel kernel(program, "matmul_ab_tensorcore");
    ::cl::Buffer mat1 = cl().Upload(ToHalf(a));
    ::cl::Buffer mat2 = cl().Upload(ToHalf(w));
    ::cl::Buffer out = cl().Upload(std::vector<cl_half>(c.batch * c.m * c.n, 0x7c01));
    kernel.setArg(0, mat1);
    kernel.setArg(1, mat2);
    kernel.setArg(2, out);
    kernel.setArg(3, c.k / 4);
    kernel.setArg(4, c.tile_m_num);
    kernel.setArg(5, c.k);
    ASSERT_EQ(cl().Run(kernel, ::cl::NDRange(32, c.groups, c.batch), ::cl::NDRange(32, 1, 1)),
              CL_SUCCESS);
    // The reference takes ReLU from the same switches the program is built with, so the two cannot
    // drift apart when a case is edited.
    const bool relu = c.switches.find("FUSE_RELU") != std::string::npos;
    const std::vector<double> want = Product(a, w, c.batch, c.m, c.n, c.k, 0, 0, 1, 0, relu, false);
    const std::vector<cl_half> raw = cl().Download<cl_half>(out, want.size());
    std::vector<double> got(raw.size());
    // The output was filled with 0x7c01, a half NaN. It stays NaN as a double and compares unequal
    // to everything, so an unwritten element fails the test.
    for (size_t i = 0; i < raw.size(); ++i) got[i] = cl_half_to_float(raw[i]);
    // Integers below 2048: exact in half.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace test
}  // namespace mira
