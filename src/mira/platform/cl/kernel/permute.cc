/*
 * Checks a permute request on the host, then picks one of three OpenCL programs for it and sets
 * that program's arguments and work size. Compile chooses between CompileCopy, CompileTranspose
 * and CompileGeneric by rank, extents and input strides. It relies on what Verify has established:
 * the entries of perm_ index the strides directly, and strides are narrowed to 32 bits without
 * another test. All three paths write the output densely, whatever strides its option carries;
 * only the generic one honours the input's strides. The registration at the end makes the kernel
 * available under "Permute".
 */
#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/copy.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Writes the input with its dimensions reordered: output dimension i is input dimension
// perm_[i]. A two-dimensional order that keeps the element order is a vectorised copy, the
// transpose of a matrix with extents divisible by 4 moves 4x4 blocks, anything else moves one
// element per work item through stride tables (reading the input through its own strides).
class PermuteKernel : public KernelImpl {
 public:
  PermuteKernel(const PermuteOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& output_option, Buffer& output)
      : KernelImpl("Permute"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Beyond the checks of the operator, refuses an order that is not a permutation, an output
  // whose extents are not the permuted input's, and input strides that reach past its buffer.
  bool Verify() const override {
    CheckMovementOperand(input_option_, input_, "permute/x");
    CheckMovementOperand(output_option_, output_, "permute/y");
    const Shape& in = input_option_.shape_;
    const Shape& out = output_option_.shape_;
    if (ElementCount(input_option_) != ElementCount(output_option_)) {
      throw std::runtime_error("Permute x and y tensor size must be the same!");
    }
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("Permute x and y tensor data type must be the same!");
    }
    if (in.ndim() != out.ndim()) {
      throw std::runtime_error("Permute x and y dimension number must be the same!");
    }
    const std::vector<int32_t>& perm = option_.perm_;
    if (in.ndim() != perm.size()) {
      throw std::runtime_error("Permute x dimension number and perm size must be the same!");
    }
    // With the sizes already equal, in-range entries without a repeat make a full permutation. For
    // perm {0, 2, 2} the third entry finds seen[2] set and is refused. The sign is tested before
    // the cast to size_t and before seen[p] is read, so neither a negative nor a large entry
    // reaches the vector.
    std::vector<bool> seen(perm.size(), false);
    for (size_t i = 0; i < perm.size(); ++i) {
      const int32_t p = perm[i];
      if (p < 0 || static_cast<size_t>(p) >= perm.size() || seen[p]) {
        throw std::runtime_error(
            MakeMessage("Permute perm ", perm, " is not a permutation of the x dimensions!"));
      }
      seen[p] = true;
      // For x {2, 3, 4} and perm {2, 0, 1}, y must be {4, 2, 3}. Equal element counts alone would
      // let {2, 3, 4} through.
      if (out.dims()[i] != in.dims()[p]) {
        throw std::runtime_error(MakeMessage("Permute y shape ", out.dims(), " is not x shape ",
                                             in.dims(), " permuted by ", perm, "!"));
      }
    }
    // An empty tensor has to leave here: a zero extent would add -1 * stride to the reach below.
    if (ElementCount(input_option_) == 0) return true;
    // The general path reads the input through its strides: the farthest element must lie in
    // the buffer, and every offset must fit the uint tables.
    int64_t reach = 0;
    for (size_t d = 0; d < in.ndim(); ++d) {
      const int64_t stride = in.strides()[d];
      // CompileGeneric casts these strides to uint32_t, so a value outside that range would
      // silently become another stride there.
      if (stride < 0 || stride > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error(
            MakeMessage("Permute x stride ", stride, " is outside the unsigned 32-bit strides"));
      }
      // The last index along each dimension adds its offset. Extents {2, 3} with strides {8, 1}
      // give 1 * 8 + 2 * 1 = 10, so the buffer must hold 11 elements although the tensor has 6.
      reach += (in.dims()[d] - 1) * stride;
    }
    // Checking a flat shape of reach + 1 elements reuses the ordinary operand check for the
    // strided extent.
    CheckMovementOperand(TensorOption(Shape({reach + 1}), input_option_.data_type_), input_,
                         "permute/x");
    return true;
  }

  ~PermuteKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // This check depends on the device, so it waits for the session instead of standing in Verify.
    CheckDeviceDataType(*session, input_option_.data_type_, "permute/x");
    const Shape& in = input_option_.shape_;
    Shape dense = in;
    // The strides are recomputed on a copy, which leaves the option's own shape alone. An input
    // with gaps between its rows must not take the copy or transpose path, since those hand the
    // device extents but no strides.
    const bool contiguous = dense.ContiguousStrides().strides() == in.strides();
    if (option_.perm_.size() == 2 && contiguous && ElementCount(input_option_) != 0) {
      const int64_t r = in.dims()[0];
      const int64_t c = in.dims()[1];
      // With a single row or column both orders list the elements alike, so perm_ does not matter.
      // Otherwise perm_[0] == 0 means the identity {0, 1}. A 6x8 matrix fits neither shortcut and
      // goes to the generic path.
      if (r == 1 || c == 1 || (r % 4 == 0 && c % 4 == 0 && option_.perm_[0] == 0)) {
        return CompileCopy(session, r, c);
      }
      // The identity has returned above for these extents, so the order here can only be {1, 0}.
      if (r % 4 == 0 && c % 4 == 0) return CompileTranspose(session, r, c);
    }
    CompileGeneric(session);
  }

 private:
  // The element order does not change: a flat copy of r rows of c elements.
  void CompileCopy(const std::shared_ptr<SessionImpl>& session, int64_t r, int64_t c) {
    const CopyVector vec = GetCopyVector(c);
    const DataType type = input_option_.data_type_;
    BuildOption options;
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<unsigned long>(vec.size))
        .AddDefinition("IN_DTYPE", GetDataTypeCode(type))
        .AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddOption("-DGUARD_X");
    AddRowShiftOption(options, vec.size, vec.leftover);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "permute_1d"),
                      {"common.h", "copy.cl"}, options, "copy_kernel");
    const Shape folded({1, r, c});
    // Rounds up so that a partial last vector gets a work item: 10 elements in vectors of 4 give
    // 13 / 4 = 3 items. The count is also a kernel argument, because the guarded range may be
    // rounded up past it.
    const size_t items = static_cast<size_t>((c + vec.size - 1) / vec.size);
    unit->SetArgs(ClTensor(folded, type, input_, {vec.size}, 0, true),
                  ClTensor(folded, type, output_, {vec.size}, 0, true), vec.shift(),
                  static_cast<unsigned>(items));
    unit->SetGuardedGlobal(items, static_cast<size_t>(r));
  }

  // Needs r and c divisible by 4, which Compile has tested. The output view has the extents
  // swapped, and each work item handles one 4x4 block.
  void CompileTranspose(const std::shared_ptr<SessionImpl>& session, int64_t r, int64_t c) {
    const DataType type = input_option_.data_type_;
    BuildOption options({"-DVEC_SIZE=4", "-DDTYPE=" + GetDataTypeCode(type)});
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "permute_4x4_opt"),
                      {"common.h", "permute_2d.cl"}, options, "permute_4x4_opt");
    unit->SetArgs(ClTensor(Shape({r, c}), type, input_, {4}, 0, true),
                  ClTensor(Shape({c, r}), type, output_, {4}, 0, true), static_cast<int>(c),
                  static_cast<int>(r));
    const size_t blocks_x = static_cast<size_t>(c / 4);
    const size_t blocks_y = static_cast<size_t>(r / 4);
    // A multiple of 64 elements is a multiple of 16 blocks, so 16x16 groups divide the range
    // evenly. A side of 60 gives 15 blocks and has to take the guarded range.
    if (c % 64 == 0 && r % 64 == 0) {
      unit->global_ = KernelUnit::VectorToNDRange({blocks_x, blocks_y});
      unit->local_ = KernelUnit::VectorToNDRange({16, 16});
    } else {
      unit->SetGuardedGlobal(blocks_x, blocks_y);
    }
  }

  void CompileGeneric(const std::shared_ptr<SessionImpl>& session) {
    const Shape& in = input_option_.shape_;
    Shape out = output_option_.shape_;
    out.ContiguousStrides();
    BuildOption options({"-DDTYPE=" + GetDataTypeCode(output_option_.data_type_)});
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "permute.cl"},
                      options, "permute_generic");
    const int64_t count = ElementCount(output_option_);
    if (count == 0) {
      // The unit exists even for an empty output, but gets an empty range and no arguments.
      unit->SetGlobal({0}, {});
      return;
    }
    // Entry i of both tables belongs to output dimension i. For x {2, 3, 4} with strides {12, 4,
    // 1} and perm {2, 0, 1}, the tables are {1, 12, 4} and {6, 3, 1}. Output element 10 is
    // position (1, 1, 1), which reads input element 1 + 12 + 4 = 17.
    for (size_t i = 0; i < option_.perm_.size(); ++i) {
      in_strides_.push_back(static_cast<uint32_t>(in.strides()[option_.perm_[i]]));
      out_strides_.push_back(static_cast<uint32_t>(out.strides()[i]));
    }
    // A zero-dimensional tensor is one element: one table entry of stride 1 copies it.
    if (in_strides_.empty()) {
      in_strides_.push_back(1);
      out_strides_.push_back(1);
    }
    // The table buffers are kept in a member because an OpenCL kernel does not keep its argument
    // buffers alive.
    internal_mems_ = MakeDeviceTables(session, {in_strides_, out_strides_});
    unit->SetArgs(input_, output_, internal_mems_[0], internal_mems_[1],
                  static_cast<int>(in_strides_.size()), static_cast<unsigned>(count));
    unit->SetGuardedGlobal(static_cast<size_t>(count));
  }

  PermuteOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
  // Parallel tables with one entry per output dimension, filled by CompileGeneric alone; the other
  // two paths leave them empty.
  std::vector<uint32_t> in_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<Buffer> internal_mems_;
};

namespace {

// The constant exists for its initialiser, which registers the creator during static
// initialisation.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Permute",
                        WrapKernelCreator<KernelImpl, PermuteKernel>(&Permute::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
