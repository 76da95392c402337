/*
 * Pads a tensor on an OpenCL device, by a constant or by values taken from the input itself.
 * Verify checks the padding list and shapes on the host, and Compile relies on those checks when
 * it picks one of two programs in pad.cl and binds its arguments. Both paths reverse the extents
 * to innermost first, the order of the padding pairs, and fold the outer dimensions into one so
 * that three work dimensions cover the output. The constant path also uploads per-dimension
 * tables, whose device buffers the kernel object holds. A static initialiser registers the kernel
 * under "Pad".
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/nn/nn.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Extents innermost first, padded with 1s to at least `rank` dimensions.
std::vector<long> InnermostAtLeast(const Shape& shape, size_t rank) {
  // Reversing the shape makes index j here match padding pair j. With rank 3, shape {2, 7} becomes
  // {7, 2, 1}; a shape of higher rank keeps all its dimensions.
  std::vector<long> dims(shape.dims().rbegin(), shape.dims().rend());
  if (dims.size() < rank) dims.resize(rank, 1);
  return dims;
}

// {product of the extents from `keep` outwards, then the `keep` innermost extents} outermost
// first.
Shape Folded(const std::vector<long>& innermost, size_t keep) {
  // The list must hold at least `keep` extents, which InnermostAtLeast ensures for both callers.
  // {5, 4, 3, 2} with keep 2 multiplies 3 * 2 and returns {6, 4, 5}.
  long outer = 1;
  for (size_t j = keep; j < innermost.size(); ++j) outer *= innermost[j];
  std::vector<long> dims = {outer};
  for (size_t j = keep; j-- > 0;) dims.push_back(innermost[j]);
  return Shape(dims);
}

}  // namespace

// The input surrounded by padding along trailing dimensions: a fill value (any rank), or
// reflection, replication or wrapping of one to three trailing dimensions of a 2-D to 5-D
// tensor. One output element per work item.
class PadKernel : public KernelImpl {
 public:
  PadKernel(const PadOption& option, const TensorOption& input_option, const Buffer& input,
            const TensorOption& output_option, Buffer& output)
      : KernelImpl("Pad"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Beyond the mode's own checks, refuses a padding list of odd length or with more pairs than
  // dimensions and an output whose extents are not the padded input's: the device would
  // address outside the operands.
  bool Verify() const override {
    CheckMovementOperand(input_option_, input_, "pad/x");
    CheckMovementOperand(output_option_, output_, "pad/y");
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("pad x and y tensor data type must be the same!");
    }
    const std::vector<int32_t>& padding = option_.padding_;
    const std::vector<long>& in = input_option_.shape_.dims();
    const size_t r = in.size();
    if (option_.mode_ == PadOption::kConstant) {
      // CompilePadConstant dereferences the value without testing it again, so a missing one has
      // to be refused here.
      if (!option_.value_) throw std::runtime_error("miss to take in constant value!");
    } else {
      const size_t e = padding.size();
      // One, two or three padded dimensions must leave one or two unpadded ones outside them. This
      // also keeps the index r - 1 - i below from running under zero.
      if (!((e == 2 && (r == 2 || r == 3)) || (e == 4 && (r == 3 || r == 4)) ||
            (e == 6 && (r == 4 || r == 5)))) {
        throw std::runtime_error(
            "Only 2D, 3D, 4D, 5D padding with non-constant padding are supported for now!");
      }
      for (size_t i = 0; i < e / 2; ++i) {
        // Pair i belongs to the i-th dimension counted from the innermost, so padding {1, 2, 3, 4}
        // puts 1 and 2 around the last dimension and 3 and 4 around the one before it.
        const int32_t extent = static_cast<int32_t>(in[r - 1 - i]);
        const int32_t before = padding[2 * i];
        const int32_t after = padding[2 * i + 1];
        // Reflection does not repeat the edge element, so an extent of 4 can supply at most 3
        // elements on a side.
        if (option_.mode_ == PadOption::kReflect && (before >= extent || after >= extent)) {
          throw std::runtime_error(
              "Padding size should be less than the corresponding input dimension!");
        }
        // Wrapping may copy the whole extent once, so here a pad equal to the extent is still
        // accepted.
        if (option_.mode_ == PadOption::kCircular && (before > extent || after > extent)) {
          throw std::runtime_error("Padding size causes wrapping around more than once!");
        }
        // Reflection and replication read every position through their mapping of the
        // coordinate, which a negative pad (a crop) only shifts; wrapping would have to wrap
        // over the cropped extent instead.
        if (option_.mode_ == PadOption::kCircular && (before < 0 || after < 0)) {
          throw std::runtime_error(MakeMessage("pad ", padding, " has a negative entry, which ",
                                               "circular padding does not take!"));
        }
      }
    }
    // This runs for every mode, and for constant padding it is the check that catches odd or
    // overlong padding lists.
    CheckOutputShape();
    return true;
  }

  ~PadKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, output_option_.data_type_, "pad/y");
    if (option_.mode_ == PadOption::kConstant) {
      CompilePadConstant(session);
    } else {
      CompilePadNonConstant(session);
    }
  }

 private:
  void CheckOutputShape() const {
    const std::vector<int32_t>& padding = option_.padding_;
    const std::vector<long>& in = input_option_.shape_.dims();
    const std::vector<long>& out = output_option_.shape_.dims();
    // This test has to come before the loop, which reads the list in pairs.
    if (padding.size() % 2 != 0 || padding.size() / 2 > in.size()) {
      throw std::runtime_error(MakeMessage("pad ", padding, " must hold one (before, after) ",
                                           "pair per padded dimension of x of shape ", in, "!"));
    }
    bool fits = in.size() == out.size();
    for (size_t i = 0; fits && i < in.size(); ++i) {
      // The sum is taken in 64 bits so that two large int32 pads cannot overflow. An input {2, 5}
      // with padding {1, 2} must have the output {2, 8}: 5 + 3 inside, 2 + 0 outside.
      const int64_t pads =
          i < padding.size() / 2 ? int64_t{padding[2 * i]} + padding[2 * i + 1] : 0;
      fits = out[out.size() - 1 - i] == in[in.size() - 1 - i] + pads;
    }
    if (!fits) {
      throw std::runtime_error(
          MakeMessage("pad y shape ", out, " is not x shape ", in, " padded by ", padding, "!"));
    }
    // Constant padding is exempt because it can fill the whole output from its value.
    if (option_.mode_ != PadOption::kConstant && ElementCount(input_option_) == 0 &&
        ElementCount(output_option_) != 0) {
      throw std::runtime_error("pad x has no elements to fill y from!");
    }
  }

  // Dimensions beyond the padding list count as unpadded, which lets callers ask for any
  // dimension. A negative result means elements are cropped at the front.
  int32_t Before(size_t pair) const {
    return pair < option_.padding_.size() / 2 ? option_.padding_[2 * pair] : 0;
  }

  // An input without elements is never read (every position is padding); the output buffer
  // stands in for it.
  const Buffer& SourceBuffer() const { return ElementCount(input_option_) == 0 ? output_ : input_; }

  void CompilePadConstant(const std::shared_ptr<SessionImpl>& session) {
    const DataType type = output_option_.data_type_;
    // At least three dimensions are kept so that indices 0 to 2 can be used below whatever the
    // rank. Verify has made the input and output ranks equal, so n holds for both lists.
    const std::vector<long> in = InnermostAtLeast(input_option_.shape_, 3);
    const std::vector<long> out = InnermostAtLeast(output_option_.shape_, 3);
    const size_t n = in.size();
    const std::vector<int64_t> in_bytes = DenseByteStrides(in, type);
    const std::vector<int64_t> out_bytes = DenseByteStrides(out, type);
    const size_t in_rank = input_option_.shape_.ndim();
    // The outer dimensions are decoded one by one wherever the input or output has more than
    // one element along them or they are padded (negative padding crops the input there).
    bool mult_batch = false;
    for (size_t j = 3; j < n; ++j) mult_batch |= out[j] >= 2 || in[j] >= 2 || Before(j) != 0;
    // Each entry is the number of folded outer positions that one step along dimension k spans.
    // Output extents {5, 4, 3, 2}, innermost first, give the entries 1 and 3, and the product ends
    // at 6, the outer extent of dst.
    uint32_t product = 1;
    for (size_t k = 2; k < n; ++k) {
      fold_shapes_.push_back(product);
      product *= static_cast<uint32_t>(out[k]);
    }
    // Dimensions added only to reach rank 3 get stride 0, and the IN_1D, IN_2D, OUT_1D and OUT_2D
    // options below test for that. A 2-D input has a zero at index 2 alone and so selects IN_2D.
    for (size_t j = 0; j < n; ++j) {
      in_strides_.push_back(j < in_rank ? static_cast<uint32_t>(in_bytes[j]) : 0);
      out_strides_.push_back(j < in_rank ? static_cast<uint32_t>(out_bytes[j]) : 0);
      in_sizes_.push_back(static_cast<int32_t>(in[j]));
      pad_fronts_.push_back(Before(j));
    }
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddOptionIf(mult_batch, "-DMULT_BATCH")
        .AddOptionIf(!mult_batch && in_strides_[1] == 0 && in_strides_[2] == 0, "-DIN_1D")
        .AddOptionIf(!mult_batch && in_strides_[1] != 0 && in_strides_[2] == 0, "-DIN_2D")
        .AddOptionIf(!mult_batch && out_strides_[1] == 0 && out_strides_[2] == 0, "-DOUT_1D")
        .AddOptionIf(!mult_batch && out_strides_[1] != 0 && out_strides_[2] == 0, "-DOUT_2D")
        .AddOption("-DCONSTANT_PAD");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "pad.cl"},
                      options, "pad_constant");
    // An empty output still gets its unit, but with a zero global size and no arguments or tables.
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // The order of this list fixes the indices 0 to 4 used in SetArgs, so the two must change
    // together.
    internal_mems_ = MakeDeviceTables(
        session, {in_strides_, out_strides_, fold_shapes_, in_sizes_, pad_fronts_});
    const Shape src = Folded(in, 2);
    const Shape dst = Folded(out, 2);
    unit->SetArgs(ClTensor(src, type, SourceBuffer(), {1}, 0, true),
                  ClTensor(dst, type, output_, {1}, 0, true), internal_mems_[0], internal_mems_[1],
                  internal_mems_[2], internal_mems_[3], internal_mems_[4], *option_.value_,
                  pad_fronts_[0], pad_fronts_[1], pad_fronts_[2], in_sizes_[0], in_sizes_[1],
                  in_sizes_[2], static_cast<unsigned>(n), static_cast<int>(out[0]));
    // One item runs per output element: width, height, then the folded outer dimensions. Output
    // {2, 3, 4, 5} runs as 5 by 4 by 6.
    unit->SetGuardedGlobal(static_cast<size_t>(out[0]), static_cast<size_t>(out[1]),
                           static_cast<size_t>(dst[0]));
  }

  void CompilePadNonConstant(const std::shared_ptr<SessionImpl>& session) {
    const DataType type = output_option_.data_type_;
    const std::vector<long> in = InnermostAtLeast(input_option_.shape_, 4);
    const std::vector<long> out = InnermostAtLeast(output_option_.shape_, 4);
    // Verify allows at most three pairs in these modes, so padding falls within depth, height and
    // width and the batch extent is the same in src and dst.
    const Shape src = Folded(in, 3);  // {batch, depth, height, width}
    const Shape dst = Folded(out, 3);
    const size_t pairs = option_.padding_.size() / 2;
    BuildOption options;
    // The mode and the number of pairs are fixed when the program is built, so each combination is
    // a separate build. TENSOR_2D needs a depth of 1 on both sides, since depth padding alone can
    // make the output deeper than the input.
    options.AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddOptionIf(dst[0] >= 2, "-DMULT_BATCH")
        .AddOptionIf(dst[0] <= 1 && dst[1] <= 1 && src[1] <= 1, "-DTENSOR_2D")
        .AddOptionIf(pairs == 1, "-DPAD_1D")
        .AddOptionIf(pairs == 2, "-DPAD_2D")
        .AddOptionIf(pairs == 3, "-DPAD_3D")
        .AddOptionIf(option_.mode_ == PadOption::kReflect, "-DPAD_REFLECT")
        .AddOptionIf(option_.mode_ == PadOption::kReplicate, "-DPAD_REPLICATE")
        .AddOptionIf(option_.mode_ == PadOption::kCircular, "-DPAD_CIRCULAR")
        .AddOption("-DNON_CONSTANT_PAD");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "pad.cl"},
                      options, "pad_non_constant");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // The input can be bound directly, without SourceBuffer: CheckOutputShape refuses an empty
    // input with a non-empty output in these modes.
    unit->SetArgs(ClTensor(src, type, input_, {1}, 0, true),
                  ClTensor(dst, type, output_, {1}, 0, true), static_cast<int>(src[3]),
                  static_cast<int>(src[2]), static_cast<int>(src[1]), static_cast<unsigned>(dst[1]),
                  Before(0), Before(1), Before(2), static_cast<int>(dst[3]));
    // Depth and batch share the third work dimension, so depth 3 and batch 2 give 6 positions; the
    // output depth is also bound as an argument above.
    unit->SetGuardedGlobal(static_cast<size_t>(dst[3]), static_cast<size_t>(dst[2]),
                           static_cast<size_t>(dst[1] * dst[0]));
  }

  PadOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
  // The five tables are indexed by dimension, innermost first, except fold_shapes_, whose entry 0
  // belongs to dimension 2.
  std::vector<uint32_t> in_strides_;
  std::vector<uint32_t> out_strides_;
  std::vector<uint32_t> fold_shapes_;
  std::vector<int32_t> in_sizes_;
  std::vector<int32_t> pad_fronts_;
  std::vector<Buffer> internal_mems_;
};

namespace {

// The flag exists so that its initialiser performs the registration when the program is loaded.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Pad",
                        WrapKernelCreator<KernelImpl, PadKernel>(&Pad::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
