/*
 * Runs a matrix product on the device with weights that were encoded beforehand. Plan is the gate:
 * it checks shapes, types, option and buffer sizes against each other and returns the Sizes that
 * the rest works from, and Verify, Compile and BeforeEnqueue each call it afresh. Compile turns
 * those sizes into program definitions and picks one of two entry points, one work-group for the
 * whole product or one per tile of rows. Before a tiled launch, BeforeEnqueue reads the slice
 * table back to the host and checks it, since its contents are unknown until then.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "mira/kernel/tensorcore/encoded.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/tc_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/tc_coef_encoder.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Encoded matrix multiply out = in0 x W with W encoded by EncodedMatMul::EncodeMatMulCoef.
// in0 is [M, K] ([K, M] with transpose_in0_), the output [M, N] ([N, M] with transpose_out_);
// `coef_option` describes W ([K, N], its 2-byte element type), `coef_offsets_option` the int32
// slice offsets [slices]. The option must hold the plan that the encoding wrote for these sizes.
class EncodedMatMulKernel : public KernelImpl {
 public:
  EncodedMatMulKernel(const EncodedMatMulOption& option, const TensorOption& input_option,
                      const Buffer& input, const TensorOption& coef_option, const Buffer& coef,
                      const TensorOption& offsets_option, const Buffer& offsets,
                      const TensorOption& output_option, Buffer& output)
      : KernelImpl("EncodedMatMul"),
        option_(option),
        options_{input_option, coef_option, offsets_option, output_option},
        buffers_{input, coef, offsets, output} {}
  ~EncodedMatMulKernel() override = default;

  // Plan throws on a mismatch, so this returns true or does not return.
  bool Verify() const override {
    Plan();
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const Sizes s = Plan();
    for (int role : {kInput, kCoef, kOutput}) {
      CheckDeviceElementType(*session, options_[role].data_type_, name(), kRoles[role], true);
    }
    // Bytes per element; Plan has already refused types of another width, so one constant serves
    // all three operands.
    const long e = 2;
    BuildOption options;
    for (const auto& [prefix, role] :
         {std::pair<const char*, int>{"IN", kInput}, {"COEF", kCoef}, {"OUT", kOutput}}) {
      options
          .AddDefinition(std::string(prefix) + "_DTYPE",
                         GetTCDataTypeCode(options_[role].data_type_))
          .AddDefinitionAutoType(std::string(prefix) + "_DTYPE_SIZE", e);
    }
    // M_SIZE is raised to 1 when there are no rows, so the program is not built with a zero row
    // count.
    options.AddDefinition("DTYPE", GetDataTypeCode(options_[kInput].data_type_))
        .AddDefinitionAutoType("VEC_SIZE", 4)
        .AddDefinitionAutoType("M_SIZE", std::max<long>(s.m, 1))
        .AddDefinitionAutoType("N_SIZE", s.n)
        .AddDefinitionAutoType("K_SIZE", s.k)
        .AddDefinitionAutoType("BLOCK_SIZE", static_cast<long>(kBlock))
        .AddDefinitionAutoType("MAX_LS_SIZE", static_cast<long>(session->local_mem_size_ / 1024))
        .AddDefinitionAutoType("LS_ALIGN_SIZE", kAlign);
    // The program carries both kernels: the whole-product one still needs tile definitions,
    // which are then the smallest.
    const bool whole = option_.need_transpose_ || s.m == 0;
    const long tile_m = whole ? 1 : option_.tile_m_;
    const long split = whole ? s.n : s.split;
    // Rows left for the last tile: M 100 with tile_m 16 leaves 4, and M 96 leaves 0.
    const long partial = whole ? 0 : s.m % tile_m;
    // Local memory for two areas, each rounded up to kAlign on its own. With K 10, tile_m 4 and
    // split 8 they take 80 and 128 bytes, so 128 + 128 = 256.
    const long need = Aligned(s.k * tile_m * e) + Aligned(2 * split * tile_m * e);
    if (need > static_cast<long>(session->local_mem_size_)) {
      throw std::runtime_error(MakeMessage(name(), " needs ", need,
                                           " bytes of local memory, the device has ",
                                           session->local_mem_size_));
    }
    CheckWorkGroupSize(*session, kBlock, name());
    // TRANSPOSE_A and TRANSPOSE_C are the negation of the option's flags: an input stored as [M,
    // K] defines TRANSPOSE_A as true.
    options.AddDefinitionAutoType("TILE_M", tile_m)
        .AddDefinitionAutoType("TILE_N", split)
        .AddDefinitionAutoType("TILE_H", 1)
        .AddDefinitionAutoType("TILE_W", tile_m)
        .AddDefinitionAutoType("TILE_N_NUM", whole ? 1L : s.slices)
        .AddDefinitionAutoType("TILE_M_PARTIAL", partial)
        .AddDefinitionAutoType("TILE_H_PARTIAL", 1)
        .AddDefinitionAutoType("TILE_W_PARTIAL", partial)
        .AddDefinitionAutoType("TRANSPOSE_A", !option_.transpose_in0_)
        .AddDefinitionAutoType("TRANSPOSE_C", !option_.transpose_out_);
    std::shared_ptr<KernelUnit> unit;
    if (whole) {
      unit = MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                           {"common.h", "tensorcore/tc_common.h", "tensorcore/encoded_matmul.cl"},
                           options, "EncodedMatMul_common");
      // This entry point takes no slice table, which is why BeforeEnqueue leaves the table
      // unchecked in this case.
      unit->SetArgs(buffers_[kInput], buffers_[kCoef], buffers_[kOutput]);
      // One work-group does the whole product; none when there are no rows.
      unit->global_ = KernelUnit::VectorToNDRange({s.m == 0 ? 0 : kBlock});
      unit->local_ = KernelUnit::VectorToNDRange({kBlock});
      return;
    }
    unit = MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                         {"common.h", "tensorcore/tc_common.h", "tensorcore/encoded_matmul.cl"},
                         options, "EncodedMatMul");
    const int k = static_cast<int>(s.k);
    // Arguments go by position, so their order must stay that of the entry point's parameters.
    // Several sizes are passed both in elements and in quarters, the quarters rounded down.
    unit->SetArgs(buffers_[kInput], buffers_[kCoef], buffers_[kOffsets], buffers_[kOutput], k / 4,
                  static_cast<int>(tile_m / 4), static_cast<int>(partial / 4),
                  static_cast<int>(s.split), static_cast<int>(s.split / 4), k,
                  static_cast<int>(tile_m), static_cast<int>(partial));
    // One work-group of kBlock items per tile of rows, a partial tile included: M 100 with tile_m
    // 16 gives (100 + 15) / 16 = 7 groups. The slices add no range dimension; their count reaches
    // the program as TILE_N_NUM.
    unit->global_ =
        KernelUnit::VectorToNDRange({kBlock, static_cast<size_t>((s.m + tile_m - 1) / tile_m)});
    unit->local_ = KernelUnit::VectorToNDRange({kBlock, 1});
  }

  // The device starts each slice at coef plus its table entry: every entry is checked first.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    const Sizes s = Plan();
    if (s.m == 0 || option_.need_transpose_) return wait;
    std::vector<int32_t> offsets(static_cast<size_t>(s.slices));
    // The copy runs after `wait`, so a table written by earlier commands is complete, and the host
    // blocks here because the loop below reads the values.
    queue->WaitFor(
        {queue->CopyDeviceToHost(offsets.data(), buffers_[kOffsets], s.slices * 4, wait)});
    const int64_t slice_bytes = SliceLayout(s).bytes;
    for (int64_t i = 0; i < s.slices; ++i) {
      // Widened to 64 bits so that adding the slice length cannot overflow.
      const int64_t at = offsets[i];
      // A slice may end exactly at the end of the buffer: with 1000-byte slices in 4000 bytes,
      // entry 3000 passes and 3004 is refused.
      if (at < 0 || at % 4 != 0 || at + slice_bytes > buffers_[kCoef].size()) {
        throw std::runtime_error(MakeMessage(name(), " slice ", i, " starts at byte ", at,
                                             ", outside the ", buffers_[kCoef].size(),
                                             "-byte coefficients for its ", slice_bytes, " bytes"));
      }
    }
    return wait;
  }

 private:
  // Indexes options_, buffers_ and kRoles alike, so the order here must match the constructor's
  // initializer lists.
  enum Role { kInput, kCoef, kOffsets, kOutput, kCount };
  static constexpr const char* kRoles[kCount] = {"input", "coefficients", "coefficient offsets",
                                                 "output"};
  // Serves both as the BLOCK_SIZE definition and as the local range, which have to agree.
  static constexpr size_t kBlock = 128;
  static constexpr long kAlign = 64;
  // Handed to the planner in Plan, whose result must equal the option's; a changed value can make
  // Plan refuse options that it accepts now.
  static constexpr int64_t kBudget = 1376256;

  // `split` is the number of output columns per slice. It stays 0 when m is 0, because Plan
  // returns before planning.
  struct Sizes {
    long m, n, k, split, slices;
  };

  // Rounds up to a multiple of kAlign: 64 stays 64, 65 becomes 128.
  static long Aligned(long bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

  // Layout of a single slice, split by K. kHalf stands for whichever type the weights have, as
  // Plan admits only 2-byte types. Needs a planned `split`, so callers deal with m == 0 first.
  static TcCoefLayout SliceLayout(const Sizes& s) {
    return MakeTcCoefLayout(TensorOption(Shape({s.split, s.k, 1, 1}), DataType::kHalf), false,
                            false, -1);
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(name() + " " + what);
  }

  // Checks run from shapes to types to plan to memory, since each stage relies on the one before:
  // the byte counts at the end need the split, and the split needs valid sizes.
  Sizes Plan() const {
    const Shape& in = options_[kInput].shape_;
    const Shape& w = options_[kCoef].shape_;
    const Shape& out = options_[kOutput].shape_;
    if (in.ndim() != 2 || w.ndim() != 2 || out.ndim() != 2) {
      Fail("needs two-dimensional input, weights and output, got " + in.Str() + ", " + w.Str() +
           ", " + out.Str());
    }
    Sizes s{};
    s.m = option_.transpose_in0_ ? in[1] : in[0];
    s.k = option_.transpose_in0_ ? in[0] : in[1];
    s.n = w[1];
    // N and K must be at least 1, while M may be 0, which is an empty product and not an error.
    if (w[0] != s.k || s.k < 1 || s.n < 1)
      Fail("weights " + w.Str() + " do not take input " + in.Str());
    const std::vector<long> expected =
        option_.transpose_out_ ? std::vector<long>{s.n, s.m} : std::vector<long>{s.m, s.n};
    if (out.dims() != expected) Fail("output " + out.Str() + " should be " + Shape(expected).Str());
    const DataType type = options_[kCoef].data_type_;
    if (TypeTraitsHelper::GetSize(type) != 2 || options_[kInput].data_type_ != type ||
        options_[kOutput].data_type_ != type) {
      Fail("needs input, weights and output of one 2-byte element type");
    }
    if (option_.fuse_relu1_ || option_.rescale_ || option_.rescale_pcq_) {
      Fail("cannot fuse post-operations: the device program applies none");
    }
    if (options_[kOffsets].data_type_ != DataType::kInt32 ||
        options_[kOffsets].shape_.ndim() != 1) {
      Fail("coefficient offsets must be int32 [slices]");
    }
    s.slices = options_[kOffsets].shape_[0];
    // Without rows neither the option's plan nor the buffers are checked, as nothing will be
    // launched.
    if (s.m == 0) return s;
    const auto [tile_m, split, need_transpose] =
        NeedInsertTransposeForIn0AndOut(s.m, s.n, s.k, kBudget, 2);
    // The plan is computed again and compared, because the coefficients are laid out by it. The
    // table must have one entry per slice: N 64 with split 16 needs 4.
    if (tile_m != option_.tile_m_ || need_transpose != option_.need_transpose_ ||
        s.slices != s.n / split) {
      Fail(MakeMessage("option was not planned for M ", s.m, ", N ", s.n, ", K ", s.k,
                       ": encode the coefficients for these sizes"));
    }
    if (need_transpose && !(option_.transpose_in0_ && option_.transpose_out_)) {
      Fail("case needs input 0 and the output transposed");
    }
    s.split = split;
    // K and N are at least 1, so this limit also keeps M and K themselves within the int arguments
    // that Compile passes.
    const int64_t elements = std::max(s.m * s.k, s.m * s.n);
    if (elements >= (int64_t{1} << 31)) Fail("operands exceed the kernel's 32-bit indices");
    const auto check = [&](int role, int64_t count) {
      CheckOperandBytes(options_[role], buffers_[role], count, INT64_MAX, name(), kRoles[role]);
    };
    check(kInput, s.m * s.k);
    check(kOutput, s.m * s.n);
    CheckOperandBytes(options_[kOffsets], buffers_[kOffsets], s.slices, INT64_MAX, name(),
                      kRoles[kOffsets]);
    // The whole-product case holds one encoded slice, the tiled case one per table entry: 4 slices
    // of 1000 bytes need 4000. This bounds the total only; where each slice starts is checked in
    // BeforeEnqueue.
    const int64_t coef_bytes = SliceLayout(s).bytes * (need_transpose ? 1 : s.slices);
    if (buffers_[kCoef].IsEmpty() || buffers_[kCoef].size() < coef_bytes) {
      Fail(MakeMessage("coefficients need ", coef_bytes, " encoded bytes, the buffer holds ",
                       buffers_[kCoef].IsEmpty() ? 0 : buffers_[kCoef].size()));
    }
    return s;
  }

  EncodedMatMulOption option_;
  TensorOption options_[kCount];
  Buffer buffers_[kCount];
};

namespace {

// The initializer runs during static initialization, which makes the kernel known to the module
// without an explicit call.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "EncodedMatMul",
                        WrapKernelCreator<KernelImpl, EncodedMatMulKernel>(&EncodedMatMul::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
