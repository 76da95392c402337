/*
 * Checks that the data movement operators give the same bytes on the CPU backend as on OpenCL, and
 * that both agree with a result worked out on the host. Each test goes through its shapes for
 * every type in kTypes, draws random input bytes, and builds the expected output with Gather from
 * a function that maps an output index to an input index. ExpectBothGive then passes the same
 * input through RunOn on both backends. Gather and RunOn must use the same 0xAB fill and the same
 * single spare element, because whole buffers are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/kernel/data_movement_test_util.h"
#include "mira/session.h"

namespace mira::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Dims = std::vector<long>;
using T = DataType;

// The element types the backends are compared on.
const std::vector<DataType> kTypes = {T::kFloat, T::kHalf, T::kInt8, T::kInt64};

size_t ItemSize(DataType type) { return static_cast<size_t>(TypeTraitsHelper::GetSize(type)); }

// Seeded element bytes of `type`: any bit pattern for the integers, finite values for the floats
// (both backends move floats unchanged, but broadcasting multiplies by one, which would quiet a
// NaN's payload).
Bytes RandomElements(DataType type, size_t count, uint32_t seed) {
  // One call's bytes go to both backends and to the reference, so the results do not depend on how
  // a standard library implements the float distribution.
  std::mt19937 gen(seed);
  Bytes bytes(count * ItemSize(type));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* at = bytes.data() + i * ItemSize(type);
    if (type == T::kFloat) {
      const float v = std::uniform_real_distribution<float>(-1e4f, 1e4f)(gen);
      std::memcpy(at, &v, 4);
    } else if (type == T::kHalf) {
      uint16_t h = static_cast<uint16_t>(gen());
      // An exponent of all ones marks infinity or NaN. Clearing its top bit makes the value finite
      // and keeps the sign and mantissa: 0x7C00 becomes 0x3C00, which is 1.0.
      if ((h & 0x7C00u) == 0x7C00u) h &= 0xBFFFu;  // no infinities or NaN
      std::memcpy(at, &h, 2);
    } else {
      for (size_t b = 0; b < ItemSize(type); ++b) at[b] = static_cast<uint8_t>(gen());
    }
  }
  return bytes;
}

// A tensor without dimensions is one element.
size_t Elements(const Dims& dims) { return Numel(dims); }

// The element of `in` (dims `in_dims`) that output element `i` (dims `out_dims`) takes, for each
// kernel: an independent host statement of what it does.
using SourceIndex = std::function<size_t(size_t)>;

Bytes Gather(const Bytes& in, DataType type, size_t out_count, const SourceIndex& source,
             size_t total_out_elements) {
  const size_t size = ItemSize(type);
  // Elements from out_count onward keep the fill, so the expected bytes also state that the
  // operator must not write past its tensor. For an output without elements, source is not called
  // and only the fill remains.
  Bytes out(total_out_elements * size, 0xAB);
  for (size_t i = 0; i < out_count; ++i) {
    std::memcpy(out.data() + i * size, in.data() + source(i) * size, size);
  }
  return out;
}

// Runs one operator on a backend: input bytes in, the whole output buffer (one spare element
// beyond the tensor, pre-set to 0xAB) out.
template <typename Op, typename... Opt>
Bytes RunOn(Session& session, const Queue& queue, const TensorOption& in_option, const Bytes& in,
            const TensorOption& out_option, const Opt&... option) {
  // Neither backend makes a buffer of no bytes.
  Bytes in_bytes = in;
  // The padding byte only gives the buffer a size. The input option still describes a tensor
  // without elements, as in the {0, 3} permutation.
  if (in_bytes.empty()) in_bytes.push_back(0);
  Buffer x = session.MakeBuffer(kReadWrite, static_cast<int64_t>(in_bytes.size()), in_bytes.data());
  // The spare element catches writes past the end and also keeps the buffer from being empty when
  // the output has no elements. A {3, 5} half tensor takes (15 + 1) * 2 = 32 bytes.
  const size_t out_bytes = (Elements(out_option.shape_.dims()) + 1) * out_option.item_size();
  Bytes init(out_bytes, 0xAB);
  Buffer y = session.MakeBuffer(kReadWrite, static_cast<int64_t>(out_bytes), init.data());
  queue.Submit<Op>(option..., in_option, x, out_option, y);
  // The operator has to finish before y is read back, or the copy could still see the 0xAB fill.
  queue.Wait();
  Bytes out(out_bytes);
  queue.CopyDeviceToHost(out.data(), y, static_cast<int64_t>(out_bytes));
  return out;
}

class CpuKernelTest : public ClSessionTest {
 protected:
  CpuKernelTest() : cpu_(Session("cpu", 0)), cpu_queue_(cpu_.MakeQueue()) {}

  // The operator on both backends gives `expected`, byte for byte.
  template <typename Op, typename... Opt>
  void ExpectBothGive(const Bytes& expected, const TensorOption& in_option, const Bytes& in,
                      const TensorOption& out_option, const Opt&... option) {
    // Both backends run before anything is checked, and neither check stops the test. Together the
    // messages show which side is off: if only the first appears, the CPU matches the reference
    // and OpenCL does not.
    const Bytes on_cpu = RunOn<Op>(cpu_, cpu_queue_, in_option, in, out_option, option...);
    const Bytes on_cl = RunOn<Op>(session(), queue(), in_option, in, out_option, option...);
    EXPECT_EQ(on_cpu, on_cl) << "CPU and OpenCL differ";
    EXPECT_EQ(on_cpu, expected) << "CPU differs from the host reference";
  }

  // Must stay declared before cpu_queue_: members are initialised in declaration order, and the
  // queue is made from this session.
  Session cpu_;
  Queue cpu_queue_;
};

std::string Describe(DataType type, const Dims& in, const Dims& out) {
  std::ostringstream os;
  os << type << " " << Shape(in) << " -> " << Shape(out);
  return os.str();
}

// Ranks 0 to 5, odd extents, size-1 axes broadcast, and outputs without elements.
TEST_F(CpuKernelTest, BroadcastToMatchesOpenCl) {
  const std::vector<std::pair<Dims, Dims>> cases = {
      {{}, {3}},           {{1}, {7}},
      {{3, 1}, {3, 5}},    {{1, 4, 1}, {2, 4, 3}},
      {{5}, {2, 3, 4, 5}}, {{2, 1, 3, 1, 2}, {2, 3, 3, 2, 2}},
      {{1, 17}, {13, 17}}, {{13, 17}, {13, 17}},
      {{3, 1}, {3, 0}},
  };
  // The seed grows with every type and case, so no two runs in this test share data. Nine shapes
  // in four types use seeds 1 to 36, well below the 100 where the next test starts.
  uint32_t seed = 1;
  for (DataType type : kTypes) {
    for (const auto& [in, out] : cases) {
      SCOPED_TRACE(Describe(type, in, out));
      const Bytes x = RandomElements(type, Elements(in), seed++);
      // For {3, 1} to {3, 5}, output element 7 is at (1, 2); the axis of size 1 always reads index
      // 0, so it takes input element 1.
      const Bytes expected = Gather(
          x, type, Numel(out), [&](size_t i) { return BroadcastIndex(out, in, i); },
          Elements(out) + 1);
      ExpectBothGive<BroadcastTo>(expected, TensorOption(Shape(in), type), x,
                                  TensorOption(Shape(out), type));
    }
  }
}

TEST_F(CpuKernelTest, PermuteMatchesOpenCl) {
  struct Case {
    Dims in;
    std::vector<int32_t> perm;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{7}, {0}},
      {{3, 5}, {1, 0}},
      {{4, 8}, {1, 0}},
      {{8, 4}, {0, 1}},
      {{2, 3, 4}, {2, 0, 1}},
      {{2, 3, 4, 5}, {3, 1, 0, 2}},
      {{2, 1, 3, 2, 3}, {4, 2, 0, 3, 1}},
      {{13, 17}, {1, 0}},
      {{0, 3}, {1, 0}},
  };
  uint32_t seed = 100;
  for (DataType type : kTypes) {
    for (const Case& c : cases) {
      Dims out;
      // Output axis j has the extent of input axis perm[j]: {2, 3, 4} with {2, 0, 1} becomes {4,
      // 2, 3}.
      for (int32_t p : c.perm) out.push_back(c.in[p]);
      SCOPED_TRACE(Describe(type, c.in, out));
      const Bytes x = RandomElements(type, Elements(c.in), seed++);
      const Bytes expected = Gather(
          x, type, Numel(out),
          [&](size_t i) {
            const Dims oc = Coordinates(out, i);
            Dims ic(c.in.size());
            // This goes from output back to input, so perm indexes the coordinate being written.
            // In the {2, 0, 1} case, output element 8 at (1, 0, 2) comes from input (0, 2, 1),
            // which is element 9.
            for (size_t k = 0; k < c.perm.size(); ++k) ic[c.perm[k]] = oc[k];
            return FlatIndex(c.in, ic);
          },
          Elements(out) + 1);
      PermuteOption option;
      option.perm_ = c.perm;
      ExpectBothGive<Permute>(expected, TensorOption(Shape(c.in), type), x,
                              TensorOption(Shape(out), type), option);
    }
  }
}

TEST_F(CpuKernelTest, SliceMatchesOpenCl) {
  struct Case {
    Dims in;
    std::vector<int64_t> starts, ends, steps;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {}},
      {{10}, {1}, {9}, {3}},
      {{6, 7}, {1, 2}, {5, 7}, {2, 1}},
      {{4, 5, 6}, {0, 1, 2}, {4, 5, 6}, {1, 2, 3}},
      {{3, 4, 5, 6}, {1, 0, 2, 1}, {3, 4, 5, 6}, {1, 3, 2, 2}},
      {{2, 3, 4, 5, 3}, {0, 1, 0, 1, 0}, {2, 3, 4, 5, 3}, {1, 1, 2, 2, 3}},
      {{13, 17}, {2, 3}, {13, 17}, {3, 5}},
      {{1, 9}, {0, 4}, {1, 5}, {1, 1}},
      {{5, 4}, {2, 0}, {2, 4}, {1, 1}},
  };
  uint32_t seed = 200;
  for (DataType type : kTypes) {
    for (const Case& c : cases) {
      Dims out;
      for (size_t i = 0; i < c.in.size(); ++i) {
        // Rounds the span up to whole steps, which holds for positive steps only. From 1 to 9 by 3
        // gives (8 + 2) / 3 = 3 elements, at 1, 4 and 7; equal start and end give 0.
        out.push_back(std::max<long>(0, (c.ends[i] - c.starts[i] + c.steps[i] - 1) / c.steps[i]));
      }
      SCOPED_TRACE(Describe(type, c.in, out));
      const Bytes x = RandomElements(type, Elements(c.in), seed++);
      const Bytes expected = Gather(
          x, type, Numel(out),
          [&](size_t i) {
            Dims coord = Coordinates(out, i);
            // Each output coordinate counts steps from the start of its axis. In the {6, 7} case,
            // output (1, 3) reads input (1 + 1 * 2, 2 + 3 * 1) = (3, 5), element 26.
            for (size_t d = 0; d < coord.size(); ++d)
              coord[d] = c.starts[d] + coord[d] * c.steps[d];
            return FlatIndex(c.in, coord);
          },
          Elements(out) + 1);
      SliceOption option;
      option.starts_ = c.starts;
      option.ends_ = c.ends;
      option.steps_ = c.steps;
      ExpectBothGive<Slice>(expected, TensorOption(Shape(c.in), type), x,
                            TensorOption(Shape(out), type), option);
    }
  }
}

TEST_F(CpuKernelTest, TileMatchesOpenCl) {
  const std::vector<std::pair<Dims, Dims>> cases = {
      {{}, {4}},
      {{3}, {9}},
      {{2, 3}, {4, 6}},
      {{1, 2, 3}, {2, 4, 3}},
      {{2, 1, 2, 3}, {2, 3, 4, 6}},
      {{1, 2, 1, 2, 1}, {2, 2, 3, 4, 5}},
      {{5, 3}, {15, 9}},
      {{3}, {2, 3}},
      {{1, 3}, {4, 3}},
      {{3}, {0, 3}},
  };
  uint32_t seed = 300;
  for (DataType type : kTypes) {
    for (const auto& [in, out] : cases) {
      SCOPED_TRACE(Describe(type, in, out));
      const Bytes x = RandomElements(type, Elements(in), seed++);
      const Bytes expected = Gather(
          x, type, Numel(out),
          [&](size_t i) {
            const Dims oc = Coordinates(out, i);
            Dims ic(in.size());
            for (size_t j = 0; j < in.size(); ++j) {
              // Input axes line up with the last output axes, and the remainder wraps into the
              // tile. For {2, 3} to {4, 6}, output (3, 4) reads (1, 1), element 4. Extra leading
              // output axes do not affect the index, so {3} to {2, 3} repeats the row.
              ic[j] = oc[out.size() - in.size() + j] % in[j];
            }
            return FlatIndex(in, ic);
          },
          Elements(out) + 1);
      ExpectBothGive<Tile>(expected, TensorOption(Shape(in), type), x,
                           TensorOption(Shape(out), type));
    }
  }
}

}  // namespace
}  // namespace mira::testing
