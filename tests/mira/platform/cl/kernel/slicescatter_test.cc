/*
 * Checks a kernel that writes src into a strided window of self and leaves the other elements as
 * they were. Scattered computes the same result on the host, and MatchesReference compares it with
 * the downloaded output over many types and shapes. InPlace repeats this with one buffer as both
 * self and output. The last test submits mismatched operands and compares the exception's text.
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

class SliceScatterKernelTest : public KernelTest {};

SliceOption MakeSlice(std::vector<int64_t> starts, std::vector<int64_t> steps) {
  SliceOption option;
  option.starts_ = starts;
  option.ends_ = std::vector<int64_t>(starts.size(), 0);  // src's extents rule
  option.steps_ = steps;
  return option;
}

// Self with src's values at start + k * step on every axis.
std::vector<double> Scattered(const std::vector<long>& dims, std::vector<double> self,
                              const std::vector<long>& src_dims, const std::vector<double>& src,
                              const std::vector<int64_t>& starts,
                              const std::vector<int64_t>& steps) {
  // Works on its own copy of self, so an empty src returns self unchanged. For dims {2, 8},
  // src_dims {2, 3}, starts {0, 1} and steps {1, 2}, src element 4 sits at [1, 1], moves to [1, 1
  // + 1 * 2] = [1, 3] and lands at flat index 11.
  for (size_t i = 0; i < src.size(); ++i) {
    std::vector<long> coord = Coordinates(src_dims, i);
    for (size_t j = 0; j < starts.size(); ++j) {
      // Short lists are aligned with the last axes: one start for three axes gives d = 2, and the
      // leading coordinates stay as they are in src.
      const size_t d = dims.size() - starts.size() + j;
      coord[d] = starts[j] + coord[d] * steps[j];
    }
    self[FlatIndex(dims, coord)] = src[i];
  }
  return self;
}

// Strided and vectorised windows (with and without leftovers), lists shorter than the rank,
// folded batches, an empty src (a plain copy), types of every width, and windows of every tail
// length.
TEST_F(SliceScatterKernelTest, MatchesReference) {
  using T = DataType;
  struct Case {
    T type;
    std::vector<long> self;
    std::vector<long> src;
    std::vector<int64_t> starts;
    std::vector<int64_t> steps;
  };
  std::vector<Case> cases = {
      {T::kFloat, {2, 8}, {2, 3}, {0, 1}, {1, 2}},
      {T::kFloat, {2, 8}, {2, 3}, {0, 2}, {1, 1}},
      {T::kHalf, {3, 7}, {2, 6}, {1, 1}, {1, 1}},
      {T::kInt64, {4, 3, 5}, {2, 3, 2}, {1}, {2}},
      {T::kBool, {5, 6}, {2, 2}, {1, 1}, {3, 4}},
      {T::kInt32, {3, 2, 4, 3, 6}, {2, 2, 2, 3, 5}, {1, 0, 1, 0, 1}, {1, 1, 2, 1, 1}},
      {T::kInt8, {6}, {0}, {2}, {1}},
      {T::kDouble, {}, {}, {}, {}},
  };
  for (long length : TailLengths()) {
    // Starting at 1 in an extent of length + 2 leaves one column on either side of the window, and
    // row 0 above it, so a write that spills over the window's edge changes an element that must
    // keep self's value.
    cases.push_back({T::kFloat, {3, length + 2}, {2, length}, {1, 1}, {1, 1}});
  }
  for (const Case& c : cases) {
    const std::vector<double> self = MovementValues(c.type, Numel(c.self));
    // Seven extra values are generated and the first seven dropped, so src begins at the eighth
    // value while self begins at the first. Otherwise both would start with the same sequence, and
    // a missed write could go unnoticed.
    std::vector<double> src = MovementValues(c.type, Numel(c.src) + 7);
    src.erase(src.begin(), src.begin() + 7);
    Buffer x = UploadAs(c.type, self);
    // An empty src still gets a one-element buffer; its shape, with no elements, is what tells the
    // kernel that there is nothing to scatter.
    Buffer s = UploadAs(c.type, src.empty() ? std::vector<double>{0} : src);
    // The extra element is compared with the scratch value below, to catch a write past the
    // output's end.
    Buffer y = Scratch(c.type, Numel(c.self) + 1);
    queue().Submit<SliceScatter>(MakeSlice(c.starts, c.steps), TensorOption(Shape(c.self), c.type),
                                 x, TensorOption(Shape(c.src), c.type), s,
                                 TensorOption(Shape(c.self), c.type), y);
    std::vector<double> expected = Scattered(c.self, self, c.src, src, c.starts, c.steps);
    expected.push_back(ScratchValue(c.type));
    EXPECT_EQ(DownloadAs(c.type, y, expected.size()), expected)
        << MakeMessage(c.type, " ", c.self, " <- ", c.src);
  }
}

// The output may be self's own memory: only the window changes.
TEST_F(SliceScatterKernelTest, InPlace) {
  const DataType f = DataType::kFloat;
  const std::vector<double> self = MovementValues(f, 12);
  const std::vector<double> src = {100, 101, 102, 103};
  Buffer x = UploadAs(f, self);
  Buffer s = UploadAs(f, src);
  // The window takes rows 1 and 2 and columns 0 and 2, so 100, 101, 102 and 103 land at flat
  // indices 4, 6, 8 and 10. The expected result is built from the host's copy of self, since x is
  // overwritten.
  queue().Submit<SliceScatter>(MakeSlice({1, 0}, {1, 2}), TensorOption(Shape({3, 4}), f), x,
                               TensorOption(Shape({2, 2}), f), s, TensorOption(Shape({3, 4}), f),
                               x);
  EXPECT_EQ(DownloadAs(f, x, 12), Scattered({3, 4}, self, {2, 2}, src, {1, 0}, {1, 2}));
}

TEST_F(SliceScatterKernelTest, RefusesWindowsOutsideTheOutput) {
  const DataType f = DataType::kFloat;
  Buffer x = Scratch(f, 20);
  Buffer s = Scratch(f, 20);
  Buffer y = Scratch(f, 20);
  // The defaults describe a valid type and output shape, so a call changes only what it wants
  // refused. The output {5, 4} has as many elements as self's {4, 5}, which shows that the shapes
  // are compared and not just the counts.
  auto scatter = [&](std::vector<long> src, std::vector<int64_t> starts, std::vector<int64_t> steps,
                     DataType src_type = DataType::kFloat, std::vector<long> out = {4, 5}) {
    queue().Submit<SliceScatter>(MakeSlice(starts, steps), TensorOption(Shape({4, 5}), f), x,
                                 TensorOption(Shape(src), src_type), s, TensorOption(Shape(out), f),
                                 y);
  };
  ExpectThrowWith<std::runtime_error>([&] { scatter({2, 2}, {0, 0}, {1, 1}, DataType::kInt16); },
                                      "slicescatter src and y tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>(
      [&] { scatter({2, 2}, {0, 0}, {1, 1}, f, {5, 4}); },
      "slicescatter x of shape [4, 5] and y of shape [5, 4] must be the same!");
  ExpectThrowWith<std::runtime_error>(
      [&] { scatter({2, 3}, {0, 3}, {1, 1}); },
      "slicescatter window of dimension 1 (start 3, step 1, 3 elements) lies outside y extent 5!");
  ExpectThrowWith<std::runtime_error>(
      [&] { scatter({3, 2}, {0, 0}, {2, 1}); },
      "slicescatter window of dimension 0 (start 0, step 2, 3 elements) lies outside y extent 4!");
  ExpectThrowWith<std::runtime_error>(
      [&] { scatter({2, 2}, {-1, 0}, {1, 1}); },
      "slicescatter window of dimension 0 (start -1, step 1, 2 elements) lies outside y extent 4!");
  ExpectThrowWith<std::runtime_error>(
      [&] { scatter({5}, {0}, {1}); },
      "slicescatter src of shape [5] and y of shape [4, 5] must have the same dimension number!");
  // 25 floats take 100 bytes and the buffer holds 20, or 80 bytes. Five rows would not fit the
  // output's four either, so the expected text also fixes that the buffer's size is checked before
  // the window.
  ExpectThrowWith<std::runtime_error>(
      [&] { scatter({5, 5}, {0, 0}, {1, 1}); },
      "Tensor slicescatter/src tensor size greater than buffer size: 100 vs 80");
}

}  // namespace
}  // namespace mira::testing
