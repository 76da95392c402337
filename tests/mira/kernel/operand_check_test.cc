/*
 * Sends kernel factories requests with a wrong option or shape and expects a precise exception,
 * then sends closely related valid requests and expects them to pass. Both tests are tables of a
 * label and a callback that takes a queue. Their loops make a fresh RecordingQueue, run the
 * callback, and then look at what was thrown and at queue->requests. A refusal must leave that
 * list empty, and an accepted request must leave exactly one entry. The queue creates nothing, so
 * a case only has to get its shapes, options and operand order right.
 */
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "gtest/gtest.h"
#include "mira/kernel/base/creation.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/base/reduction.h"
#include "mira/kernel/nn/nn.h"
#include "mira/kernel/option_builders.h"
#include "mira/kernel/recording_queue.h"
#include "mira/kernel/train/loss.h"
#include "mira/kernel/train/normalization_backward.h"
#include "mira/kernel/train/pooling_backward.h"
#include "mira/kernel/train/selection_backward.h"
#include "mira/tensor_option.h"

// The few requests the front-end refuses itself, because the kernel behind them would otherwise
// misread the option or reach outside its operands; and their accepted boundaries.

namespace mira {
namespace {

using Q = std::shared_ptr<IQueueImpl>;
using testing::Alphas;
using testing::Groups;
using testing::Select;
using testing::SliceBack;

// Describes an operand by shape alone. The type is float even for operands such as labels, lengths
// and indices, because these cases turn on extents and options.
TensorOption Of(std::initializer_list<long> dims) {
  return TensorOption(Shape(dims), DataType::kFloat);
}

// One default-constructed buffer is passed for all operands. It sits at namespace scope so that
// the captureless lambdas below can name it, and as a non-const lvalue it binds to Buffer& as well
// as const Buffer&.
Buffer b;

// Takes a plain integer and casts it, so a case can carry a value that names no enumerator, such
// as 3 or -1.
template <typename Option>
Option Reduction(int32_t value) {
  Option option;
  option.reduction_ = static_cast<LossReduction>(value);
  return option;
}

// Leaves the label unchecked, so that values below and above the class range reach Create.
template <typename Option>
Option Blank(int32_t blank) {
  Option option;
  option.blank_ = blank;
  return option;
}

// Takes a whole list because its length is what the cases vary: none and two are accepted, one is
// refused.
UpsampleNearest2dBackwardOption Scales(const std::vector<float>& scales) {
  UpsampleNearest2dBackwardOption option;
  option.scales_ = scales;
  return option;
}

// Gives n equal entries of shape {2}, so lists built here can differ only in length.
std::vector<TensorOption> Options(size_t n) { return std::vector<TensorOption>(n, Of({2})); }
std::vector<Buffer> Buffers(size_t n) { return std::vector<Buffer>(n); }

// Sorts along the last axis of a {3, n} input with scratch of extent `temp` (and `temp_indices`).
Kernel Sort(Q q, long n, long temp) {
  // Axis -1 is the last one, so n is the extent being sorted. The operands are input, scratch and
  // output, and only the scratch extent is free to be wrong.
  return BitonicSort::Create(q, BitonicSortOption(-1, false), Of({3, n}), b, Of({3, temp}), b,
                             Of({3, n}), b);
}
// Takes a separate extent for each scratch operand, so one can be wrong while the other fits: 5,
// 8, 16 must be refused for temp_indices and not for temp.
Kernel SortWithIndices(Q q, long n, long temp, long temp_indices) {
  return BitonicSort::Create(q, BitonicSortOption(-1, false), Of({3, n}), b, Of({3, temp}), b,
                             Of({3, temp_indices}), b, Of({3, n}), b, Of({3, n}), b);
}

// With 4 classes the usable blank labels are 0 to 3; the cases below try -1, 3 and 4.
const TensorOption kLogProbs = Of({5, 2, 4});  // time, batch, 4 classes

// Compares the dynamic type exactly, since typeid on a reference to a polymorphic class looks at
// the object itself. A class derived from E does not match, so an out_of_range thrown where
// invalid_argument is expected fails, although both are logic errors.
template <typename E>
bool IsA(const std::exception& e) {
  return typeid(e) == typeid(E);
}

// One request that must fail. The request is held as a callback so that nothing runs while the
// table is being built, where an exception would escape the try block of the loop.
struct Refusal {
  std::string what;
  std::function<Kernel(Q)> create;
  // A type cannot be stored as a value, so each row keeps the IsA instantiation for the type it
  // expects.
  bool (*is_expected_type)(const std::exception&);
  // The whole text of what(), compared for equality, so a changed word or number in a message
  // fails its row.
  std::string message;
};

TEST(OperandCheckTest, RefusesBeforeAnyKernelIsAskedFor) {
  const std::vector<Refusal> refusals = {
      // Loss reductions outside the enumeration; some kernels would take them as kNone.
      {"BCELoss",
       [](Q q) {
         // 3 is the first value past the accepted 2. This form has one more {4} operand than the
         // accepted BCELoss request below, so the longer overload is covered too.
         return BCELoss::Create(q, Reduction<BCELossOption>(3), Of({4}), b, Of({4}), b, Of({4}), b,
                                Of({1}), b);
       },
       IsA<std::invalid_argument>, "Unsupport BCELoss operator type: 3"},
      {"BCEWithLogitsLossWithPosWeight",
       [](Q q) {
         // Tests the lower side: a check for values that are too large would let -1 through if it
         // compared signed numbers.
         return BCEWithLogitsLoss::Create(q, Reduction<BCEWithLogitsLossOption>(-1), Of({4}), b,
                                          Of({4}), b, Of({4}), b, Of({4}), b, Of({1}), b);
       },
       IsA<std::invalid_argument>, "Unsupport BCEWithLogitsLoss operator type: -1"},
      {"BinaryCrossEntropyBackward",
       [](Q q) {
         return BinaryCrossEntropyBackward::Create(
             q, Reduction<BinaryCrossEntropyBackwardOption>(3), Of({1}), b, Of({4}), b, Of({4}), b,
             Of({4}), b, Of({4}), b);
       },
       IsA<std::invalid_argument>, "Unsupport BinaryCrossEntropyBackward operator type: 3"},
      {"CrossEntropyLossNoWeight",
       [](Q q) {
         // 5 is not next to the valid values, so a check for the single value 3 would not be
         // enough.
         return CrossEntropyLoss::Create(q, Reduction<CrossEntropyLossOption>(5), Of({2, 4}), b,
                                         Of({2}), b, Of({1}), b);
       },
       IsA<std::invalid_argument>, "Unsupport CrossEntropyLoss operator type: 5"},
      {"MseLoss",
       [](Q q) {
         return MseLoss::Create(q, Reduction<MseLossOption>(3), Of({4}), b, Of({4}), b, Of({1}), b);
       },
       IsA<std::invalid_argument>, "Unsupport MseLoss operator type: 3"},
      // A constant pad without its value.
      {"Pad",
       [](Q q) {
         // The shapes agree, 1 + 4 + 1 = 6, which leaves the absent value as the only fault.
         // Replicate mode without a value is accepted below.
         return Pad::Create(q, PadOption({1, 1}, PadOption::kConstant, std::nullopt), Of({4}), b,
                            Of({6}), b);
       },
       IsA<std::runtime_error>, "miss to take in constant value!"},
      // Group counts the kernels would divide by, or that leave channels outside every group.
      {"GroupNorm",
       [](Q q) {
         // The channel count is 4, and 4 / 0 has no result, so zero has to be caught before any
         // division or remainder by the group count.
         return GroupNorm::Create(q, Groups<GroupNormOption>(0), Of({2, 4, 3}), b, Of({4}), b,
                                  Of({4}), b, Of({2, 4, 3}), b);
       },
       IsA<std::runtime_error>, "num_groups must be positive, got 0"},
      {"GroupNormWithTraining",
       [](Q q) {
         // A test for zero alone would miss this one, because 4 % -2 is 0 and the divisibility
         // rule holds. The two extra {2, 2} operands select the longer overload.
         return GroupNorm::Create(q, Groups<GroupNormOption>(-2), Of({2, 4, 3}), b, Of({4}), b,
                                  Of({4}), b, Of({2, 4, 3}), b, Of({2, 2}), b, Of({2, 2}), b);
       },
       IsA<std::runtime_error>, "num_groups must be positive, got -2"},
      {"GroupNormBackward zero",
       [](Q q) {
         return GroupNormBackward::Create(q, Groups<GroupNormBackwardOption>(0), Of({2, 4, 3}), b,
                                          Of({2, 4, 3}), b, Of({2, 2}), b, Of({2, 2}), b, Of({4}),
                                          b, Of({2, 4, 3}), b, Of({4}), b, Of({4}), b);
       },
       IsA<std::runtime_error>, "num_groups must be positive, got 0"},
      // A rank-1 input has no channel axis; its rank is named before any group count.
      {"GroupNorm rank 1",
       [](Q q) {
         // Both the rank and the group count are wrong here. Expecting the rank message pins the
         // order of the two checks.
         return GroupNorm::Create(q, Groups<GroupNormOption>(0), Of({4}), b, Of({4}), b, Of({4}), b,
                                  Of({4}), b);
       },
       IsA<std::runtime_error>, "dim is at least 2!"},
      {"GroupNormBackward rank 1",
       [](Q q) {
         // Two groups would divide 4 channels, so the rank is the only thing left to refuse.
         return GroupNormBackward::Create(q, Groups<GroupNormBackwardOption>(2), Of({4}), b,
                                          Of({4}), b, Of({2}), b, Of({2}), b, Of({4}), b, Of({4}),
                                          b, Of({4}), b, Of({4}), b);
       },
       IsA<std::runtime_error>, "dim is at least 2!"},
      {"GroupNormBackward indivisible",
       [](Q q) {
         // 4 % 3 = 1, so one channel would belong to no group.
         return GroupNormBackward::Create(q, Groups<GroupNormBackwardOption>(3), Of({2, 4, 3}), b,
                                          Of({2, 4, 3}), b, Of({2, 3}), b, Of({2, 3}), b, Of({4}),
                                          b, Of({2, 4, 3}), b, Of({4}), b, Of({4}), b);
       },
       IsA<std::runtime_error>, "num_channels must be divisible by num_groups!"},
      // More elements than the searched axis holds.
      {"TopK",
       [](Q q) {
         // Axis -1 resolves to the last one, with 4 elements, and 5 is one more than it holds. The
         // output shapes follow k, so they give no other reason to refuse.
         return TopK::Create(q, TopKOption(-1, 5, true, true), Of({2, 4}), b, Of({2, 5}), b,
                             Of({2, 5}), b);
       },
       IsA<std::runtime_error>, "TopK k can't be greater than axis_size, 5 vs 4"},
      // Positions of grad_input that the selection gradients would write.
      {"SelectBackward index",
       [](Q q) {
         // Dimension -1 counts from the end and resolves to the axis of size 3. Its positions are
         // 0 to 2, so index 3 is one past the last.
         return SelectBackward::Create(q, Select({2, 3}, -1, 3), Of({2}), b, Of({2, 3}), b);
       },
       IsA<std::out_of_range>, "SelectBackward index 3 out of range, the dimension size is 3"},
      {"SelectBackward negative index",
       [](Q q) {
         // Unlike the dimension, the index does not count from the end: -1 is refused instead of
         // meaning position 2.
         return SelectBackward::Create(q, Select({2, 3}, 1, -1), Of({2}), b, Of({2, 3}), b);
       },
       IsA<std::out_of_range>, "SelectBackward index -1 out of range, the dimension size is 3"},
      {"SelectBackward dim",
       [](Q q) {
         // A rank of 2 allows dimensions 0 and 1. This message carries no kernel name, unlike the
         // two index messages above.
         return SelectBackward::Create(q, Select({2, 3}, 2, 0), Of({2}), b, Of({2, 3}), b);
       },
       IsA<std::out_of_range>, "index 2 out of range, the max dimension is 2"},
      {"SliceBackward dim",
       [](Q q) {
         // Here a negative dimension is refused, whereas SelectBackward accepts -1 as the last
         // one.
         return SliceBackward::Create(q, SliceBack({2, 4}, -1, 0, 1), Of({2, 4}), b, Of({2, 4}), b);
       },
       IsA<std::out_of_range>, "SliceBackward dim -1 out of range, the max dimension is 2"},
      {"SliceBackward end",
       [](Q q) {
         // Three entries from start 2 with step 1 land on positions 2, 3 and 4, and the axis ends
         // at 3. The count comes from the {2, 3} operand, not from the option.
         return SliceBackward::Create(q, SliceBack({2, 4}, 1, 2, 1), Of({2, 3}), b, Of({2, 4}), b);
       },
       IsA<std::out_of_range>,
       "SliceBackward slice reaches position 4, out of range, the dimension size is 4"},
      {"SliceBackward step",
       [](Q q) {
         // With step 0 all three entries would land on position 0. The message names start and
         // step together, so it shows the valid start 0 as well.
         return SliceBackward::Create(q, SliceBack({2, 4}, 1, 0, 0), Of({2, 3}), b, Of({2, 4}), b);
       },
       IsA<std::out_of_range>,
       "SliceBackward start 0 and step 0 must be non-negative and positive"},
      {"UpsampleNearest2dBackward",
       [](Q q) {
         // One value cannot serve two spatial axes, and reading a second one would run past the
         // end of the vector.
         return UpsampleNearest2dBackward::Create(q, Scales({2.0f}), Of({1, 1, 4, 6}), b,
                                                  Of({1, 1, 2, 3}), b);
       },
       IsA<std::runtime_error>,
       "UpsampleNearest2dBackward scales_ must be empty or hold at least 2 values!"},
      // A blank label outside the class scores.
      {"CTCLoss",
       [](Q q) {
         // The other shapes fit: batch 2, 5 time steps, and 7 = 2 * 3 + 1 for targets of length 3
         // with blanks around the labels. Only the label 4 is wrong.
         return CTCLoss::Create(q, Blank<CTCLossOption>(4), kLogProbs, b, Of({2, 3}), b, Of({2}), b,
                                Of({2}), b, Of({2, 5, 7}), b, Of({2}), b);
       },
       IsA<std::out_of_range>, "CTCLoss blank 4 out of range, the number of classes is 4"},
      {"CTCLossBackward",
       [](Q q) {
         return CTCLossBackward::Create(q, Blank<CTCLossBackwardOption>(-1), Of({2}), b, kLogProbs,
                                        b, Of({2, 3}), b, Of({2}), b, Of({2}), b, Of({2}), b,
                                        Of({2, 5, 7}), b, Of({2, 5, 7}), b, kLogProbs, b);
       },
       IsA<std::out_of_range>, "CTCLossBackward blank -1 out of range, the number of classes is 4"},
      // Lists and per-entry scales read entry by entry.
      {"ForEachBinary",
       [](Q q) {
         // The first two lists agree and the third is shorter, so comparing only the first pair
         // would not catch it.
         return ForEachBinary::Create(q, ForEachBinaryOption{}, Options(2), Buffers(2), Options(2),
                                      Buffers(2), Options(1), Buffers(1));
       },
       IsA<std::runtime_error>, "ForEachBinary lists must have the same size!"},
      {"ForEachTernary",
       [](Q q) {
         // Two values for three entries fit neither rule: one value for all, or one value per
         // entry.
         return ForEachTernary::Create(q, Alphas({1.0f, 2.0f}), Options(3), Buffers(3), Options(3),
                                       Buffers(3), Options(3), Buffers(3), Options(3), Buffers(3));
       },
       IsA<std::runtime_error>, "ForEachTernary alphas_ holds 2 values, need 1 or 3!"},
      // Sort scratch: the smallest power of two not below the extent, and at least 2.
      {"BitonicSort extent 5", [](Q q) { return Sort(q, 5, 4); }, IsA<std::runtime_error>,
       "temp tensor's axis_size should be 8 (the smallest power of two not below 5, and at least "
       "2), got 4"},
      {"BitonicSort extent 1", [](Q q) { return Sort(q, 1, 1); }, IsA<std::runtime_error>,
       "temp tensor's axis_size should be 2 (the smallest power of two not below 1, and at least "
       "2), got 1"},
      {"BitonicSortWithIndices", [](Q q) { return SortWithIndices(q, 5, 8, 16); },
       IsA<std::runtime_error>,
       "temp_indices tensor's axis_size should be 8 (the smallest power of two not below 5, and at "
       "least 2), got 16"},
      {"ReduceWithIndicesMedian",
       [](Q q) {
         ReduceWithIndicesMedianOption option;
         // The median is taken along axis 0, so the scratch extent follows from 5 and not from the
         // last axis, which holds 2. The {8, 2} operand is right and the {4, 2} one is at fault.
         option.dim_ = 0;
         return ReduceWithIndicesMedian::Create(q, option, Of({5, 2}), b, Of({4, 2}), b, Of({8, 2}),
                                                b, Of({2}), b, Of({2}), b);
       },
       IsA<std::runtime_error>,
       "temp tensor's axis_size should be 8 (the smallest power of two not below 5, and at least "
       "2), got 4"},
      {"Shuffle",
       [](Q q) {
         // The {8} scratch is large enough; the {4} one is temp_indices. Rounding 5 down to a
         // power of two would give 4, which cannot hold 5 elements.
         return Shuffle::Create(q, Of({5}), b, Of({5}), b, Of({4}), b, Of({8}), b, Of({5}), b,
                                Of({5}), b);
       },
       IsA<std::runtime_error>,
       "Shuffle temp_indices tensor's size should be 8 (the smallest power of two not below 5, "
       "and at least 2), got 4"},
      {"RandPerm",
       [](Q q) { return RandPerm::Create(q, Of({5}), b, Of({8}), b, Of({4}), b, Of({5}), b); },
       IsA<std::runtime_error>,
       "RandPerm temp tensor's size should be 8 (the smallest power of two not below 5, and at "
       "least 2), got 4"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // A new queue per row keeps one row's requests out of the next row's count.
    auto queue = std::make_shared<testing::RecordingQueue>();
    try {
      refusal.create(queue);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& e) {
      EXPECT_TRUE(refusal.is_expected_type(e)) << typeid(e).name();
      // Copied into a string because comparing two C strings with EXPECT_EQ would compare
      // pointers.
      EXPECT_EQ(std::string(e.what()), refusal.message);
    }
    // Also checks the order of work: a factory that asked for its kernel first and threw
    // afterwards would leave an entry here.
    EXPECT_TRUE(queue->requests.empty());
  }
}

// Guards against checks that are too strict, with many values sitting right at the edge of a rule
// from the table above.
TEST(OperandCheckTest, AcceptsTheBoundaries) {
  const std::vector<std::pair<std::string, std::function<Kernel(Q)>>> accepted = {
      {"BCELoss kSum",
       [](Q q) {
         return BCELoss::Create(q, Reduction<BCELossOption>(2), Of({4}), b, Of({4}), b, Of({1}), b);
       }},
      {"Pad replicate without a value",
       [](Q q) {
         // Padding applies to the last axis: 1 + 4 + 1 = 6.
         return Pad::Create(q, PadOption({1, 1}, PadOption::kReplicate, std::nullopt), Of({2, 4}),
                            b, Of({2, 6}), b);
       }},
      {"GroupNorm dividing the channels",
       [](Q q) {
         return GroupNorm::Create(q, Groups<GroupNormOption>(2), Of({2, 4, 3}), b, Of({4}), b,
                                  Of({4}), b, Of({2, 4, 3}), b);
       }},
      {"TopK k equal to the extent",
       [](Q q) {
         // Names the axis as 1 where the refused request used -1; k may equal the extent of 4 but
         // not exceed it.
         return TopK::Create(q, TopKOption(1, 4, false, true), Of({2, 4}), b, Of({2, 4}), b,
                             Of({2, 4}), b);
       }},
      {"SelectBackward last index",
       [](Q q) {
         return SelectBackward::Create(q, Select({2, 3}, -1, 2), Of({2}), b, Of({2, 3}), b);
       }},
      {"SliceBackward strided to the end",
       [](Q q) {
         // Two entries from start 1 with step 2 land on positions 1 and 3, and 3 is the last one:
         // 1 + (2 - 1) * 2 = 3.
         return SliceBackward::Create(q, SliceBack({2, 4}, 1, 1, 2), Of({2, 2}), b, Of({2, 4}), b);
       }},
      {"UpsampleNearest2dBackward derived scales",
       [](Q q) {
         // An empty list is a valid request; the shapes alone give 4 / 2 = 2 and 6 / 3 = 2.
         return UpsampleNearest2dBackward::Create(q, Scales({}), Of({1, 1, 4, 6}), b,
                                                  Of({1, 1, 2, 3}), b);
       }},
      {"UpsampleNearest2dBackward two scales",
       [](Q q) {
         // The value 3.0 differs from the ratio of 2 on both axes, and the request must still
         // pass, since the rule concerns the number of values.
         return UpsampleNearest2dBackward::Create(q, Scales({2.0f, 3.0f}), Of({1, 1, 4, 6}), b,
                                                  Of({1, 1, 2, 3}), b);
       }},
      {"CTCLoss last class",
       [](Q q) {
         return CTCLoss::Create(q, Blank<CTCLossOption>(3), kLogProbs, b, Of({2, 3}), b, Of({2}), b,
                                Of({2}), b, Of({2, 5, 7}), b, Of({2}), b);
       }},
      {"ForEachTernary one alpha for all",
       [](Q q) {
         return ForEachTernary::Create(q, Alphas({0.5f}), Options(3), Buffers(3), Options(3),
                                       Buffers(3), Options(3), Buffers(3), Options(3), Buffers(3));
       }},
      {"BitonicSort extent 5", [](Q q) { return Sort(q, 5, 8); }},
      {"BitonicSort extent 2", [](Q q) { return Sort(q, 2, 2); }},
      {"BitonicSort extent 1024", [](Q q) { return Sort(q, 1024, 1024); }},
      {"BitonicSortWithIndices extent 1", [](Q q) { return SortWithIndices(q, 1, 2, 2); }},
      {"RandPerm of 5",
       [](Q q) { return RandPerm::Create(q, Of({5}), b, Of({8}), b, Of({8}), b, Of({5}), b); }},
  };
  for (const auto& [what, create] : accepted) {
    SCOPED_TRACE(what);
    auto queue = std::make_shared<testing::RecordingQueue>();
    EXPECT_NO_THROW(create(queue));
    // Exactly one, so a factory that returned without asking, or asked twice, would fail.
    EXPECT_EQ(queue->requests.size(), 1u);
  }
}

}  // namespace
}  // namespace mira
