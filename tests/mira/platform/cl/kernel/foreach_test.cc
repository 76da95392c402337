/*
 * Tests the ForEachBinary and ForEachTernary kernels, which apply one operator across lists of
 * tensors, entry by entry. Host tensors are turned into parallel lists of options and buffers,
 * submitted together, and read back per entry for comparison with values worked out by hand or on
 * the host. Other tests cover empty lists, the number of programs built for entries of equal
 * layout, and the errors for unequal lists and unknown operator numbers. Some of those refusals
 * are asked of the backend directly and others through the usual front-end calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/platform_layer.h"

namespace mira::testing {
namespace {

// Steps of 1.5 give fractional values in floating types; CastTo brings each one to what `type` can
// hold before it is uploaded or compared.
std::vector<double> Sequence(DataType type, const std::vector<long>& dims, double start) {
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) values[i] = CastTo(type, start + 1.5 * i);
  return values;
}

// Lists of tensors with their buffers, in the form the for-each kernels take.
struct HostList {
  // options[i] describes buffers[i], so both vectors must keep the same length and order.
  std::vector<TensorOption> options;
  std::vector<Buffer> buffers;
};

class ForEachKernelTest : public KernelTest {
 protected:
  static HostList Lists(const std::vector<HostTensor>& tensors) {
    HostList list;
    for (const HostTensor& t : tensors) {
      list.options.push_back(t.option());
      list.buffers.push_back(Upload(t));
    }
    return list;
  }

  // The type and element count come from the entry's own option, so entries of different sizes can
  // be read from one list.
  static std::vector<double> Read(const HostList& list, size_t i) {
    return DownloadAs(list.options[i].data_type_, list.buffers[i],
                      static_cast<size_t>(list.options[i].shape_.size()));
  }

  static ForEachBinaryOption BinaryOption(int type, float alpha) {
    ForEachBinaryOption option;
    option.type_ = type;
    option.alpha_ = alpha;
    return option;
  }

  static ForEachTernaryOption TernaryOption(int type, std::vector<float> alphas) {
    ForEachTernaryOption option;
    option.type_ = type;
    option.alphas_ = std::move(alphas);
    return option;
  }

  // Asks the backend directly, past the front-end's own checks.
  static Kernel CreateForEachBinary(const ForEachBinaryOption& option, const HostList& x0,
                                    const HostList& x1, const HostList& y) {
    // The backend looks the kernel up by name and gets each list as a const lvalue, in the order
    // options then buffers for x0, x1 and y.
    return queue().impl()->CreateKernel("ForEachBinary", option, std::as_const(x0.options),
                                        std::as_const(x0.buffers), std::as_const(x1.options),
                                        std::as_const(x1.buffers), std::as_const(y.options),
                                        std::as_const(y.buffers));
  }
};

// Each entry is its own broadcast layout; ADD scales the second operand by alpha, and integer
// DIV divides in the integer type.
TEST_F(ForEachKernelTest, BinaryAppliesTheOperatorToEveryEntry) {
  const DataType f32 = DataType::kFloat;
  const DataType i32 = DataType::kInt32;
  HostList x0 =
      Lists({{f32, {2, 3}, Sequence(f32, {2, 3}, -2)}, {f32, {5}, Sequence(f32, {5}, 1)}});
  HostList x1 = Lists({{f32, {3}, {10, 20, 30}}, {f32, {5}, Sequence(f32, {5}, 4)}});
  HostList y = Lists({{f32, {2, 3}, std::vector<double>(6)}, {f32, {5}, std::vector<double>(5)}});
  // Entry 0 repeats the three values of x1 over both rows of x0. Its first row is -2 + 0.5 * 10 =
  // 3, -0.5 + 0.5 * 20 = 9.5 and 1 + 0.5 * 30 = 16; the second row starts with 2.5 + 5 = 7.5.
  // Entry 1 has equal shapes and needs no broadcast.
  queue().Submit<ForEachBinary>(BinaryOption(0, 0.5f), x0.options, x0.buffers, x1.options,
                                x1.buffers, y.options, y.buffers);
  EXPECT_EQ(Read(y, 0), (std::vector<double>{3, 9.5, 16, 7.5, 14, 20.5}));
  EXPECT_EQ(Read(y, 1), (std::vector<double>{3, 5.25, 7.5, 9.75, 12}));

  HostList a = Lists({{i32, {2}, {7, -7}}});
  HostList b = Lists({{i32, {2}, {2, 2}}});
  HostList q = Lists({{i32, {2}, {0, 0}}});
  // Integer division truncates toward zero, so -7 / 2 gives -3; rounding down would give -4.
  queue().Submit<ForEachBinary>(BinaryOption(3, 1.0f), a.options, a.buffers, b.options, b.buffers,
                                q.options, q.buffers);
  EXPECT_EQ(Read(q, 0), (std::vector<double>{3, -3}));
}

TEST_F(ForEachKernelTest, TernaryTakesOneAlphaPerEntryOrOneForAll) {
  const DataType f32 = DataType::kFloat;
  const std::vector<HostTensor> ones(3, HostTensor{f32, {5}, {1, 1, 1, 1, 1}});
  HostList x0 = Lists(ones);
  // The middle entry holds a single 2 that has to spread over five outputs, between two entries
  // that need no broadcast.
  HostList x1 = Lists(
      {{f32, {5}, Sequence(f32, {5}, 0)}, {f32, {1}, {2}}, {f32, {5}, Sequence(f32, {5}, 1)}});
  HostList x2 = Lists(ones);
  for (const std::vector<float>& alphas : {std::vector<float>{1, 2, 3}, std::vector<float>{2}}) {
    SCOPED_TRACE(::testing::Message() << alphas.size() << " alphas");
    // The outputs are uploaded afresh as zeros for each alpha list, so results of the first pass
    // cannot satisfy the second.
    HostList y = Lists(std::vector<HostTensor>(3, HostTensor{f32, {5}, std::vector<double>(5)}));
    queue().Submit<ForEachTernary>(TernaryOption(1, alphas), x0.options, x0.buffers, x1.options,
                                   x1.buffers, x2.options, x2.buffers, y.options, y.buffers);
    for (size_t i = 0; i < 3; ++i) {
      const double alpha = alphas.size() == 1 ? alphas[0] : alphas[i];
      std::vector<double> expected = Read(x1, i);
      // This repeats the single value of entry 1 and leaves the five-element entries as they are.
      expected.resize(5, expected[0]);
      // x0 and x2 are all ones, which leaves 1 + alpha * x1. The first value of entry 2 tells the
      // two alpha forms apart: 1 + 1 * 3 = 4 with three alphas, 1 + 1 * 2 = 3 with the single one.
      for (double& v : expected) v = 1 + v * alpha;
      EXPECT_EQ(Read(y, i), expected) << "entry " << i;
    }
  }
}

// The ternary call also passes an empty alpha list. Wait stays inside the macro, so an exception
// thrown while the queue drains fails the test too.
TEST_F(ForEachKernelTest, EmptyListsCompleteAsANoOp) {
  HostList none;
  EXPECT_NO_THROW({
    queue().Submit<ForEachBinary>(BinaryOption(0, 1.0f), none.options, none.buffers, none.options,
                                  none.buffers, none.options, none.buffers);
    queue().Submit<ForEachTernary>(TernaryOption(0, {}), none.options, none.buffers, none.options,
                                   none.buffers, none.options, none.buffers, none.options,
                                   none.buffers);
    queue().Wait();
  });
}

TEST_F(ForEachKernelTest, EntriesOfOneLayoutShareOneProgram) {
  const DataType f32 = DataType::kFloat;
  HostList x = Lists({{f32, {7}, Sequence(f32, {7}, 0)}, {f32, {7}, Sequence(f32, {7}, 3)}});
  HostList y = Lists({{f32, {7}, std::vector<double>(7)}, {f32, {7}, std::vector<double>(7)}});
  const uint64_t before = cl::ProgramCache::singleton().builds();
  queue().Submit<ForEachBinary>(BinaryOption(5, 1.0f), x.options, x.buffers, x.options, x.buffers,
                                y.options, y.buffers);
  // The cache is a process-wide singleton and may already hold this program from earlier work, so
  // the bound is at most one new build rather than exactly one.
  EXPECT_LE(cl::ProgramCache::singleton().builds(), before + 1);
  // x is given as both operands, and the expected result is x itself. Entry 1 starts at 3 where
  // entry 0 starts at 0, so a shared program run on the wrong buffers would show.
  EXPECT_EQ(Read(y, 1), Read(x, 1));
}

TEST_F(ForEachKernelTest, RefusesUnequalListsAndUnknownOperators) {
  const DataType f32 = DataType::kFloat;
  HostList two = Lists({{f32, {2}, {1, 2}}, {f32, {2}, {3, 4}}});
  HostList one = Lists({{f32, {2}, {1, 2}}});
  ExpectThrowWith<std::runtime_error>(
      [&] { CreateForEachBinary(BinaryOption(0, 1.0f), two, one, two); },
      "ForEachBinary lists must have one length, 2 vs 1!");
  // The lists all have one entry here, so the length check passes and the operator number is what
  // gets refused.
  ExpectThrowWith<std::invalid_argument>(
      [&] { CreateForEachBinary(BinaryOption(7, 1.0f), one, one, one); },
      "Unsupport foreachbinary operator type: 7");
  const ForEachTernaryOption lerp = TernaryOption(2, {1});
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // Only the third input list is short, so the check has to look beyond the first two.
        queue().impl()->CreateKernel(
            "ForEachTernary", lerp, std::as_const(two.options), std::as_const(two.buffers),
            std::as_const(two.options), std::as_const(two.buffers), std::as_const(one.options),
            std::as_const(one.buffers), std::as_const(two.options), std::as_const(two.buffers));
      },
      "ForEachTernary lists must have one length, 2 vs 1!");
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        ForEachTernary::Create(queue().impl(), TernaryOption(5, {1}), one.options, one.buffers,
                               one.options, one.buffers, one.options, one.buffers, one.options,
                               one.buffers);
      },
      "Unsupport ternary operator type: 5");
}

}  // namespace
}  // namespace mira::testing
