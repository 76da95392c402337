/*
 * Tests Concat and Split as inverses of each other over one shared table of cases. SlabSources
 * maps each element of the joined tensor to a part and a position in it: the Concat test reads the
 * parts through that map to build the expected whole, and the Split test writes the whole through
 * it to build the expected parts. Buffers written by the device in those two tests carry one spare
 * element that must keep its scratch value. A last test checks that misfitting parts are refused.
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

// One joined tensor and the parts it consists of, read as inputs and output by Concat and the
// other way round by Split. Part types may differ from the whole's, in which case the kernels have
// to convert.
struct SlabCase {
  std::vector<std::vector<long>> parts;  // shapes of the parts, in list order
  int32_t axis;
  std::vector<DataType> part_types;  // one per part
  DataType whole_type;
};

// Adds up the extents along the axis and takes the other dimensions from the first part, so the
// parts must agree there. A negative axis counts from the end: {2, 3} and {2, 5} on axis -1 use
// dimension 1 and give {2, 8}.
std::vector<long> WholeDims(const SlabCase& c) {
  std::vector<long> dims = c.parts[0];
  const size_t a = c.axis < 0 ? c.axis + dims.size() : c.axis;
  dims[a] = 0;
  for (const std::vector<long>& part : c.parts) dims[a] += part[a];
  return dims;
}

// For every element of the whole, the part it belongs to and its flat index there.
std::vector<std::pair<size_t, size_t>> SlabSources(const SlabCase& c) {
  const std::vector<long> whole = WholeDims(c);
  const size_t a = c.axis < 0 ? c.axis + whole.size() : c.axis;
  std::vector<std::pair<size_t, size_t>> sources;
  for (size_t i = 0; i < Numel(whole); ++i) {
    std::vector<long> coord = Coordinates(whole, i);
    // Steps over whole parts until the coordinate falls inside one. With {2, 3} and {2, 5} on axis
    // 1, element 12 is row 1, column 4; taking off 3 leaves column 1 of part 1, flat index 6. A
    // part with extent 0 is passed over, as 0 >= 0 holds, and the walk stops in time because the
    // coordinate is below the sum of the extents.
    size_t part = 0;
    while (coord[a] >= c.parts[part][a]) coord[a] -= c.parts[part++][a];
    sources.emplace_back(part, FlatIndex(c.parts[part], coord));
  }
  return sources;
}

const std::vector<SlabCase>& Cases() {
  using T = DataType;
  // Besides plain joins, the table holds a negative axis, a single part, mixed part types, a part
  // with no slices and a whole with no elements.
  static const std::vector<SlabCase> cases = {
      {{{2, 3}, {2, 3}}, 0, {T::kFloat, T::kFloat}, T::kFloat},
      {{{2, 3}, {2, 5}}, 1, {T::kFloat, T::kFloat}, T::kFloat},
      {{{2, 3}, {2, 5}}, -1, {T::kHalf, T::kHalf}, T::kHalf},
      {{{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, 1, {T::kInt64, T::kInt64, T::kInt64}, T::kInt64},
      {{{3, 7}, {3, 1}, {3, 6}}, 1, {T::kBool, T::kBool, T::kBool}, T::kBool},
      {{{2, 3, 4, 5}, {2, 1, 4, 5}}, 1, {T::kInt32, T::kInt32}, T::kInt32},
      {{{2, 3}, {2, 5}}, 1, {T::kInt32, T::kHalf}, T::kFloat},
      {{{4, 3}}, 0, {T::kDouble}, T::kDouble},
      {{{2, 0, 3}, {2, 4, 3}}, 1, {T::kFloat, T::kFloat}, T::kFloat},
      {{{2, 3, 0}, {2, 3, 0}}, 2, {T::kFloat, T::kFloat}, T::kFloat},
  };
  return cases;
}

class SlabKernelTest : public KernelTest {};

TEST_F(SlabKernelTest, ConcatLaysInputsOneAfterAnother) {
  for (const SlabCase& c : Cases()) {
    std::vector<TensorOption> options;
    std::vector<Buffer> buffers;
    std::vector<std::vector<double>> values;
    for (size_t k = 0; k < c.parts.size(); ++k) {
      values.push_back(MovementValues(c.part_types[k], Numel(c.parts[k])));
      options.emplace_back(Shape(c.parts[k]), c.part_types[k]);
      // A part with no elements still needs a buffer in the list, so it gets one scratch element
      // instead of an upload.
      buffers.push_back(Numel(c.parts[k]) == 0 ? Scratch(c.part_types[k], 1)
                                               : UploadAs(c.part_types[k], values.back()));
    }
    const std::vector<long> whole = WholeDims(c);
    const size_t n = Numel(whole);
    Buffer y = Scratch(c.whole_type, n + 1);
    queue().Submit<Concat>(ConcatOption(c.axis), options, buffers,
                           TensorOption(Shape(whole), c.whole_type), y);
    std::vector<double> expected;
    for (const auto& [part, index] : SlabSources(c)) {
      // The reference converts as the kernel must: in the mixed case, int32 and half parts both
      // end up as float.
      expected.push_back(CastTo(c.whole_type, values[part][index]));
    }
    expected.push_back(ScratchValue(c.whole_type));  // nothing past the output
    EXPECT_EQ(DownloadAs(c.whole_type, y, n + 1), expected)
        << MakeMessage(c.parts, " axis ", c.axis, " -> ", c.whole_type);
  }
}

TEST_F(SlabKernelTest, SplitCutsTheInputIntoSlabs) {
  for (const SlabCase& c : Cases()) {
    const std::vector<long> whole = WholeDims(c);
    const std::vector<double> values = MovementValues(c.whole_type, Numel(whole));
    Buffer x = Numel(whole) == 0 ? Scratch(c.whole_type, 1) : UploadAs(c.whole_type, values);
    std::vector<TensorOption> options;
    std::vector<Buffer> buffers;
    for (size_t k = 0; k < c.parts.size(); ++k) {
      options.emplace_back(Shape(c.parts[k]), c.part_types[k]);
      buffers.push_back(Scratch(c.part_types[k], Numel(c.parts[k]) + 1));
    }
    SplitOption option;
    option.axis_ = c.axis;
    queue().Submit<Split>(option, TensorOption(Shape(whole), c.whole_type), x, options, buffers);
    std::vector<std::vector<double>> expected(c.parts.size());
    // Sized up front because the loop below fills the parts in turns, not one after another: a row
    // of the {2, 8} whole gives three values to part 0 and then five to part 1.
    for (size_t k = 0; k < c.parts.size(); ++k) expected[k].resize(Numel(c.parts[k]));
    const auto sources = SlabSources(c);
    for (size_t i = 0; i < sources.size(); ++i) {
      const auto& [part, index] = sources[i];
      expected[part][index] = CastTo(c.part_types[part], values[i]);
    }
    for (size_t k = 0; k < c.parts.size(); ++k) {
      // Appended only after the real values are in place, to match the spare element allocated for
      // this part.
      expected[k].push_back(ScratchValue(c.part_types[k]));
      EXPECT_EQ(DownloadAs(c.part_types[k], buffers[k], expected[k].size()), expected[k])
          << MakeMessage(c.parts, " axis ", c.axis, " part ", k);
    }
  }
}

// Parts that do not fit the whole would make the device write or read past a buffer.
TEST_F(SlabKernelTest, RefusesPartsThatDoNotFit) {
  const DataType f = DataType::kFloat;
  // The three buffers hold exactly {2, 3}, {2, 5} and {2, 8} in floats, so the shape refusals
  // below do not come from a short input buffer.
  Buffer a = Scratch(f, 6);
  Buffer b = Scratch(f, 10);
  Buffer y = Scratch(f, 16);
  auto concat = [&](std::vector<TensorOption> parts, std::vector<Buffer> buffers,
                    std::vector<long> out, int32_t axis) {
    queue().Submit<Concat>(ConcatOption(axis), parts, buffers, TensorOption(Shape(out), f), y);
  };
  const TensorOption p23(Shape({2, 3}), f);
  const TensorOption p25(Shape({2, 5}), f);
  ExpectThrowWith<std::runtime_error>([&] { concat({p23, p25}, {a, b}, {2, 7}, 1); },
                                      "concat tensors hold 8 slices along axis 1, more than the "
                                      "7 of concat/y!");
  // A longer output kept its last rows unwritten.
  ExpectThrowWith<std::runtime_error>(
      [&] { concat({p23, p23}, {a, a}, {5, 3}, 0); },
      "concat tensors hold 4 slices along axis 0, fewer than the 5 of concat/y!");
  // The slices along axis 0 do not add up either, 4 against 2, but the message expected is the one
  // about the width, 3 against 8.
  ExpectThrowWith<std::runtime_error>(
      [&] { concat({p23, p25}, {a, b}, {2, 8}, 0); },
      "concat tensor 0 of shape [2, 3] does not match the shape [2, 8] outside axis 0!");
  ExpectThrowWith<std::runtime_error>([&] { concat({p23, p25}, {a}, {2, 8}, 1); },
                                      "concat got 2 tensor options and 1 buffers!");
  // A rank of 2 has no axis 2, and this is refused with std::out_of_range, not the
  // std::runtime_error of the other checks.
  EXPECT_THROW(concat({p23, p25}, {a, b}, {2, 8}, 2), std::out_of_range);
  // The second part needs 10 floats, 40 bytes, but is given the 24-byte buffer of the first.
  ExpectThrowWith<std::runtime_error>(
      [&] { concat({p23, p25}, {a, a}, {2, 8}, 1); },
      "Tensor concat/x tensor size greater than buffer size: 40 vs 24");
  SplitOption option;
  option.axis_ = 0;
  // Each output fits its buffer and `y` is large enough for the 9 input elements, leaving only the
  // slice count to refuse: 2 + 2 against 3.
  std::vector<Buffer> outs = {a, a};
  ExpectThrowWith<std::runtime_error>(
      [&] {
        queue().Submit<Split>(option, TensorOption(Shape({3, 3}), f), y,
                              std::vector<TensorOption>{p23, p23}, outs);
      },
      "split tensors hold 4 slices along axis 0, more than the 3 of split/x!");
}

}  // namespace
}  // namespace mira::testing
