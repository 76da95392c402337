/*
 * Scatters source elements into an output that starts as a copy of self, either overwriting or
 * combining by sum, product, maximum or minimum. Verify rejects operands that do not suit, Compile
 * builds one or two programs and binds their arguments, and BeforeEnqueue issues the copy that
 * those programs then modify. ScatterLayout supplies the grid and the stride tables, which the
 * programs share. When a reduction leaves self out, a first program resets the named positions and
 * the second combines into them.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/indexing.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/index_util.h"
#include "mira/platform/cl/kernel/scatter_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Writes (or combines) source elements into a copy of self along one axis, at the positions
// that the index names.
class ScatterKernel : public KernelImpl {
 public:
  ScatterKernel(const ScatterOption& option, const TensorOption& self_option,
                const Buffer& self_buffer, const TensorOption& index_option,
                const Buffer& index_buffer, const TensorOption& source_option,
                const Buffer& source_buffer, const TensorOption& out_option, Buffer& out_buffer)
      : KernelImpl("Scatter"),
        option_(option),
        self_(self_option),
        index_(index_option),
        source_(source_option),
        out_(out_option),
        self_buffer_(self_buffer),
        index_buffer_(index_buffer),
        source_buffer_(source_buffer),
        out_buffer_(out_buffer) {}
  ~ScatterKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  // The programs change only positions that the index names, so the rest of the output has to come
  // from self. The copy must be complete before they run, or it would overwrite their results.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    return CopySelfToOutput(*queue, out_, self_buffer_, out_buffer_, wait);
  }
  std::string GetOpCode() const;

 private:
  ScatterOption option_;
  TensorOption self_;
  TensorOption index_;
  TensorOption source_;
  TensorOption out_;
  Buffer self_buffer_;
  Buffer index_buffer_;
  Buffer source_buffer_;
  Buffer out_buffer_;
  // Kept as a member so that the table buffers bound to the units last as long as the kernel, not
  // just until Compile returns.
  std::vector<Buffer> tables_;
};

std::string ScatterKernel::GetOpCode() const { return ScatterOpCode(option_.reduction_); }

bool ScatterKernel::Verify() const {
  // Compares the type names used in device code, not the enum values, so two types that share a
  // name there are accepted.
  if (GetDataTypeCode(self_.data_type_) != GetDataTypeCode(out_.data_type_)) {
    throw std::runtime_error("scatter x, y tensor data type must be the same!");
  }
  CheckScatterOperands(name(), option_.axis_, self_, self_buffer_, index_, index_buffer_, source_,
                       source_buffer_, out_, out_buffer_);
  // Only reductions combine values in the output, so a plain scatter is not held to the types that
  // can be accumulated.
  if (option_.reduction_ != ScatterOption::kNone) {
    CheckAccumulatedType(name(), out_.data_type_);
  }
  return true;
}

namespace {

// The starting value of the named positions when a reduction leaves self out.
std::string InitialValue(const std::string& op, DataType type) {
  // Each result is the neutral element of its operation, so the first source value combined with
  // it comes out unchanged: MAX over 3 and 5 starts at INT_MIN and ends at 5. Types other than
  // kFloat and kInt32 get the unsigned limits.
  const bool is_float = type == DataType::kFloat;
  const bool is_signed = type == DataType::kInt32;
  if (op == "MAX") return is_float ? "-FLT_MAX" : (is_signed ? "INT_MIN" : "0");
  if (op == "MIN") return is_float ? "FLT_MAX" : (is_signed ? "INT_MAX" : "UINT_MAX");
  return op == "PROD" ? "1" : "0";
}

}  // namespace

// Expects operands that passed Verify, because ScatterLayout indexes the shapes by rank and axis
// without testing them again.
void ScatterKernel::Compile(std::shared_ptr<SessionImpl> session) {
  CheckDeviceDataType(*session, out_.data_type_, "output");
  CheckDeviceDataType(*session, source_.data_type_, "source");
  const std::string op = GetOpCode();
  const bool is_reduce = op != "NONE";
  const ScatterLayout layout(option_.axis_, index_, source_, out_);

  BuildOption options;
  options.AddDefinition("DTYPE_INDEX", GetDataTypeCode(index_.data_type_));
  options.AddDefinition("DTYPE_SRC", GetDataTypeCode(source_.data_type_));
  options.AddDefinition("DTYPE_OUT", GetDataTypeCode(out_.data_type_));
  options.AddOptionIf(is_reduce, "-DIS_REDUCE");
  if (is_reduce) {
    options.AddDefinition("COMBINE", "COMBINE_" + op);
    options.AddDefinition("INIT_VALUE", InitialValue(op, out_.data_type_));
  }
  // An int32 source going into a bool output gets this definition; a bool source needs no
  // conversion and does not.
  options.AddOptionIf(out_.data_type_ == DataType::kBool && source_.data_type_ != DataType::kBool,
                      "-DCAST_TO_BOOL");
  std::vector<std::shared_ptr<KernelUnit>> units;
  // The reset has to come before the scatter. For a SUM of 1 and 2 into a position where self
  // holds 10, it gives 0 + 1 + 2 = 3, while including self gives 13.
  if (is_reduce && !option_.include_self_) {
    units.push_back(MakeSubKernel(session, ConcatenateStrings("::", name(), "scatter_pre"),
                                  {"common.h", "scatter_common.h", "scatter_pre.cl"}, options,
                                  "scatter_pre"));
  }
  units.push_back(MakeSubKernel(session, ConcatenateStrings("::", name(), "scatter"),
                                {"common.h", "atomic_update.h", "scatter_common.h", "scatter.cl"},
                                options, "scatter"));
  // An empty index names no position, so the units get a zero range and neither tables nor
  // arguments, and the output stays the plain copy of self.
  if (layout.Empty()) {
    for (auto& unit : units) unit->SetGlobal({0}, {});
    return;
  }
  tables_ = layout.MakeTables(session);
  const ClTensor index = layout.IndexView(index_buffer_);
  // Two units mean that the reset pass is present. It takes the same arguments as the scatter
  // except the source, which it has no use for.
  if (units.size() == 2) {
    units[0]->SetArgs(index, out_buffer_, tables_[0], tables_[1], tables_[2], layout.axis(),
                      layout.dims(), layout.axis_size(), layout.items());
  }
  // The scatter is the last unit whether or not a reset precedes it.
  units.back()->SetArgs(index, source_buffer_, out_buffer_, tables_[0], tables_[1], tables_[2],
                        layout.axis(), layout.dims(), layout.axis_size(), layout.items());
  for (auto& unit : units) layout.SetGlobal(*unit);
}

namespace {

// Evaluated during static initialization, so the creator is in place before a kernel is looked up
// by name.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Scatter",
                        WrapKernelCreator<KernelImpl, ScatterKernel>(&Scatter::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
