/*
 * Runs the embedding-bag forward and backward kernels on the device queue and compares what comes
 * back with references computed on the host in double. A matching test derives bag bounds or a bag
 * number per position from its case, feeds the same indices, weights and table or gradient to the
 * host reference and, after upload, to the kernel, and then compares the downloaded output within
 * a tolerance. The refusal tests keep their buffers fixed and vary the mode, shapes, types or a
 * single buffer, so that each request breaks one rule and must fail with a known message. Expected
 * values come from the reference functions, so a change of kernel semantics has to be made there
 * too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/indexing.h"

namespace mira::testing {
namespace {

class EmbeddingBagKernelTest : public KernelTest {};

// Embedding-bag reference. bag_bounds[b] .. bag_bounds[b + 1] are the positions of bag b;
// rows outside the table and the padding row take no part; a bag left with no row yields 0.
std::vector<double> EmbeddingBagReference(int mode, const std::vector<double>& indices,
                                          const std::vector<size_t>& bag_bounds,
                                          const std::vector<double>& weights,
                                          const std::vector<double>& table, long rows, long d,
                                          long padding_idx, DataType type) {
  // Needs at least one bound: the subtraction is unsigned and would wrap on an empty list. Bounds
  // {0, 2, 2, 5} describe three bags, the middle one empty.
  const size_t bags = bag_bounds.size() - 1;
  std::vector<double> out(bags * d, 0);
  for (size_t b = 0; b < bags; ++b) {
    for (long f = 0; f < d; ++f) {
      double res = 0;
      int used = 0;
      for (size_t i = bag_bounds[b]; i < bag_bounds[b + 1]; ++i) {
        const long row = static_cast<long>(indices[i]);
        // Tested before the table is read, so indices such as 9 or -1 never reach it. A
        // padding_idx of -1 excludes nothing further, because negative rows are already skipped.
        if (row < 0 || row >= rows || row == padding_idx) continue;
        double v = table[row * d + f] * (weights.empty() ? 1 : weights[i]);
        // The first accepted row seeds the maximum. Comparing with the initial 0 instead would
        // return 0 for a bag whose values are all negative.
        res = mode == 2 ? (used == 0 ? v : std::max(res, v)) : res + v;
        ++used;
      }
      // Divides by the rows that took part, not by the bag's length: bag {4, 3, 4} with padding
      // row 4 divides by 1. The guard keeps a bag such as {4, 4} at 0 instead of 0 / 0.
      if (mode == 0 && used > 0) res /= used;
      // The sum is kept in double and converted to the element type once, at the end, so the
      // reference carries no intermediate rounding of that type.
      out[b * d + f] = CastTo(type, res);
    }
  }
  return out;
}

struct Case {
  int mode;  // 0 mean, 1 sum, 2 max
  std::vector<double> indices;
  long fixed_length;            // 0: offsets form
  std::vector<double> offsets;  // offsets form
  // True when offsets already ends with the total number of indices; when false, the test appends
  // that closing bound itself.
  bool last_offset;
  long padding_idx;
  bool weighted;
  long d;
  DataType type;
};

// Offsets with and without the closing entry, an empty bag, padding rows (left out of the mean),
// all-negative rows under max, indices outside the table (skipped), per-sample weights, fixed
// bags, a long bag, widths 1, 3 and 5.
const Case kCases[] = {
    {1, {0, 2, 1, 3, 3}, 0, {0, 2}, false, -1, false, 3, DataType::kFloat},
    {1, {0, 2, 1, 3, 3}, 0, {0, 2, 2, 5}, true, -1, false, 5, DataType::kFloat},
    {0, {4, 3, 4, 1, 4}, 0, {0, 3, 5}, true, 4, false, 3, DataType::kFloat},
    {0, {4, 4, 2, 9, -1}, 0, {0, 2, 3}, false, 4, false, 1, DataType::kHalf},
    {2, {0, 1, 2, 3, 4, 0}, 3, {}, false, -1, false, 5, DataType::kFloat},
    {2, {1, 1, 4}, 0, {0, 1}, false, 4, false, 3, DataType::kFloat},
    {1, {0, 1, 2, 3, 4, 0}, 2, {}, false, 2, true, 5, DataType::kFloat},
};

TEST_F(EmbeddingBagKernelTest, MatchesReference) {
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  // Offsets {0, 1} over 70 indices give bag 0 a single position and bag 1 the other 69, cycling
  // through all five rows.
  Case long_bag = {0, {}, 0, {0, 1}, false, -1, false, 4, DataType::kFloat};
  for (int i = 0; i < 70; ++i) long_bag.indices.push_back(i % 5);
  cases.push_back(long_bag);
  const long rows = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " length " << c.fixed_length << " d "
                                      << c.d << " padding " << c.padding_idx);
    const long n = static_cast<long>(c.indices.size());
    std::vector<size_t> bounds;
    if (c.fixed_length > 0) {
      // The condition is <= so that the closing bound is included: 6 indices in bags of 3 give 0,
      // 3, 6, which is two bags. The index count has to be a multiple of the length, or the tail
      // would belong to no bag.
      for (long b = 0; b * c.fixed_length <= n; ++b) bounds.push_back(b * c.fixed_length);
    } else {
      for (double o : c.offsets) bounds.push_back(static_cast<size_t>(o));
      // Offsets {0, 2} over 5 indices become {0, 2, 5}, so the last bag runs to the end of the
      // indices.
      if (!c.last_offset) bounds.push_back(n);
    }
    const long bags = static_cast<long>(bounds.size()) - 1;
    // Rows of negative values for max, so that a bag's maximum is below 0.
    const std::vector<double> table = SampleValues(c.type, rows * c.d, 11, c.mode == 2 ? -5 : 0, 1);
    const std::vector<double> weights =
        c.weighted ? SampleValues(c.type, n, 12, 0, 0.5) : std::vector<double>{};
    const auto want = EmbeddingBagReference(c.mode, c.indices, bounds, weights, table, rows, c.d,
                                            c.padding_idx, c.type);
    EmbeddingBagOption option;
    option.mode_ = c.mode;
    option.last_offset_ = c.last_offset;
    option.padding_idx_ = static_cast<int32_t>(c.padding_idx);
    // The rank of the input tells the two forms apart: [bags, length] for fixed bags, a flat list
    // when offsets mark the bags.
    const TensorOption input_option(
        c.fixed_length > 0 ? Shape({n / c.fixed_length, c.fixed_length}) : Shape({n}),
        DataType::kInt64);
    Buffer input = UploadAs(DataType::kInt64, c.indices);
    const TensorOption offsets_option(Shape({static_cast<long>(c.offsets.size())}),
                                      DataType::kInt64);
    // Fixed-length cases carry no offsets, so the kernel gets a default buffer along with an
    // offsets shape of [0].
    Buffer offsets = c.offsets.empty() ? Buffer() : UploadAs(DataType::kInt64, c.offsets);
    const TensorOption weights_option =
        c.weighted ? TensorOption(input_option.shape_, c.type) : TensorOption();
    Buffer weights_buffer = c.weighted ? UploadAs(c.type, weights) : Buffer();
    const TensorOption table_option(Shape({rows, c.d}), c.type);
    Buffer table_buffer = UploadAs(c.type, table);
    const TensorOption out_option(Shape({bags, c.d}), c.type);
    Buffer out = Scratch(c.type, bags * c.d);
    queue().Submit<EmbeddingBag>(option, input_option, input, offsets_option, offsets,
                                 weights_option, weights_buffer, table_option, table_buffer,
                                 out_option, out);
    ExpectNearAs(c.type, DownloadAs(c.type, out, bags * c.d), want, 4, 1e-6);
  }
}

TEST_F(EmbeddingBagKernelTest, RefusesInvalidRequests) {
  Buffer input = UploadAs(DataType::kInt64, {0, 1, 2, 3});
  Buffer offsets = UploadAs(DataType::kInt64, {0, 2});
  Buffer table = UploadAs(DataType::kFloat, std::vector<double>(12, 1));
  Buffer weights = UploadAs(DataType::kFloat, std::vector<double>(4, 1));
  Buffer out = Scratch(DataType::kFloat, 6);
  const TensorOption table_option(Shape({4, 3}), DataType::kFloat);
  const TensorOption out_option(Shape({2, 3}), DataType::kFloat);
  const TensorOption i4(Shape({4}), DataType::kInt64);
  const TensorOption o2(Shape({2}), DataType::kInt64);
  // Passes the same input, weights, table and output buffers on each call; only the mode, the
  // offsets buffer and the declared shapes change. The weights buffer goes along even when
  // weights_option is default.
  auto bag = [&](int mode, const TensorOption& input_option, const TensorOption& offsets_option,
                 const Buffer& offsets_buffer, const TensorOption& weights_option,
                 const TensorOption& table_opt, const TensorOption& out_opt) {
    EmbeddingBagOption option;
    option.mode_ = mode;
    queue().Submit<EmbeddingBag>(option, input_option, input, offsets_option, offsets_buffer,
                                 weights_option, weights, table_opt, table, out_opt, out);
  };
  ExpectRuntimeErrorWith(
      [&] { bag(1, i4, o2, Buffer(), TensorOption(), table_option, out_option); },
      "Pls provide offset");
  ExpectRuntimeErrorWith(
      [&] {
        bag(0, i4, o2, offsets, TensorOption(i4.shape_, DataType::kFloat), table_option,
            out_option);
      },
      "Only support sum when specify per sample weights");
  // The table is 3 wide, so an output declared 4 wide cannot match although its two rows fit the
  // two offsets.
  ExpectRuntimeErrorWith(
      [&] {
        bag(1, i4, o2, offsets, TensorOption(), table_option,
            TensorOption(Shape({2, 4}), DataType::kFloat));
      },
      "Invalid output shape [2,4]");
  // Declaring three offsets makes the bag count disagree with the output's two rows; the output
  // shape itself is the valid one.
  ExpectRuntimeErrorWith(
      [&] {
        bag(1, i4, TensorOption(Shape({3}), DataType::kInt64), offsets, TensorOption(),
            table_option, out_option);
      },
      "Invalid output shape");
  // Three weights for four indices. Mode 1 is used because weights with mode 0 are refused for a
  // different reason, as checked above.
  ExpectRuntimeErrorWith(
      [&] {
        bag(1, i4, o2, offsets, TensorOption(Shape({3}), DataType::kFloat), table_option,
            out_option);
      },
      "Invalid per sample weights shape");
  // This refusal is a std::invalid_argument, which does not derive from std::runtime_error, so it
  // is caught by hand. ADD_FAILURE is reached only if the call returns normally.
  try {
    bag(3, i4, o2, offsets, TensorOption(), table_option, out_option);
    ADD_FAILURE() << "mode 3 not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupport binary operator type: 3");
  }
}

// Embedding-bag backward reference: every valid, non-padding position adds its bag's gradient
// (times its weight, over the bag's valid length in mean mode, over the row's frequency when
// scaled) to its row; in max mode each bag and feature adds to the recorded row.
std::vector<double> BackwardReference(int mode, const std::vector<double>& indices,
                                      const std::vector<long>& bag_of,
                                      const std::vector<double>& weights,
                                      const std::vector<double>& max_indices,
                                      const std::vector<double>& grad, long rows, long d,
                                      long padding_idx, bool by_freq) {
  std::vector<double> out(rows * d, 0);
  // Compares in double before any cast to an index, so the writes to out below stay inside its
  // rows.
  auto valid = [&](double row) { return row >= 0 && row < rows && row != padding_idx; };
  // max_indices and grad are both laid out bag by feature, so i % d is the feature and the entry
  // names the row. With d = 3, entry 3 holding row 4 adds grad[3] to out[12]. Indices, weights and
  // frequency play no part here.
  if (mode == 2) {
    for (size_t i = 0; i < max_indices.size(); ++i) {
      if (valid(max_indices[i])) out[static_cast<long>(max_indices[i]) * d + i % d] += grad[i];
    }
    return out;
  }
  for (size_t p = 0; p < indices.size(); ++p) {
    if (!valid(indices[p])) continue;
    double scale = weights.empty() ? 1 : weights[p];
    if (mode == 0) {
      int length = 0;
      // Counts the valid positions sharing p's bag. Position p is itself valid, so the divisor is
      // at least 1; bag {1, 1, 9} over five rows gives 2.
      for (size_t i = 0; i < indices.size(); ++i)
        length += bag_of[i] == bag_of[p] && valid(indices[i]);
      scale /= length;
    }
    // The frequency is taken over all indices, not just p's bag: row 2 in {0, 2, 2, 3, 4, 2}
    // occurs three times, so each of its contributions is divided by 3.
    if (by_freq) scale /= std::count(indices.begin(), indices.end(), indices[p]);
    for (long f = 0; f < d; ++f) {
      // Adds rather than assigns, because several positions may name the same row.
      out[static_cast<long>(indices[p]) * d + f] += grad[bag_of[p] * d + f] * scale;
    }
  }
  return out;
}

TEST_F(EmbeddingBagKernelTest, BackwardMatchesReference) {
  struct BackwardCase {
    int mode;
    std::vector<double> indices;
    long fixed_length;         // 0: offset2bag form
    std::vector<long> bag_of;  // offset2bag form
    long padding_idx;
    bool weighted;
    bool by_freq;
  };
  const long rows = 5;
  const long d = 3;
  // Fixed bags and offset2bag, sum with weights and frequency scaling, mean with padding
  // (left out of the divisor), repeated rows, rows outside the table (skipped), max.
  const BackwardCase cases[] = {
      {1, {0, 2, 2, 3, 4, 2}, 3, {}, -1, true, false},
      {1, {0, 2, 2, 3, 4, 2}, 2, {}, 4, false, true},
      {0, {4, 3, 4, 1, 1, 9}, 3, {}, 4, false, false},
      {0, {4, 3, 4, 1, 1, 2}, 0, {0, 0, 0, 1, 2, 2}, 4, false, false},
      {1, {1, 3, -1, 1}, 0, {0, 1, 1, 2}, -1, true, true},
      {2, {}, 0, {}, 2, false, false},
  };
  for (const BackwardCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " length " << c.fixed_length
                                      << " weighted " << c.weighted << " freq " << c.by_freq);
    const long n = static_cast<long>(c.indices.size());
    std::vector<long> bag_of = c.bag_of;
    if (c.fixed_length > 0) {
      // Gives fixed bags the same position-to-bag list as the other form: with length 3, positions
      // 3 to 5 belong to bag 1.
      for (long p = 0; p < n; ++p) bag_of.push_back(p / c.fixed_length);
    }
    // Max mode has no positions to count from, so 3 is set to match the nine entries of
    // max_indices at d = 3. Otherwise the last entry gives the count, which requires bag_of to be
    // in ascending order.
    const long bags = c.mode == 2 ? 3 : (bag_of.empty() ? 0 : bag_of.back() + 1);
    const std::vector<double> grad = SampleValues(DataType::kFloat, bags * d, 21, 0, 1);
    const std::vector<double> weights =
        c.weighted ? SampleValues(DataType::kFloat, n, 22, 0, 0.5) : std::vector<double>{};
    const std::vector<double> max_indices = {0, 2, 2, 4, 2, 1, -1, 3, 7};
    std::vector<double> bag_size(bags, 0);
    for (long p = 0; p < n; ++p) {
      const double row = c.indices[p];
      // Counts valid positions only, like the mean divisor in the reference: {4, 3, 4, 1, 1, 2} in
      // bags {0, 0, 0, 1, 2, 2} with padding 4 gives sizes 1, 1, 2.
      bag_size[bag_of[p]] += row >= 0 && row < rows && row != c.padding_idx;
    }
    const auto want = BackwardReference(c.mode, c.indices, bag_of, weights, max_indices, grad, rows,
                                        d, c.padding_idx, c.by_freq);
    EmbeddingBagBackwardOption option;
    option.mode_ = c.mode;
    option.padding_idx_ = static_cast<int32_t>(c.padding_idx);
    option.scale_grad_by_freq_ = c.by_freq;
    const bool fixed = c.fixed_length > 0;
    // The max case has no indices, so a single placeholder index of 0 is declared and uploaded to
    // keep the input non-empty.
    const TensorOption input_option(
        fixed ? Shape({n / c.fixed_length, c.fixed_length}) : Shape({std::max(n, 1L)}),
        DataType::kInt64);
    Buffer input =
        UploadAs(DataType::kInt64, c.indices.empty() ? std::vector<double>{0} : c.indices);
    std::vector<double> bag_list(bag_of.begin(), bag_of.end());
    // Only the offset2bag form supplies the bag list and bag sizes. Fixed bags and max mode pass
    // default buffers, although the shapes are still declared.
    const bool with_bags = !fixed && c.mode != 2;
    Buffer offset2bag = with_bags ? UploadAs(DataType::kInt64, bag_list) : Buffer();
    Buffer bag_size_buffer = with_bags ? UploadAs(DataType::kInt64, bag_size) : Buffer();
    Buffer max_buffer = c.mode == 2 ? UploadAs(DataType::kInt64, max_indices) : Buffer();
    Buffer weights_buffer = c.weighted ? UploadAs(DataType::kFloat, weights) : Buffer();
    Buffer grad_buffer = UploadAs(DataType::kFloat, grad);
    // Created once, outside the run loop, so the second run finds the first run's result in it.
    Buffer out = Scratch(DataType::kFloat, rows * d);
    const TensorOption out_option(Shape({rows, d}), DataType::kFloat);
    // Twice: the output starts from zero on every run.
    for (int run = 0; run < 2; ++run) {
      queue().Submit<EmbeddingBagBackward>(
          option, input_option, input, TensorOption(Shape({bags, d}), DataType::kInt64), max_buffer,
          TensorOption(Shape({n}), DataType::kInt64), offset2bag,
          TensorOption(Shape({bags}), DataType::kInt64), bag_size_buffer,
          c.weighted ? TensorOption(input_option.shape_, DataType::kFloat) : TensorOption(),
          weights_buffer, TensorOption(Shape({bags, d}), DataType::kFloat), grad_buffer, out_option,
          out);
      ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, rows * d), want, 8, 1e-6);
    }
  }
}

TEST_F(EmbeddingBagKernelTest, BackwardRefusesInvalidRequests) {
  Buffer input = UploadAs(DataType::kInt64, {0, 1, 2, 3});
  Buffer grad = UploadAs(DataType::kFloat, std::vector<double>(6, 1));
  Buffer out = Scratch(DataType::kFloat, 12);
  const TensorOption i4(Shape({4}), DataType::kInt64);
  const TensorOption g23(Shape({2, 3}), DataType::kFloat);
  // input also stands in for the bag sizes, and for offset2bag where a call passes it. Its
  // contents do not matter, since each request is expected to be refused.
  auto backward = [&](int mode, const TensorOption& output, const Buffer& offset2bag) {
    EmbeddingBagBackwardOption option;
    option.mode_ = mode;
    queue().Submit<EmbeddingBagBackward>(option, i4, input, TensorOption(), Buffer(), i4,
                                         offset2bag, TensorOption(Shape({2}), DataType::kInt64),
                                         input, TensorOption(), Buffer(), g23, grad, output, out);
  };
  const TensorOption f43(Shape({4, 3}), DataType::kFloat);
  ExpectRuntimeErrorWith([&] { backward(1, f43, Buffer()); }, "Pls provide offset2bag");
  // The gradient is 3 wide, so an output 2 wide does not fit.
  ExpectRuntimeErrorWith([&] { backward(1, TensorOption(Shape({4, 2}), DataType::kFloat), input); },
                         "Invalid output shape");
  // The shape is the valid [4, 3]; only the 2-byte element type causes the refusal.
  ExpectRuntimeErrorWith([&] { backward(1, TensorOption(Shape({4, 3}), DataType::kHalf), input); },
                         "accumulates 4-byte element types only");
  try {
    backward(7, f43, input);
    ADD_FAILURE() << "mode 7 not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupport binary operator type: 7");
  }
}

}  // namespace
}  // namespace mira::testing
