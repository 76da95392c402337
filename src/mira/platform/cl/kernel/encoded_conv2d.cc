/*
 * Runs a convolution over already encoded coefficients, together with its fused post-operations,
 * as one device program. Plan derives the extents of each stage from the shapes and the option and
 * throws when they disagree; Verify calls it for the checks alone, Compile for the resulting
 * geometry. Compile then checks types and buffer sizes and writes the geometry and fusion
 * parameters into build definitions, leaving only buffers as run-time arguments. Operands live in
 * arrays indexed by Role, and the two constructors, with and without a second input, serve the two
 * registered kernel names.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/tensorcore/encoded.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/tc_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/tc_coef_encoder.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Encoded convolution of a batch of images [N, C, H, W] (or one image [C, H, W]) with coefficients
// encoded by "EncodeConv2DCoef"; `coef_option` describes the weights [O, C, KH, KW]. One
// work-group per image runs the convolution and its fused post-operations.
class EncodedConv2DKernel : public KernelImpl {
 public:
  // The second input's slot is filled with default objects, so the Role indices mean the same in
  // both constructors.
  EncodedConv2DKernel(const EncodedConv2DOption& option, const TensorOption& input_option,
                      const Buffer& input, const TensorOption& coef_option, const Buffer& coef,
                      const TensorOption& output_option, Buffer& output)
      : KernelImpl("EncodedConv2D"),
        option_(option),
        options_{input_option, coef_option, TensorOption(), output_option},
        buffers_{input, coef, Buffer(), output} {}
  // Takes the name of the second registration and sets has_second_, on which the checks, the
  // defines and the argument list depend.
  EncodedConv2DKernel(const EncodedConv2DOption& option, const TensorOption& input_option,
                      const Buffer& input, const TensorOption& coef_option, const Buffer& coef,
                      const TensorOption& second_option, const Buffer& second,
                      const TensorOption& output_option, Buffer& output)
      : KernelImpl("EncodedConv2DSecondInput"),
        option_(option),
        options_{input_option, coef_option, second_option, output_option},
        buffers_{input, coef, second, output},
        has_second_(true) {}
  ~EncodedConv2DKernel() override = default;

  bool Verify() const override {
    // The geometry is dropped: a failed check throws, so reaching the return means that the shapes
    // agree.
    Plan();
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const Geometry g = Plan();
    for (int role : {kInput, kCoef, kSecond, kOutput}) {
      // Without a second input its slot holds a default option, which has no type worth checking.
      if (role == kSecond && !has_second_) continue;
      CheckDeviceElementType(*session, options_[role].data_type_, name(), kRoles[role], true);
    }
    const int64_t in_image = g.channels * g.in_h * g.in_w;
    const int64_t out_image = g.out_c * g.out_h * g.out_w;
    // The convolution's own size, before pooling and depth-to-space. A second input must have this
    // size, not that of the output.
    const int64_t conv_image = g.coef_o * g.conv_h * g.conv_w;
    // An empty batch touches no buffer, so its operands may be empty too; the range set at the end
    // then has no work-groups.
    if (g.batch > 0) {
      CheckOperandBytes(options_[kInput], buffers_[kInput], g.batch * in_image, kNoLimit, name(),
                        "input");
      CheckOperandBytes(options_[kOutput], buffers_[kOutput], g.batch * out_image, kNoLimit, name(),
                        "output");
      if (has_second_) {
        CheckOperandBytes(options_[kSecond], buffers_[kSecond], g.batch * conv_image, kNoLimit,
                          name(), "second input");
      }
      // The encoded size comes from the layout, not from the product of the weights' dimensions,
      // because the layout also takes in the per-channel rescale, PReLU and lookup table choices.
      const TcCoefLayout layout = CoefLayout();
      // Emptiness is tested before the size is asked for, and the message likewise reports 0 bytes
      // for an empty buffer.
      if (buffers_[kCoef].IsEmpty() || buffers_[kCoef].size() < layout.bytes) {
        throw std::runtime_error(MakeMessage(
            name(), " coefficients need ", layout.bytes, " encoded bytes, the buffer holds ",
            buffers_[kCoef].IsEmpty() ? 0 : buffers_[kCoef].size()));
      }
    }
    // The device indexes one image's elements in 32 bits.
    for (int64_t count : {in_image, out_image, conv_image}) {
      // The limit applies per image and leaves out the batch. One channel of 65536 x 32768 has
      // exactly 2^31 elements and is refused; 2^31 - 1 is the largest count accepted.
      if (count >= (int64_t{1} << 31)) {
        throw std::runtime_error(MakeMessage(name(), " image of ", count,
                                             " elements exceeds the kernel's 32-bit indices"));
      }
    }

    BuildOption options;
    // Each prefix yields a pair of defines: "IN" gives IN_DTYPE and IN_DTYPE_SIZE, the latter in
    // bytes.
    const auto type_defs = [&](const std::string& prefix, const TensorOption& o) {
      options.AddDefinition(prefix + "_DTYPE", GetTCDataTypeCode(o.data_type_))
          .AddDefinitionAutoType(prefix + "_DTYPE_SIZE", static_cast<long>(o.item_size()));
    };
    type_defs("IN", options_[kInput]);
    type_defs("COEF", options_[kCoef]);
    type_defs("OUT", options_[kOutput]);
    // OUT_HEIGHT and OUT_WIDTH are the extents after pooling but before depth-to-space. Plan
    // multiplied by the blocks, so the division is exact: a height of 110 with blocks of 2 gives
    // 55. IN_STRIDE and OUT_STRIDE are the bytes from one image to the next, so a 3 x 224 x 224
    // input of one-byte elements has a stride of 150528.
    options.AddDefinitionAutoType("IN_CHANNEL", g.channels)
        .AddDefinitionAutoType("IN_HEIGHT", g.in_h)
        .AddDefinitionAutoType("IN_WIDTH", g.in_w)
        // The output fragment has the convolution's channels; depth-to-space rearranges them.
        .AddDefinitionAutoType("OUT_CHANNEL", g.coef_o)
        .AddDefinitionAutoType("OUT_HEIGHT", g.out_h / g.block_h)
        .AddDefinitionAutoType("OUT_WIDTH", g.out_w / g.block_w)
        .AddDefinitionAutoType("K_HEIGHT", g.k_h)
        .AddDefinitionAutoType("K_WIDTH", g.k_w)
        .AddDefinitionAutoType("STRIDE", static_cast<long>(option_.stride_))
        .AddDefinitionAutoType("PAD_TOP", static_cast<long>(option_.pads_[0]))
        .AddDefinitionAutoType("PAD_BOTTOM", static_cast<long>(option_.pads_[1]))
        .AddDefinitionAutoType("PAD_LEFT", static_cast<long>(option_.pads_[2]))
        .AddDefinitionAutoType("PAD_RIGHT", static_cast<long>(option_.pads_[3]))
        .AddDefinitionAutoType("IN_ZERO_POINT", static_cast<long>(option_.in_zero_point_))
        .AddDefinitionAutoType("IN_STRIDE",
                               in_image * static_cast<long>(options_[kInput].item_size()))
        .AddDefinitionAutoType("OUT_STRIDE",
                               out_image * static_cast<long>(options_[kOutput].item_size()));
    // The extents are those of the bare convolution, as Plan requires of the second input's shape.
    if (has_second_) {
      options.AddDefinitionAutoType("HAS_2ND_INPUT", 1)
          .AddDefinitionAutoType("IN2_CHANNEL", g.coef_o)
          .AddDefinitionAutoType("IN2_HEIGHT", g.conv_h)
          .AddDefinitionAutoType("IN2_WIDTH", g.conv_w)
          .AddDefinitionAutoType("IN2_STRIDE",
                                 conv_image * static_cast<long>(options_[kSecond].item_size()));
      type_defs("IN2", options_[kSecond]);
    }
    AddFusions(options);
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "test"),
        {"common.h", "tensorcore/tc_common.h", "tensorcore/conv2d.cl"}, options, "EncodedConv2D");
    // The argument list must follow HAS_2ND_INPUT: the second input sits between the coefficients
    // and the output, and moves the output by one position when present.
    if (has_second_) {
      unit->SetArgs(buffers_[kInput], buffers_[kCoef], buffers_[kSecond], buffers_[kOutput]);
    } else {
      unit->SetArgs(buffers_[kInput], buffers_[kCoef], buffers_[kOutput]);
    }
    // The work-group cooperates on one image: local size 1 along the batch.
    const size_t group = std::min<size_t>(kWorkGroup, session->max_work_group_size_);
    // Global {batch, group} over local {1, group} makes one work-group per image: a batch of 8
    // with 256 items gives 8 groups.
    unit->global_ = KernelUnit::VectorToNDRange({static_cast<size_t>(g.batch), group});
    unit->local_ = KernelUnit::VectorToNDRange({1, group});
  }

 private:
  // The order is shared by kRoles and by the initializer lists of options_ and buffers_ in both
  // constructors; kCount is the array length and must stay last.
  enum Role { kInput, kCoef, kSecond, kOutput, kCount };
  static constexpr const char* kRoles[kCount] = {"input", "coefficients", "second input", "output"};
  static constexpr size_t kWorkGroup = 256;
  static constexpr int64_t kNoLimit = INT64_MAX;

  // The conv_ extents describe the bare convolution, the out_ extents the result after pooling and
  // depth-to-space. The block sizes are 1 without depth-to-space, so dividing by them is harmless.
  struct Geometry {
    long batch, channels, in_h, in_w, coef_o, k_h, k_w, conv_h, conv_w, out_c, out_h, out_w;
    long block_h, block_w;
  };

  // Builds the layout from the weights' option and the fused choices; -1 stands for no lookup
  // table, which keeps it distinct from a table of size 0.
  TcCoefLayout CoefLayout() const {
    return MakeTcCoefLayout(options_[kCoef], option_.rescale_pcq_.has_value(),
                            option_.prelu_.has_value(),
                            option_.lut_ ? static_cast<int64_t>(option_.lut_->size()) : -1);
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(name() + " " + what);
  }

  // The extents of every operand, checked against one another and the option.
  Geometry Plan() const {
    const Shape& in = options_[kInput].shape_;
    const Shape& w = options_[kCoef].shape_;
    if (in.ndim() != 3 && in.ndim() != 4)
      Fail("input must be [N, C, H, W] or [C, H, W], got " + in.Str());
    Geometry g{};
    const bool batched = in.ndim() == 4;
    g.batch = batched ? in[0] : 1;
    // Indices from the end let the same lines read [N, C, H, W] and [C, H, W].
    g.channels = in[-3];
    g.in_h = in[-2];
    g.in_w = in[-1];
    CoefLayout();  // weights [O, C, KH, KW]
    g.coef_o = w[0];
    g.k_h = w[2];
    g.k_w = w[3];
    // The weights must span all input channels, which rules out grouped convolutions.
    if (w[1] != g.channels)
      Fail("weights " + w.Str() + " do not take the input's channels " + in.Str());
    const auto& pads = option_.pads_;
    // One negative pad is enough to fail. The pads are ordered top, bottom, left, right, as the
    // sums below and the defines in Compile assume.
    if (option_.stride_ < 1 || *std::min_element(pads.begin(), pads.end()) < 0) {
      Fail(MakeMessage("needs a positive stride and pads of at least 0, got ", option_.stride_));
    }
    // The distance the kernel can travel: a height of 224 with pads of 1 and 1 and a kernel of 3
    // leaves 223. Stride 2 then gives 223 / 2 + 1 = 112 rows.
    const long rows = g.in_h + pads[0] + pads[1] - g.k_h;
    const long cols = g.in_w + pads[2] + pads[3] - g.k_w;
    // Negative distances must be caught before the division, which truncates toward zero: -1 / 2 +
    // 1 would yield 1 and look like a valid extent.
    if (g.channels < 1 || g.in_h < 1 || g.in_w < 1 || rows < 0 || cols < 0) {
      Fail("kernel " + w.Str() + " does not fit the padded input " + in.Str());
    }
    g.conv_h = rows / option_.stride_ + 1;
    g.conv_w = cols / option_.stride_ + 1;
    g.out_c = g.coef_o;
    g.block_h = 1;
    g.block_w = 1;
    g.out_h = g.conv_h;
    g.out_w = g.conv_w;
    // Pooling adds no padding and drops a partial window at the end: 112 rows with a window of 3
    // and stride 2 give 109 / 2 + 1 = 55.
    if (option_.max_pool2d_) {
      const auto& p = *option_.max_pool2d_;
      if (p.ksize_ < 1 || p.stride_ < 1 || static_cast<long>(p.ksize_) > g.conv_h ||
          static_cast<long>(p.ksize_) > g.conv_w) {
        Fail(MakeMessage("max pooling window ", p.ksize_, " stride ", p.stride_,
                         " does not fit the convolution's ", g.conv_h, "x", g.conv_w));
      }
      g.out_h = (g.conv_h - static_cast<long>(p.ksize_)) / static_cast<long>(p.stride_) + 1;
      g.out_w = (g.conv_w - static_cast<long>(p.ksize_)) / static_cast<long>(p.stride_) + 1;
    }
    // Applied after pooling, it trades channels for area: 16 channels of 55 x 55 with blocks of 2
    // x 2 become 4 channels of 110 x 110. The tests for blocks below 1 come first so that the
    // remainder is not taken by zero.
    if (option_.depth2space_) {
      const long bh = static_cast<long>(option_.depth2space_->block_h_);
      const long bw = static_cast<long>(option_.depth2space_->block_w_);
      if (bh < 1 || bw < 1 || g.out_c % (bh * bw) != 0) {
        Fail(MakeMessage("depth-to-space blocks ", bh, "x", bw, " do not divide ", g.out_c,
                         " channels"));
      }
      g.out_c /= bh * bw;
      g.out_h *= bh;
      g.out_w *= bw;
      g.block_h = bh;
      g.block_w = bw;
    }
    // A requested clamp is refused here, since dropping it silently would change the result.
    if (option_.clamp_) Fail("cannot fuse a clamp: the device program has none");
    // The output has the same rank as the input: an unbatched image needs an output without the
    // batch dimension.
    const std::vector<long> expected = batched
                                           ? std::vector<long>{g.batch, g.out_c, g.out_h, g.out_w}
                                           : std::vector<long>{g.out_c, g.out_h, g.out_w};
    if (options_[kOutput].shape_.dims() != expected) {
      Fail("output " + options_[kOutput].shape_.Str() + " should be " + Shape(expected).Str());
    }
    if (has_second_) {
      const std::vector<long> second =
          batched ? std::vector<long>{g.batch, g.coef_o, g.conv_h, g.conv_w}
                  : std::vector<long>{g.coef_o, g.conv_h, g.conv_w};
      if (options_[kSecond].shape_.dims() != second) {
        Fail("second input " + options_[kSecond].shape_.Str() + " should be " +
             Shape(second).Str());
      }
    }
    return g;
  }

  // Writes a FUSE_ define, with its parameters, for each post-operation that the option holds. An
  // absent one leaves no define at all, not one set to 0.
  void AddFusions(BuildOption& options) const {
    const auto flag = [&](const char* name, bool on) {
      if (on) options.AddDefinitionAutoType(name, 1);
    };
    flag("FUSE_RELU_1", option_.fuse_relu1_);
    if (option_.max_pool2d_) {
      flag("FUSE_MAX_POOL2D", true);
      options
          .AddDefinitionAutoType("FUSE_MAX_POOL2D_KSIZE",
                                 static_cast<long>(option_.max_pool2d_->ksize_))
          .AddDefinitionAutoType("FUSE_MAX_POOL2D_STRIDE",
                                 static_cast<long>(option_.max_pool2d_->stride_));
    }
    if (option_.mul_) {
      flag("FUSE_MUL", true);
      options.AddDefinitionAutoType("FUSE_MUL_X1_MUL", option_.mul_->x1_mul_)
          .AddDefinitionAutoType("FUSE_MUL_X2_SHIFT", option_.mul_->x2_shift_)
          .AddDefinitionAutoType("FUSE_MUL_MIN", option_.mul_->min_)
          .AddDefinitionAutoType("FUSE_MUL_MAX", option_.mul_->max_);
    }
    // Only the flag is passed, with no table contents; the table's size enters through CoefLayout.
    flag("FUSE_LUT", option_.lut_.has_value());
    if (option_.add_) {
      flag("FUSE_ADD", true);
      options.AddDefinitionAutoType("FUSE_ADD_A", option_.add_->a_)
          .AddDefinitionAutoType("FUSE_ADD_B", option_.add_->b_)
          .AddDefinitionAutoType("FUSE_ADD_C", option_.add_->c_)
          .AddDefinitionAutoType("FUSE_ADD_MIN", option_.add_->min_)
          .AddDefinitionAutoType("FUSE_ADD_MAX", option_.add_->max_);
    }
    // Just the bounds become defines. CoefLayout is told that PReLU is present, so it affects the
    // required size of the encoded buffer.
    if (option_.prelu_) {
      flag("FUSE_PRELU", true);
      options.AddDefinitionAutoType("FUSE_PRELU_MIN", option_.prelu_->min_)
          .AddDefinitionAutoType("FUSE_PRELU_MAX", option_.prelu_->max_);
    }
    if (option_.leaky_relu_) {
      flag("FUSE_LEAKY_RELU", true);
      options.AddDefinitionAutoType("FUSE_LEAKY_RELU_POS_MUL", option_.leaky_relu_->pos_mul_)
          .AddDefinitionAutoType("FUSE_LEAKY_RELU_NEG_MUL", option_.leaky_relu_->neg_mul_)
          .AddDefinitionAutoType("FUSE_LEAKY_RELU_MIN", option_.leaky_relu_->min_)
          .AddDefinitionAutoType("FUSE_LEAKY_RELU_MAX", option_.leaky_relu_->max_);
    }
    if (option_.depth2space_) {
      flag("FUSE_D2S", true);
      options.AddDefinitionAutoType("FUSE_D2S_H", static_cast<long>(option_.depth2space_->block_h_))
          .AddDefinitionAutoType("FUSE_D2S_W", static_cast<long>(option_.depth2space_->block_w_));
    }
    if (option_.rescale_) {
      flag("FUSE_RESCALE", true);
      options.AddDefinitionAutoType("FUSE_RESCALE_MUL", option_.rescale_->multiplier_)
          .AddDefinitionAutoType("FUSE_RESCALE_OUT_SHIFT",
                                 static_cast<long>(option_.rescale_->out_shift_));
    }
    // Unlike the plain rescale above, no multiplier is defined here, only the output shift; the
    // presence of this stage also goes into CoefLayout.
    if (option_.rescale_pcq_) {
      flag("FUSE_RESCALE_PCQ", true);
      options.AddDefinitionAutoType("FUSE_RESCALE_PCQ_OUT_SHIFT",
                                    static_cast<long>(option_.rescale_pcq_->out_shift_));
    }
  }

  EncodedConv2DOption option_;
  // Indexed by Role, in parallel with buffers_; the kSecond entries are meaningful only when
  // has_second_ is true.
  TensorOption options_[kCount];
  Buffer buffers_[kCount];
  bool has_second_ = false;
};

namespace {

// Create is overloaded, so its address needs a cast to one exact signature; Three has one more
// option and buffer pair than Two. The names registered below are the same as those the two
// constructors give to KernelImpl.
const bool kRegistered = [] {
  using Two =
      Kernel (*)(std::shared_ptr<IQueueImpl>, const EncodedConv2DOption&, const TensorOption&,
                 const Buffer&, const TensorOption&, const Buffer&, const TensorOption&, Buffer&);
  using Three = Kernel (*)(std::shared_ptr<IQueueImpl>, const EncodedConv2DOption&,
                           const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
                           const TensorOption&, const Buffer&, const TensorOption&, Buffer&);
  RegisterKernelCreator(
      ClModule::singleton(), "EncodedConv2D",
      WrapKernelCreator<KernelImpl, EncodedConv2DKernel>(static_cast<Two>(&EncodedConv2D::Create)));
  RegisterKernelCreator(ClModule::singleton(), "EncodedConv2DSecondInput",
                        WrapKernelCreator<KernelImpl, EncodedConv2DKernel>(
                            static_cast<Three>(&EncodedConv2D::Create)));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
