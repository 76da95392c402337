/*
 * Builds and registers the OpenCL kernel that reverses a tensor along chosen dimensions. Verify
 * checks the operands; Compile then marks the reversed dimensions, lets CoalesceDimensions shrink
 * the marked shape, and turns the result into build options, five device tables and one unit.
 * Extents run outermost first up to the merge and innermost first after it, so marks are looked up
 * from the back of their list. The table vectors must be filled before MakeInternalMem uploads
 * them, and the unit's arguments need the uploaded buffers.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/copy.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// Negative, so a mark >= 0 means reversed. Adding 1 still gives no valid position, so the
// adjacency test in CoalesceDimensions cannot join a kept dimension to a reversed one. It also
// differs from the -1 that pads axes_.
constexpr int32_t kNotFlipped = -999;

}  // namespace

// Reverses a tensor along a set of dimensions. Neighbouring dimensions that are all reversed, all
// kept or of extent 1 are merged first, so most requests run as a 1-, 2- or 3-D reversal.
class FlipKernel : public KernelImpl {
 public:
  FlipKernel(FlipOption option, const TensorOption& input_option, const Buffer& input,
             const TensorOption& output_option, Buffer& output)
      : KernelImpl("Flip"),
        option_(std::move(option)),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Beyond the operands' memory, refuses a dimension outside the input and an output of another
  // shape: the device would write outside it.
  bool Verify() const override {
    CheckMovementOperand(input_option_, input_, "flip/x");
    CheckMovementOperand(output_option_, output_, "flip/y");
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("flip x and y tensor data type must be the same!");
    }
    if (input_option_.shape_.dims() != output_option_.shape_.dims()) {
      throw std::runtime_error(MakeMessage("flip x of shape ", input_option_.shape_.dims(),
                                           " and y of shape ", output_option_.shape_.dims(),
                                           " differ!"));
    }
    // Called for its range check alone, the result is dropped. Rank() is at least 1, so a tensor
    // without dimensions is checked as if it had one.
    for (int32_t d : option_.dims_) GetRealAxis(d, Rank());
    return true;
  }

  ~FlipKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = input_option_.data_type_;
    CheckDeviceDataType(*session, type, "flip/x");
    const std::vector<std::string> sources = {"common.h", "flip.cl"};
    const std::string key = ConcatenateStrings("::", name(), "test");
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(type));
    // Leaving here keeps zero extents away from the division by x * y at the end.
    if (ElementCount(input_option_) == 0) {
      options.AddOption("-DVEC_SIZE=1");
      MakeSubKernel(session, key, sources, options, "flip")->SetGlobal({0}, {});
      return;
    }
    // A tensor without dimensions is one element of rank 1.
    const size_t n = Rank();
    std::vector<long> extents = input_option_.shape_.dims();
    if (extents.empty()) extents.push_back(1);
    std::vector<int32_t> marks(n, kNotFlipped);
    // A dimension named twice receives the same mark twice, so it is still reversed once.
    for (int32_t d : option_.dims_) {
      const int32_t axis = GetRealAxis(d, n);
      marks[axis] = axis;
    }
    CoalesceDimensions(extents, marks, static_cast<int64_t>(n));
    const size_t m = extents.size();
    const std::vector<long> inner(extents.rbegin(), extents.rend());
    // Dimensions beyond the merged rank count as extent 1, which makes y - 1 and z - 1 zero in the
    // arguments.
    auto at = [&](size_t i) -> long { return i < m ? inner[i] : 1; };
    const long x = inner[0];
    const long y = at(1);
    const long z = at(2);
    const bool flip_x = marks[m - 1] >= 0;
    const bool flip_y = m >= 2 && marks[m - 2] >= 0;
    const bool flip_z = m >= 3 && marks[m - 3] >= 0;
    // A reversed innermost dimension requests single elements, because a vector copied whole would
    // keep its own elements in the old order.
    const auto vec = static_cast<uint32_t>(AdjustVecSize(flip_x ? 1 : 4, x));
    const auto leftover = static_cast<uint32_t>(x % vec);
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<uint64_t>(vec))
        .AddOptionIf(flip_x, "-DENABLE_FLIP_X")
        .AddOptionIf(flip_y, "-DENABLE_FLIP_Y")
        .AddOptionIf(flip_z, "-DENABLE_FLIP_Z")
        .AddOptionIf(FoldedBatch(inner) >= 2, "-DENABLE_MULTI_BATCH");
    AddRowShiftOption(options, vec, leftover);
    fold_shapes_ = FoldShapes(inner);
    uint32_t stride = 1;
    // The tables get at least three entries. Extents {2, 3, 4} reversed along 1 and 2 merge to {2,
    // 12}, which gives minus1_shapes_ {11, 1, 0}, strides {1, 12, 0} and axes_ {0, -999, -1}.
    for (size_t i = 0; i < std::max<size_t>(m, 3); ++i) {
      const bool real = i < m;
      minus1_shapes_.push_back(real ? static_cast<uint32_t>(inner[i] - 1) : 0);
      in_strides_.push_back(real ? stride : 0);
      out_strides_.push_back(real ? stride : 0);
      axes_.push_back(!real ? -1 : marks[m - 1 - i] >= 0 ? static_cast<int32_t>(i) : kNotFlipped);
      if (real) stride *= static_cast<uint32_t>(inner[i]);
    }
    MakeInternalMem(session);
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(session, key, sources, options, "flip");
    const auto step = static_cast<int32_t>(vec);
    // Rounds up so that a partial last vector gets its own item: x = 10 with vec = 4 gives 3.
    const size_t items = static_cast<size_t>(x) / vec + (static_cast<size_t>(x) % vec != 0);
    unit->SetArgs(input_, output_, internal_mems_[0], internal_mems_[1], internal_mems_[2],
                  internal_mems_[3], internal_mems_[4], static_cast<int32_t>(m),
                  static_cast<int32_t>(x - 1), static_cast<int32_t>(y - 1),
                  static_cast<int32_t>(z - 1), step, static_cast<int32_t>(RowShift(vec, leftover)),
                  static_cast<int32_t>(items));
    unit->SetGuardedGlobal(items, static_cast<size_t>(y),
                           static_cast<size_t>(ElementCount(input_option_) / (x * y)));
  }

  // Merges neighbouring dimensions (outermost first) that are both reversed and adjacent, both
  // kept, or of which one has extent 1; a reversed dimension's mark stays its position.
  void CoalesceDimensions(std::vector<long>& extents, std::vector<int32_t>& marks,
                          int64_t count) {
    // One dimension has nothing to merge with; resize keeps its entry and would add a 0 only to an
    // empty list.
    if (count < 2) {
      extents.resize(1, 0);
      marks.resize(1, 0);
      return;
    }
    size_t last = 0;
    for (size_t j = 1; j < static_cast<size_t>(count); ++j) {
      // Extent 1 merges with either kind, since reversing a single element changes nothing.
      const bool merge = extents[last] == 1 || extents[j] == 1 || marks[last] == marks[j] ||
                         marks[last] + 1 == marks[j];
      if (!merge) {
        ++last;
        if (last != j) {
          extents[last] = extents[j];
          marks[last] = marks[j];
        }
        continue;
      }
      // Each merge moves the later dimensions one position forward, so their marks drop by one.
      // Without this, the next reversed neighbour would no longer equal marks[last] + 1.
      for (size_t k = last + 1; k < marks.size(); ++k) {
        if (marks[k] > 0) --marks[k];
      }
      const bool last_unit = extents[last] == 1;
      const bool j_unit = extents[j] == 1;
      // With exactly one unit extent, the other dimension alone decides whether the merged one is
      // reversed.
      if (last_unit != j_unit) {
        const int32_t other = last_unit ? marks[j] : marks[last];
        marks[last] = other >= 0 ? static_cast<int32_t>(last) : kNotFlipped;
      } else if (marks[j] >= 0) {
        marks[last] = marks[j];
      }
      extents[last] *= extents[j];
    }
    // Entries past last were already merged or moved forward.
    extents.resize(last + 1);
    marks.resize(last + 1);
  }

  void MakeInternalMem(const std::shared_ptr<SessionImpl>& session) {
    // This order fixes the indices 0 to 4 under which Compile passes the buffers.
    internal_mems_ = MakeDeviceTables(
        session, {minus1_shapes_, in_strides_, out_strides_, axes_, fold_shapes_});
  }

 private:
  size_t Rank() const { return std::max<size_t>(input_option_.shape_.ndim(), 1); }

  FlipOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
  std::vector<uint32_t> minus1_shapes_;
  std::vector<uint32_t> in_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<int32_t> axes_;
  std::vector<uint32_t> fold_shapes_;
  std::vector<Buffer> internal_mems_;
};

namespace {

// The lambda registers the creator while this constant is initialised; its value carries no
// information.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Flip",
                        WrapKernelCreator<KernelImpl, FlipKernel>(&Flip::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
