/*
 * Compares the permute kernel with a reference that looks up the source of every output element,
 * and checks the messages for operands that do not agree. Run does the whole comparison for one
 * shape, type and order, so the table in MatchesReference only has to list cases. Elements are
 * moved without arithmetic, so the results must be equal exactly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

class PermuteKernelTest : public KernelTest {
 protected:
  static void Run(DataType type, const std::vector<long>& in, const std::vector<int32_t>& perm) {
    std::vector<long> out;
    // Output axis d takes the extent of input axis perm[d]: {2, 3, 4} by {2, 0, 1} gives {4, 2,
    // 3}.
    for (int32_t p : perm) out.push_back(in[p]);
    const std::vector<double> values = MovementValues(type, Numel(in));
    // A shape with a zero extent has no values to upload, so a one-element scratch buffer stands
    // in as the operand.
    Buffer x = values.empty() ? Scratch(type, 1) : UploadAs(type, values);
    Buffer y = Scratch(type, Numel(out) + 1);
    PermuteOption option;
    option.perm_ = perm;
    queue().Submit<Permute>(option, TensorOption(Shape(in), type), x,
                            TensorOption(Shape(out), type), y);
    std::vector<double> expected;
    for (size_t i = 0; i < Numel(out); ++i) {
      const std::vector<long> c = Coordinates(out, i);
      std::vector<long> source(in.size());
      // The inverse mapping: a coordinate along output axis d belongs to input axis perm[d]. With
      // {2, 3, 4} and perm {2, 0, 1}, output (3, 1, 2) reads input (1, 2, 3), flat element 23.
      for (size_t d = 0; d < perm.size(); ++d) source[perm[d]] = c[d];
      expected.push_back(values[FlatIndex(in, source)]);
    }
    // For an empty shape this is the only expected element, so the case still checks that nothing
    // was written.
    expected.push_back(ScratchValue(type));
    EXPECT_EQ(DownloadAs(type, y, expected.size()), expected)
        << MakeMessage(type, " ", in, " perm ", perm);
  }
};

// Each path: the copy of orders that keep the element order, the 4x4 blocks (with and without
// the 16x16 groups), and the general path at several ranks and types.
TEST_F(PermuteKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> dims;
    std::vector<int32_t> perm;
  };
  const std::vector<Case> cases = {
      {T::kFloat, {1, 5}, {1, 0}},
      {T::kFloat, {7, 1}, {1, 0}},
      {T::kFloat, {8, 12}, {1, 0}},
      {T::kHalf, {8, 12}, {1, 0}},
      {T::kInt64, {64, 128}, {1, 0}},
      {T::kFloat, {8, 12}, {0, 1}},
      {T::kInt32, {4, 6}, {1, 0}},
      {T::kBool, {5, 3}, {1, 0}},
      {T::kFloat, {2, 3, 4}, {2, 0, 1}},
      {T::kHalf, {2, 3, 4, 5}, {3, 1, 0, 2}},
      {T::kInt8, {3, 1, 2, 5, 2}, {4, 3, 2, 1, 0}},
      {T::kDouble, {7}, {0}},
      {T::kFloat, {3, 0, 2}, {2, 1, 0}},
  };
  for (const Case& c : cases) Run(c.type, c.dims, c.perm);
}

// Each request breaks one agreement between shapes, types and perm; the buffers hold 24 elements,
// enough for all the shapes described here.
TEST_F(PermuteKernelTest, RefusesInconsistentOperands) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 24);
  Buffer y = Scratch(f, 24);
  auto permute = [&](std::vector<long> in, DataType in_type, std::vector<long> out,
                     std::vector<int32_t> perm) {
    PermuteOption option;
    option.perm_ = perm;
    queue().Submit<Permute>(option, TensorOption(Shape(in), in_type), x,
                            TensorOption(Shape(out), f), y);
  };
  ExpectThrowWith<std::runtime_error>([&] { permute({2, 3}, f, {3, 3}, {1, 0}); },
                                      "Permute x and y tensor size must be the same!");
  ExpectThrowWith<std::runtime_error>([&] { permute({2, 3}, DataType::kInt32, {3, 2}, {1, 0}); },
                                      "Permute x and y tensor data type must be the same!");
  // Six elements on both sides, so the sizes agree and just the rank differs.
  ExpectThrowWith<std::runtime_error>([&] { permute({2, 3}, f, {6}, {1, 0}); },
                                      "Permute x and y dimension number must be the same!");
  ExpectThrowWith<std::runtime_error>([&] { permute({2, 3}, f, {3, 2}, {1, 0, 2}); },
                                      "Permute x dimension number and perm size must be the same!");
  ExpectThrowWith<std::runtime_error>(
      [&] { permute({2, 3, 4}, f, {2, 3, 4}, {0, 0, 2}); },
      "Permute perm [0, 0, 2] is not a permutation of the x dimensions!");
  // The right output shape is {2, 4, 3}; the element count and rank match, so only comparing
  // extents axis by axis can catch this.
  ExpectThrowWith<std::runtime_error>(
      [&] { permute({2, 3, 4}, f, {2, 3, 4}, {0, 2, 1}); },
      "Permute y shape [2, 3, 4] is not x shape [2, 3, 4] permuted by [0, 2, 1]!");
}

}  // namespace
}  // namespace mira::testing
