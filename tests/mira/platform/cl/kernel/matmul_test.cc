#include "mira/kernel/base/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/platform/cl/kernel/matmul.h"
#include "mira/platform/cl/kernel/matmul_tuning.h"
#include "mira/platform/cl/kernel_impl.h"

namespace mira::testing {
namespace {

bool IsUnsigned(DataType type) {
  return type == DataType::kUInt8 || type == DataType::kUInt16 || type == DataType::kUInt32 ||
         type == DataType::kUInt64;
}

// Small integers (exact in every type and in float sums), each element distinct from its
// neighbours so that a misplaced read shows.
HostTensor Values(DataType type, std::vector<long> dims, int seed) {
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) {
    double v = static_cast<double>(static_cast<long>((i * 5 + seed) % 7) - 3);
    values[i] = IsUnsigned(type) ? std::fabs(v) : v;
  }
  return {type, std::move(dims), std::move(values)};
}

// An operand as a matrix of the product: element (row, col) of batch slice `base`.
struct HostMatrix {
  const HostTensor& t;
  bool transposed;
  bool column;  // A vector mat2 is a column; a vector mat1 a row.
  long stored_cols() const { return t.dims.size() == 1 ? 1 : t.dims.back(); }
  long slice() const {
    return t.dims.size() == 1 ? t.dims[0] : t.dims[t.dims.size() - 2] * t.dims.back();
  }
  std::vector<long> batch() const {
    if (t.dims.size() <= 2) return {};
    return std::vector<long>(t.dims.begin(), t.dims.end() - 2);
  }
  double at(size_t base, long row, long col) const {
    if (t.dims.size() == 1) return t.values[column ? row : col];
    long c = stored_cols();
    return transposed ? t.values[base + col * c + row] : t.values[base + row * c + col];
  }
};

// mat1 x mat2 in double, with batch broadcasting, as y's element type stores it.
std::vector<double> Product(const HostTensor& a, const HostTensor& b, DataType out,
                            const std::vector<long>& y_dims, bool ta, bool tb) {
  HostMatrix ma{a, ta, false};
  HostMatrix mb{b, tb, true};
  const long M = y_dims.size() >= 2 ? y_dims[y_dims.size() - 2] : 1;
  const long N = y_dims.back();
  const long K = a.dims.size() == 1 ? a.dims[0] : (ta ? a.dims[a.dims.size() - 2] : a.dims.back());
  std::vector<long> batch;
  if (y_dims.size() > 2) batch.assign(y_dims.begin(), y_dims.end() - 2);
  std::vector<double> y(Numel(y_dims));
  for (size_t i = 0; i < y.size(); ++i) {
    size_t slice = i / static_cast<size_t>(M * N);
    long m = static_cast<long>(i / N) % M;
    long n = static_cast<long>(i) % N;
    size_t abase = BroadcastIndex(batch, ma.batch(), slice) * ma.slice();
    size_t bbase = BroadcastIndex(batch, mb.batch(), slice) * mb.slice();
    double sum = 0;
    for (long k = 0; k < K; ++k) sum += ma.at(abase, m, k) * mb.at(bbase, k, n);
    y[i] = sum;
  }
  for (double& v : y) v = CastTo(out, v);
  return y;
}

class MatMulKernelTest : public KernelTest {
 protected:
  // Runs "MatMul" (no input) or "Gemm" and returns y; `units` receives the kernel's unit count.
  static std::vector<double> Run(const MatMulOption& option, const HostTensor& a,
                                 const HostTensor& b, const HostTensor* input, DataType out,
                                 const std::vector<long>& y_dims, size_t* units = nullptr,
                                 std::shared_ptr<IQueueImpl> on = nullptr) {
    if (!on) on = queue().impl();
    TensorOption y_option(Shape(y_dims), out);
    Buffer y = Scratch(out, Numel(y_dims));
    Kernel kernel = input ? MatMul::Create(on, option, a.option(), Upload(a), b.option(), Upload(b),
                                           input->option(), Upload(*input), y_option, y)
                          : MatMul::Create(on, option, a.option(), Upload(a), b.option(), Upload(b),
                                           y_option, y);
    if (units)
      *units = std::static_pointer_cast<cl::KernelImpl>(kernel.impl())->sub_kernels().size();
    on->Enqueue(kernel);
    on->Wait();
    return DownloadAs(out, y, Numel(y_dims));
  }
};

struct ShapeCase {
  std::vector<long> a, b, y;
  bool ta, tb;
  size_t units;
};

TEST_F(MatMulKernelTest, ProductsOfEveryLayoutMatchTheHost) {
  const std::vector<ShapeCase> cases = {
      {{5, 7}, {7, 3}, {5, 3}, false, false, 1},               // every extent partial
      {{16, 8}, {8, 24}, {16, 24}, false, false, 1},           // aligned, no bounds tests
      {{9, 37}, {37, 11}, {9, 11}, false, false, 1},           // five K tiles, the last partial
      {{7, 5}, {7, 3}, {5, 3}, true, false, 1},                // mat1 stored [K, M]
      {{5, 9}, {4, 9}, {5, 4}, false, true, 1},                // mat2 stored [N, K]
      {{3, 9, 5}, {3, 4, 9}, {3, 5, 4}, true, true, 1},        // both, batched
      {{5, 16, 8}, {5, 8, 16}, {5, 16, 16}, false, false, 1},  // batch 5 over slots of 4
      {{3, 16, 8}, {3, 8, 24}, {3, 16, 24}, false, false, 1},  // batch 3, aligned
      {{4, 6, 10}, {10, 7}, {4, 6, 7}, false, false, 1},       // mat2 shared by the batch
      {{6, 10}, {4, 10, 7}, {4, 6, 7}, false, false, 1},       // mat1 shared by the batch
      {{1, 6, 10}, {4, 10, 7}, {4, 6, 7}, false, false, 1},    // batch of 1 broadcast
      {{6, 10}, {10}, {6, 1}, false, false, 1},                // mat2 a column
      {{6, 10}, {10}, {6, 1}, false, true, 1},                 // a vector is its own transpose
      {{10}, {10, 3}, {1, 3}, false, false, 1},                // mat1 a row
      {{2, 3, 4, 8}, {2, 3, 8, 5}, {2, 3, 4, 5}, false, false, 1},  // batch 6 folded
      {{2, 3, 4, 8}, {2, 1, 8, 5}, {2, 3, 4, 5}, false, false, 2},  // one unit per slice
      {{2, 3, 8, 4}, {2, 1, 5, 8}, {2, 3, 4, 5}, true, true, 2},    // sliced, transposed
      {{2, 3, 4, 8}, {3, 8, 5}, {2, 3, 4, 5}, false, false, 2},     // folds would differ
      {{2, 1, 3, 4, 8}, {1, 2, 1, 8, 5}, {2, 2, 3, 4, 5}, false, false, 4},
      // Few rows against mat2 stored [K, N] (blocks of eight rows): columns past one block, a
      // transposed mat1, a batch.
      {{3, 40}, {40, 300}, {3, 300}, false, false, 1},
      {{40, 6}, {40, 70}, {6, 70}, true, false, 1},
      {{2, 5, 9}, {2, 9, 16}, {2, 5, 16}, false, false, 1},
  };
  // In the device's own kernels (dot products of rows on a CPU device where both operands lie
  // along k and one extent is small) and in the blocked kernel of other devices.
  const bool panels = cl::GemmTuningsFor(*ClSessionImpl()).front().panels;
  for (bool group_kernels : {false, true}) {
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(Shape(c.a).Str() + " x " + Shape(c.b).Str() + (c.ta ? " ta" : "") +
                   (c.tb ? " tb" : "") + (group_kernels ? " group kernels" : ""));
      HostTensor a = Values(DataType::kFloat, c.a, 1);
      HostTensor b = Values(DataType::kFloat, c.b, 4);
      size_t units = 0;
      MatMulOption option(c.ta, c.tb, 1.0f, 0.0f);
      std::vector<double> y = Run(option, a, b, nullptr, DataType::kFloat, c.y, &units);
      // mat2 may first be copied with a unit of its own where no dot product takes it (on a
      // CPU device they take operands both adjacent along k, as every extent here is small):
      // into panels with a blocking of panels, or on a CPU device a mat2 stored [N, K].
      const bool cpu = !group_kernels && ClSessionImpl()->cpu_device_;
      const bool dot = cpu && (!c.ta || c.a.size() == 1) && (c.tb || c.b.size() == 1);
      if (!dot && (panels || (cpu && c.ta && c.tb))) {
        EXPECT_TRUE(units == c.units || units == 2 * c.units) << units;
      } else {
        EXPECT_EQ(units, c.units);
      }
      ExpectNearAs(DataType::kFloat, y, Product(a, b, DataType::kFloat, c.y, c.ta, c.tb), 0);
    }
  }
}

struct TypeCase {
  DataType a, b, y;
};

TEST_F(MatMulKernelTest, ElementTypesAccumulateWithoutLoss) {
  const std::vector<TypeCase> cases = {
      {DataType::kFloat, DataType::kFloat, DataType::kFloat},
      {DataType::kHalf, DataType::kHalf, DataType::kHalf},
      {DataType::kHalf, DataType::kFloat, DataType::kFloat},
      {DataType::kDouble, DataType::kDouble, DataType::kDouble},
      {DataType::kInt8, DataType::kInt8, DataType::kInt16},
      {DataType::kInt32, DataType::kInt32, DataType::kInt32},
      {DataType::kInt64, DataType::kInt64, DataType::kInt64},
      {DataType::kUInt8, DataType::kUInt16, DataType::kUInt32},
      {DataType::kInt16, DataType::kInt16, DataType::kFloat},
  };
  // One shape with every bounds test, one with none; one large enough for a CPU device's panels
  // (two K steps, a partial panel, rows ending inside a group).
  const std::vector<ShapeCase> shapes = {{{5, 9, 13}, {5, 13, 6}, {5, 9, 6}, false, true, 1},
                                         {{4, 8, 16}, {4, 16, 8}, {4, 8, 8}, false, false, 1},
                                         {{2, 70, 300}, {2, 300, 80}, {2, 70, 80}, false, true, 1}};
  for (const TypeCase& t : cases) {
    for (const ShapeCase& c : shapes) {
      SCOPED_TRACE(::testing::Message()
                   << t.a << " x " << t.b << " -> " << t.y << " " << Shape(c.a).Str());
      std::vector<long> b_dims = c.b;
      if (c.tb) std::swap(b_dims[1], b_dims[2]);
      HostTensor a = Values(t.a, c.a, 2);
      HostTensor b = Values(t.b, b_dims, 3);
      std::vector<double> y = Run(MatMulOption(c.ta, c.tb, 1.0f, 0.0f), a, b, nullptr, t.y, c.y);
      ExpectNearAs(t.y, y, Product(a, b, t.y, c.y, c.ta, c.tb), 0);
    }
  }
}

TEST_F(MatMulKernelTest, AccumulatorTypeFollowsTheWidestOperand) {
  using cl::GemmKernel;
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kHalf, DataType::kHalf), DataType::kFloat);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kInt8, DataType::kFloat), DataType::kFloat);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kFloat, DataType::kDouble), DataType::kDouble);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kInt8, DataType::kInt8), DataType::kInt16);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kBool, DataType::kUInt8), DataType::kInt16);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kInt16, DataType::kUInt8), DataType::kInt32);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kInt32, DataType::kInt32), DataType::kInt64);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kUInt8, DataType::kUInt8), DataType::kUInt16);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kUInt8, DataType::kUInt16), DataType::kUInt32);
  EXPECT_EQ(GemmKernel::GetAccDtype(DataType::kUInt32, DataType::kUInt16), DataType::kUInt64);
}

struct GemmCase {
  std::vector<long> a, b, input, y;
  DataType in_type;
  bool tb = false;
};

TEST_F(MatMulKernelTest, GemmScalesTheProductAndAddsTheBroadcastInput) {
  const float alpha = 2.0f;
  const float beta = 0.5f;
  const std::vector<GemmCase> cases = {
      {{5, 7}, {7, 3}, {3}, {5, 3}, DataType::kFloat},                 // one row for all rows
      {{5, 7}, {7, 3}, {5, 1}, {5, 3}, DataType::kFloat},              // one column
      {{5, 7}, {7, 3}, {5, 3}, {5, 3}, DataType::kHalf},               // whole, half
      {{3, 5, 7}, {7, 9}, {3, 5, 9}, {3, 5, 9}, DataType::kFloat},     // batched
      {{3, 8, 8}, {3, 8, 8}, {8}, {3, 8, 8}, DataType::kFloat},        // aligned, broadcast
      {{3, 5, 7}, {3, 7, 9}, {1, 5, 9}, {3, 5, 9}, DataType::kFloat},  // batch of 1
      // mat2 stored [N, K] (a linear layer's weight): a bias row, a half input, K past 16
      {{5, 7}, {3, 7}, {3}, {5, 3}, DataType::kFloat, true},
      {{2, 37}, {19, 37}, {2, 19}, {2, 19}, DataType::kHalf, true},
      {{3, 5, 40}, {9, 40}, {5, 1}, {3, 5, 9}, DataType::kFloat, true},
      // few rows against mat2 stored [K, N]
      {{3, 20}, {20, 300}, {300}, {3, 300}, DataType::kFloat},
      // large enough for a CPU device's panels, in either layout of mat2
      {{70, 300}, {300, 80}, {80}, {70, 80}, DataType::kFloat},
      {{2, 70, 40}, {80, 40}, {70, 1}, {2, 70, 80}, DataType::kHalf, true},
      // a mat1 shared by batches of few columns (a convolution's weight and its small images'
      // windows): y's transpose as one run of rows, the input transposed with it
      {{40, 30}, {6, 30, 9}, {40, 1}, {6, 40, 9}, DataType::kFloat},
      {{40, 30}, {6, 9, 30}, {6, 40, 9}, {6, 40, 9}, DataType::kHalf, true},
  };
  for (bool group_kernels : {false, true}) {
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (const GemmCase& c : cases) {
      SCOPED_TRACE(Shape(c.a).Str() + " x " + Shape(c.b).Str() + (c.tb ? "T" : "") + " + " +
                   Shape(c.input).Str() + (group_kernels ? " group kernels" : ""));
      HostTensor a = Values(DataType::kFloat, c.a, 1);
      HostTensor b = Values(DataType::kFloat, c.b, 2);
      HostTensor input = Values(c.in_type, c.input, 5);
      std::vector<double> want = Product(a, b, DataType::kDouble, c.y, false, c.tb);
      for (size_t i = 0; i < want.size(); ++i) {
        want[i] = alpha * want[i] + beta * input.values[BroadcastIndex(c.y, c.input, i)];
      }
      std::vector<double> y =
          Run(MatMulOption(false, c.tb, alpha, beta), a, b, &input, DataType::kFloat, c.y);
      ExpectNearAs(DataType::kFloat, y, want, 0);
    }
  }
}

TEST_F(MatMulKernelTest, GemmAddsAnInputBeyondTheRangeAsTheExactSum) {
  // beta * input past float's range is not an infinity of its own: it meets an infinite product
  // as the exact sum does (inf, not inf - inf = NaN), and with a finite product it overflows.
  const float max = std::numeric_limits<float>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<GemmCase> cases = {
      {{5, 7}, {7, 3}, {3}, {5, 3}, DataType::kFloat},              // blocked
      {{5, 7}, {3, 7}, {3}, {5, 3}, DataType::kFloat, true},        // dot products
      {{70, 300}, {300, 80}, {80}, {70, 80}, DataType::kFloat},     // panels
      {{2, 37}, {19, 37}, {19}, {2, 19}, DataType::kFloat, true},  // dot products, K past 16
  };
  for (const GemmCase& c : cases) {
    SCOPED_TRACE(Shape(c.a).Str() + " x " + Shape(c.b).Str() + (c.tb ? "T" : ""));
    HostTensor a = Values(DataType::kFloat, c.a, 1);
    HostTensor b = Values(DataType::kFloat, c.b, 2);
    const long K = c.a.back();
    a.values[0] = inf;       // row 0: infinite products (NaN against a zero)
    a.values[K + 1] = -inf;  // row 1
    HostTensor input = Values(c.in_type, c.input, 5);
    for (size_t n = 0; n < input.values.size(); ++n) {
      input.values[n] = n % 3 == 0 ? -max : n % 3 == 1 ? max : 1.5;
    }
    // The exact sum in double, where 2 * max is finite, rounded once to float.
    std::vector<double> want = Product(a, b, DataType::kDouble, c.y, false, c.tb);
    for (size_t i = 0; i < want.size(); ++i) {
      want[i] = CastTo(DataType::kFloat,
                       -want[i] + 2.0 * input.values[BroadcastIndex(c.y, c.input, i)]);
    }
    std::vector<double> y =
        Run(MatMulOption(false, c.tb, -1.0f, 2.0f), a, b, &input, DataType::kFloat, c.y);
    ExpectNearAs(DataType::kFloat, y, want, 2);
  }
}

// y = a x b with every sum taken as fused multiply-adds in order of k, in T.
template <typename T>
std::vector<double> FusedProduct(const HostTensor& a, const HostTensor& b, long M, long K, long N,
                                 bool ta, bool tb) {
  HostMatrix ma{a, ta, false};
  HostMatrix mb{b, tb, true};
  std::vector<double> y(M * N);
  for (long m = 0; m < M; ++m) {
    for (long n = 0; n < N; ++n) {
      T sum = 0;
      for (long k = 0; k < K; ++k) {
        sum = std::fma(static_cast<T>(ma.at(0, m, k)), static_cast<T>(mb.at(0, k, n)), sum);
      }
      y[m * N + n] = sum;
    }
  }
  return y;
}

// A product's shape and the layout of its factors (each stored transposed or not).
struct ProductCase {
  long M, K, N;
  bool ta, tb;
};

// The factors of a case, filled with Values, with setters by logical position.
struct ProductFactors {
  ProductFactors(DataType type, const ProductCase& c)
      : c(c),
        a(Values(type, c.ta ? std::vector<long>{c.K, c.M} : std::vector<long>{c.M, c.K}, 1)),
        b(Values(type, c.tb ? std::vector<long>{c.N, c.K} : std::vector<long>{c.K, c.N}, 2)) {}
  void SetA(long m, long k, double v) { a.values[c.ta ? k * c.M + m : m * c.K + k] = v; }
  void SetB(long k, long n, double v) { b.values[c.tb ? n * c.K + k : k * c.N + n] = v; }
  ProductCase c;
  HostTensor a, b;
};

TEST_F(MatMulKernelTest, SumsTakeEachProductUnroundedInOrderOfK) {
  // As the host's GEMM: inf followed by a product past the range (max * -1.9) stays inf, the
  // other order is inf - inf = NaN; and -1 + (1 + eps)(1 - eps) is -eps^2, not 0. Every kernel,
  // its vector widths and its leftovers along k.
  const std::vector<ProductCase> cases = {
      {5, 7, 3, false, false},    {5, 37, 19, false, true},  {3, 40, 300, false, false},
      {9, 40, 70, true, false},   {6, 33, 5, true, true},    {70, 300, 80, false, false},
      {66, 129, 67, false, true}, {330, 129, 400, false, true},
  };
  for (bool group_kernels : {false, true}) {
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (DataType type : {DataType::kFloat, DataType::kDouble}) {
      const bool is_float = type == DataType::kFloat;
      const double max = is_float ? std::numeric_limits<float>::max()
                                  : std::numeric_limits<double>::max();
      const double eps = is_float ? std::numeric_limits<float>::epsilon()
                                  : std::numeric_limits<double>::epsilon();
      const double inf = std::numeric_limits<double>::infinity();
      for (const ProductCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << type << " " << c.M << "x" << c.K << "x" << c.N
                                          << (c.ta ? " ta" : "") << (c.tb ? " tb" : "")
                                          << (group_kernels ? " group kernels" : ""));
        const long M = c.M, K = c.K, N = c.N;
        ProductFactors f(type, c);
        HostTensor& a = f.a;
        HostTensor& b = f.b;
        // Apart, in different lanes where a kernel splits k into vectors.
        const long p = K / 3, q = 2 * K / 3;
        for (long n = 0; n < N; ++n) {
          f.SetB(p, n, n % 2 ? -1.9 : 1.0);
          f.SetB(q, n, n % 2 ? 1.0 : -1.9);
        }
        f.SetA(0, p, inf);  // even columns inf, odd -inf
        f.SetA(0, q, max);
        f.SetA(1, p, max);  // even columns -inf, odd NaN
        f.SetA(1, q, inf);
        for (long k = 0; k < K; ++k) f.SetA(2, k, 0.0);
        f.SetA(2, 0, -1.0);
        f.SetB(0, 0, 1.0);
        f.SetA(2, q - 1, 1 + eps);
        f.SetB(q - 1, 0, 1 - eps);
        const std::vector<double> want = is_float
                                             ? FusedProduct<float>(a, b, M, K, N, c.ta, c.tb)
                                             : FusedProduct<double>(a, b, M, K, N, c.ta, c.tb);
        ASSERT_EQ(want[0], inf);
        ASSERT_TRUE(std::isnan(want[N + 1]));
        ASSERT_EQ(want[2 * N], -eps * eps);
        std::vector<double> y = Run(MatMulOption(c.ta, c.tb, 1.0f, 0.0f), a, b, nullptr, type,
                                    {M, N});
        // The dot products of a CPU device sum finite terms in vector lanes (their roundings
        // differ); what is not finite they sum again in order. They serve few rows or columns,
        // or up to 2^17 outputs; the last case is past that, for the blocked kernel.
        const bool lanes = !group_kernels && ClSessionImpl()->cpu_device_ && !c.ta && c.tb &&
                           (M <= 64 || N <= 64 || M * N <= (1 << 17));
        ExpectNearAs(type, y, want, 0, lanes ? 16 * K * eps : 0);
      }
    }
  }
}

TEST_F(MatMulKernelTest, IntegerGemmConvertsAlphaAndBetaToTheOperandTypes) {
  // alpha in the accumulator type, beta in the input's: 2.75 and 3.5 act as 2 and 3.
  HostTensor a = Values(DataType::kInt32, {4, 6}, 1);
  HostTensor b = Values(DataType::kInt32, {6, 5}, 2);
  HostTensor input = Values(DataType::kInt32, {5}, 3);
  std::vector<double> want = Product(a, b, DataType::kInt32, {4, 5}, false, false);
  for (size_t i = 0; i < want.size(); ++i) want[i] = 2 * want[i] + 3 * input.values[i % 5];
  std::vector<double> y =
      Run(MatMulOption(false, false, 2.75f, 3.5f), a, b, &input, DataType::kInt32, {4, 5});
  ExpectNearAs(DataType::kInt32, y, want, 0);
}

TEST_F(MatMulKernelTest, MatMulIgnoresAlphaAndBetaAndStoredStrides) {
  HostTensor a = Values(DataType::kFloat, {6, 10}, 1);
  HostTensor b = Values(DataType::kFloat, {10, 7}, 2);
  std::vector<double> want = Product(a, b, DataType::kFloat, {6, 7}, false, false);
  EXPECT_EQ(Run(MatMulOption(false, false, 2.0f, 0.5f), a, b, nullptr, DataType::kFloat, {6, 7}),
            want);
  // Only extents shape the views: strides of a column-major description are not followed.
  TensorOption strided(Shape(IntArrayRef(a.dims), IntArrayRef(std::vector<long>{1, 6})),
                       DataType::kFloat);
  Buffer y = Scratch(DataType::kFloat, 42);
  queue().impl()->Enqueue(MatMul::Create(queue().impl(), MatMulOption(false, false, 1, 0), strided,
                                         Upload(a), b.option(), Upload(b),
                                         TensorOption(Shape({6, 7}), DataType::kFloat), y));
  EXPECT_EQ(DownloadAs(DataType::kFloat, y, 42), want);
}

// Extents on both sides of the device's blocks (on PoCL's CPU device panels of 32 columns, 8
// rows an item and 128 a group, K steps of 256; single rows and columns, 32 x 32 and 8 x 8 for
// small problems) in every layout, so that full blocks (vector loads and stores) and edge
// blocks (element by element) meet.
TEST_F(MatMulKernelTest, ProductsAcrossBlockEdgesMatchTheHost) {
  struct EdgeCase {
    std::vector<long> a, b, y;
    bool ta, tb;
  };
  auto mkn = [](long b, long m, long k, long n, bool ta, bool tb) {
    std::vector<long> a = ta ? std::vector<long>{k, m} : std::vector<long>{m, k};
    std::vector<long> bb = tb ? std::vector<long>{n, k} : std::vector<long>{k, n};
    std::vector<long> y = {m, n};
    if (b > 0) {
      a.insert(a.begin(), b);
      y.insert(y.begin(), b);
    }
    return EdgeCase{a, bb, y, ta, tb};
  };
  std::vector<EdgeCase> cases = {
      mkn(0, 1, 1, 1, false, false),      mkn(0, 1, 300, 1, false, false),
      mkn(0, 1, 300, 1, true, true),      mkn(0, 61, 67, 131, false, false),
      mkn(0, 63, 127, 255, false, false), mkn(0, 64, 128, 256, false, false),
      mkn(0, 65, 129, 257, false, false), mkn(0, 130, 257, 300, false, false),
      mkn(0, 130, 257, 300, true, false), mkn(0, 130, 257, 300, false, true),
      mkn(0, 128, 256, 512, true, true),  mkn(0, 31, 33, 32, false, true),
      mkn(0, 1, 300, 520, false, false),  mkn(0, 1, 300, 520, true, true),  // one row
      mkn(0, 520, 300, 1, false, false),  mkn(0, 520, 300, 1, true, true),  // one column
      mkn(3, 70, 131, 260, false, false),  // mat2 shared by the batch
      mkn(3, 64, 128, 256, true, true),
  };
  // Panels: a row past a group and K past two steps; whole steps and panels, mat1 stored [K, M].
  cases.push_back(mkn(0, 129, 513, 289, false, false));
  cases.push_back(mkn(2, 136, 256, 64, true, false));
  // A mat1 shared by batches of few columns: their columns as one run of rows, straddling the
  // batches; mat1 stored [K, M], mat2 stored [N, K].
  cases.push_back(mkn(0, 70, 131, 49, false, false));
  cases.back().b.insert(cases.back().b.begin(), 5);
  cases.back().y.insert(cases.back().y.begin(), 5);
  cases.push_back({{131, 70}, {5, 49, 131}, {5, 70, 49}, true, true});
  // mat2 too large to copy into panels: batches have their whole panels read in place and the
  // last, partial one of each copied; a single one is copied to local memory a block at a time.
  cases.push_back({{3, 9, 1500}, {3, 1500, 1000}, {3, 9, 1000}, false, false});
  cases.push_back(mkn(0, 9, 4200, 1000, false, false));
  // Sliced operands: each slice starts at an offset into its buffer.
  cases.push_back({{2, 2, 70, 130}, {2, 1, 130, 260}, {2, 2, 70, 260}, false, false});
  cases.push_back({{2, 2, 130, 70}, {2, 1, 260, 130}, {2, 2, 70, 260}, true, true});
  for (DataType type : {DataType::kFloat, DataType::kHalf}) {
    for (const EdgeCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << type << " " << Shape(c.a).Str() << (c.ta ? "T" : "")
                                        << " x " << Shape(c.b).Str() << (c.tb ? "T" : ""));
      HostTensor a = Values(type, c.a, 1);
      HostTensor b = Values(type, c.b, 4);
      std::vector<double> y = Run(MatMulOption(c.ta, c.tb, 1.0f, 0.0f), a, b, nullptr, type, c.y);
      ExpectNearAs(type, y, Product(a, b, type, c.y, c.ta, c.tb), 0);
    }
  }
}

TEST_F(MatMulKernelTest, GlobalSizesRoundUpToTheLocalSizes) {
  EXPECT_EQ(cl::AdjustGlobalSizeWithLocal({16, 17, 5}, {8, 8, 4}),
            (std::vector<size_t>{16, 24, 8}));
  ExpectThrowWith<std::invalid_argument>([] { cl::AdjustGlobalSizeWithLocal({1, 2}, {1}); },
                                         "Adjust global size fail, size mismatch: 2 vs 1");
}

TEST_F(MatMulKernelTest, NewRowCountsTakeTheFormsAlreadyBuilt) {
  // A batch of 64 rows builds each layout's form; other row counts, whose own form would be
  // another blocking (few rows) or the blocked kernel instead of dot products (more outputs),
  // build nothing and still give the exact products.
  if (!ClSessionImpl()->cpu_device_) GTEST_SKIP() << "the forms differ on GPUs";
  struct Layout {
    bool ta, tb;
    long N, K;
  };
  for (const Layout& l : {Layout{false, false, 512, 128}, Layout{true, false, 512, 128},
                          Layout{false, true, 512, 64}}) {
    SCOPED_TRACE(::testing::Message() << (l.ta ? "ta " : "") << (l.tb ? "tb" : ""));
    const auto run = [&](long M) {
      HostTensor a = Values(DataType::kFloat, l.ta ? std::vector<long>{l.K, M}
                                                   : std::vector<long>{M, l.K}, 1);
      HostTensor b = Values(DataType::kFloat, l.tb ? std::vector<long>{l.N, l.K}
                                                   : std::vector<long>{l.K, l.N}, 2);
      std::vector<double> y =
          Run(MatMulOption(l.ta, l.tb, 1.0f, 0.0f), a, b, nullptr, DataType::kFloat, {M, l.N});
      ExpectNearAs(DataType::kFloat, y, Product(a, b, DataType::kFloat, {M, l.N}, l.ta, l.tb), 0);
    };
    if (l.tb) {
      ExpectNoProgramBuilt(run, {64}, {65, 100, 255});
    } else {
      ExpectNoProgramBuilt(run, {64}, {17, 9, 33});
    }
  }
}

TEST_F(MatMulKernelTest, SmallLocalMemoryTakesSmallerBlocksOrRefuses) {
  std::shared_ptr<cl::SessionImpl> small = NewSession();
  Queue queue = small->MakeQueue();
  HostTensor a = Values(DataType::kFloat, {3, 70, 150}, 1);
  HostTensor b = Values(DataType::kFloat, {150, 90}, 2);
  const std::vector<double> want = Product(a, b, DataType::kFloat, {3, 70, 90}, false, false);
  // 8 KiB holds two 32 x 32 float blocks; 1 KiB two 8 x 8 ones.
  for (uint64_t bytes : {uint64_t{65536}, uint64_t{8192}, uint64_t{1024}}) {
    SCOPED_TRACE(bytes);
    small->SetLocalMemSizeForTesting(bytes);
    EXPECT_EQ(Run(MatMulOption(false, false, 1, 0), a, b, nullptr, DataType::kFloat, {3, 70, 90},
                  nullptr, queue.impl()),
              want);
  }
  small->SetLocalMemSizeForTesting(256);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Run(MatMulOption(false, false, 1, 0), a, b, nullptr, DataType::kFloat, {3, 70, 90}, nullptr,
            queue.impl());
      },
      "Gemm needs 512 bytes of local memory and work-groups of 64 items; the device has 256 "
      "bytes and " +
          std::to_string(small->max_work_group_size_) + " items");
}

TEST_F(MatMulKernelTest, RefusesInvalidRequestsWithTheirMessages) {
  auto f32 = [](std::vector<long> dims) { return TensorOption(Shape(dims), DataType::kFloat); };
  Buffer x = Scratch(DataType::kFloat, 256);
  Buffer y = Scratch(DataType::kFloat, 256);
  const MatMulOption plain(false, false, 1, 0);
  auto matmul = [&](const MatMulOption& option, TensorOption a, TensorOption b, TensorOption out,
                    Buffer ya = Buffer()) {
    Buffer out_buffer = ya.IsEmpty() ? y : ya;
    MatMul::Create(queue().impl(), option, a, x, b, x, out, out_buffer);
  };
  auto gemm = [&](TensorOption a, TensorOption b, TensorOption input, TensorOption out,
                  Buffer input_buffer) {
    MatMul::Create(queue().impl(), plain, a, x, b, x, input, input_buffer, out, y);
  };
  using E = std::runtime_error;
  ExpectThrowWith<E>([&] { matmul(plain, f32({2, 3}), f32({3, 4}), f32({2, 3, 4})); },
                     "Invalid Gemm shpae [2,3] x [3,4] -> [2,3,4]");
  ExpectThrowWith<E>([&] { matmul(plain, f32({2, 3}), f32({3, 4}), f32({2, 0})); },
                     "Gemm y option cannot be empty!");
  ExpectThrowWith<E>(
      [&] {
        MatMul::Create(queue().impl(), plain, f32({2, 3}), Buffer(), f32({3, 4}), x, f32({2, 4}),
                       y);
      },
      "Gemm mat1 buffer cannot be empty!");
  ExpectThrowWith<E>([&] { gemm(f32({2, 2, 4, 8}), f32({8, 5}), f32({5}), f32({2, 2, 4, 5}), x); },
                     "Gemm mode only support 2D or 3D mat1 tensor");
  ExpectThrowWith<E>([&] { gemm(f32({4, 8}), f32({8, 5}), f32({3}), f32({4, 5}), x); },
                     "Gemm mode input and output must be broadcastable.");
  ExpectThrowWith<E>([&] { gemm(f32({4, 8}), f32({8, 5}), f32({5}), f32({4, 5}), Buffer()); },
                     "Gemm mode input buffer cannot be empty!");
  ExpectThrowWith<E>(
      [&] { matmul(MatMulOption(plain).FuseReLU(true), f32({4, 8}), f32({8, 5}), f32({4, 5})); },
      "Only tensorcore MatMul support fuse relu and rescale.");
  ExpectThrowWith<E>(
      [&] {
        MatMul::Create(queue().impl(), MatMulOption(plain).FuseRescale(1, 0.5f), f32({4, 8}), x,
                       f32({8, 5}), x, f32({5}), x, f32({4, 5}), y);
      },
      "Only tensorcore MatMul support fuse relu and rescale.");
  // Extents the kernel would read past: refused before anything is built.
  ExpectThrowWith<E>([&] { matmul(plain, f32({4, 8}), f32({7, 5}), f32({4, 5})); },
                     "Gemm extents mismatch: [4,8] x [7,5] -> [4,5]");
  ExpectThrowWith<E>(
      [&] { matmul(MatMulOption(true, false, 1, 0), f32({4, 8}), f32({8, 5}), f32({4, 5})); },
      "Gemm extents mismatch: [4,8] transposed x [8,5] -> [4,5]");
  ExpectThrowWith<E>([&] { matmul(plain, f32({2, 4, 8}), f32({3, 8, 5}), f32({3, 4, 5})); },
                     "Gemm batch dimensions of [2,4,8] x [3,8,5] do not broadcast to [3,4,5]");
  ExpectThrowWith<E>(
      [&] { matmul(plain, f32({4, 8}), f32({8, 5}), f32({4, 5}), Scratch(DataType::kFloat, 19)); },
      "Gemm y buffer is smaller than its tensor: 76 vs 80 bytes");
  if (!session_impl()->bf16_supported_) {
    ExpectThrowWith<E>(
        [&] {
          matmul(plain, TensorOption(Shape({4, 8}), DataType::kBFloat), f32({8, 5}), f32({4, 5}));
        },
        "Gemm mat1 is bfloat16, which needs the device extension cl_kor_bhalf");
  }
}

}  // namespace
}  // namespace mira::testing
