/*
 * Compares how AsRowRuns splits a pair of views with their real element layout. For each case the
 * views are built, the split is accepted or refused as expected, and an accepted one is expanded
 * by RunPairs into storage offsets that must equal those ElementPairs derives from sizes and
 * strides. CopyRowRuns then carries out the same split on the device, and the result is read back.
 */
#include "aten/row_copies.h"

#include <ATen/ops/arange.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "aten/mira_executor.h"
#include "core/mira/mira_functions.h"

// The one recognition of runs of rows, which copies between views and the parts of a
// concatenation both take: checked against the element pairs of the two views counted on the
// host, and by copying the runs on the device.
namespace at_mira {
namespace {

const c10::Device kDevice(c10::DeviceType::PrivateUse1, 0);

at::Tensor Numbers(std::vector<int64_t> sizes) {
  int64_t n = 1;
  for (int64_t s : sizes) n *= s;
  return at::arange(n, at::kFloat).view(sizes).to(kDevice);
}

// (dst, src) storage offsets of each element, in the order of the views' sizes.
at::Tensor Zeros(std::vector<int64_t> sizes) { return at::zeros(sizes, at::kFloat).to(kDevice); }

// Both lists of pairs are sorted, so what counts is which source element lands on which
// destination element, not how the split groups the rows. dst and src must have the same sizes,
// since one index walks both.
std::vector<std::pair<int64_t, int64_t>> ElementPairs(const at::Tensor& dst, const at::Tensor& src) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  std::vector<int64_t> index(dst.dim(), 0);
  for (int64_t n = 0; n < dst.numel(); ++n) {
    int64_t d = dst.storage_offset();
    int64_t s = src.storage_offset();
    for (int64_t k = 0; k < dst.dim(); ++k) {
      d += index[k] * dst.stride(k);
      s += index[k] * src.stride(k);
    }
    pairs.emplace_back(d, s);
    // Steps the index like an odometer, last dimension first: with sizes {2, 3}, (0, 2) becomes
    // (0, 3), resets to (0, 0) and carries to (1, 0).
    for (int64_t k = dst.dim() - 1; k >= 0 && ++index[k] == dst.size(k); --k) index[k] = 0;
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<std::pair<int64_t, int64_t>> RunPairs(const at::Tensor& dst, const at::Tensor& src,
                                                  const RowRuns& runs) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (int64_t r = 0; r < runs.rows; ++r) {
    for (int64_t j = 0; j < runs.row; ++j) {
      // Pitches and row lengths count elements, as storage offsets do, not bytes.
      pairs.emplace_back(dst.storage_offset() + r * runs.dst_pitch + j,
                         src.storage_offset() + r * runs.src_pitch + j);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

struct Case {
  std::string name;
  std::function<std::pair<at::Tensor, at::Tensor>()> views;  // (dst, src)
  bool runs;
};

TEST(RowRuns, ViewsAreRunsOfRowsExactlyWhereTheirElementsLieSo) {
  // 64 floats make a row of 256 bytes, the shortest that goes as rows.
  const std::vector<Case> cases = {
      {"both contiguous", [] { return std::make_pair(Zeros({4, 8}), Numbers({4, 8})); },
       true},
      {"a slice of rows", [] {
         return std::make_pair(Numbers({4, 100}).narrow(1, 10, 64), Numbers({4, 64}));
       }, true},
      {"into a slice of rows", [] {
         return std::make_pair(Zeros({4, 64}), Numbers({4, 100}).narrow(1, 30, 64));
       }, true},
      {"a part of a concatenation", [] {
         // The two outer dimensions fold into 12 rows with one pitch, because 4 * 128 = 512 is the
         // stride of the outermost.
         return std::make_pair(Numbers({3, 4, 128}).narrow(2, 64, 64), Numbers({3, 4, 64}));
       }, true},
      {"rows of a sliced batch", [] {
         // Only 4 of 5 rows are taken, so the fifth row of the walk starts at 500 and not at 400:
         // no single pitch fits.
         return std::make_pair(Numbers({3, 5, 100}).narrow(1, 0, 4).narrow(2, 0, 64),
                               Numbers({3, 4, 64}));
       }, false},
      {"rows shorter than 256 bytes", [] {
         return std::make_pair(Numbers({4, 100}).narrow(1, 0, 8), Numbers({4, 8}));
       }, false},
      {"a transposed batch of matrices", [] {
         return std::make_pair(Numbers({2, 64, 64}).transpose(1, 2), Numbers({2, 64, 64}));
       }, false},
      {"an expanded source", [] {
         return std::make_pair(Zeros({4, 64}), Numbers({1, 64}).expand({4, 64}));
       }, false},
      {"views of one storage", [] {
         // The halves do not overlap; sharing a storage is enough for a refusal.
         at::Tensor whole = Numbers({8, 64});
         return std::make_pair(whole.narrow(0, 0, 4), whole.narrow(0, 4, 4));
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [dst, src] = c.views();
    const std::optional<RowRuns> runs = AsRowRuns(dst, src);
    ASSERT_EQ(runs.has_value(), c.runs);
    if (!runs) continue;
    EXPECT_EQ(RunPairs(dst, src, *runs), ElementPairs(dst, src));
    CopyRowRuns(dst, get_storage_offset_in_bytes(dst), src, *runs);
    EXPECT_TRUE(at::equal(dst.cpu(), src.cpu()));
  }
}

}  // namespace
}  // namespace at_mira
