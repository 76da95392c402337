/*
 * Runs a GPT-J transformer block on an OpenCL device, either over a whole sequence or for one new
 * token against key and value caches. Both kernels collect their operands by position, then
 * Compile validates shapes, derives sizes and creates a chain of units that pass results through
 * the output buffers. BeforeEnqueue reads the offset tables and positions back from the device and
 * checks them with the sizes Compile stored, so Compile has to come first. The common base holds
 * the operands, the model sizes and the record layouts of the tables.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/transformers/transformer.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/tc_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/tc_coef_encoder.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Encoded weights come in units of 128 output channels, and the embedding must divide by 256, so
// an embedding always holds an even number of tiles.
constexpr long kTile = 128;
constexpr long kHead = 256;
constexpr size_t kWorkGroup = 64;

// The operands shared by both forms, in order: hidden state, layer-norm scale and bias, rotary
// table and positions, the six encoded groups (q, k, v, fc3, fc4, fc5), four offset tables,
// condition flags and additive mask.
enum Input {
  // Take stores operands by arrival order, so this order must equal that of the creator's
  // parameters. kInputs stays last: it is the count, 17, that separates inputs from outputs.
  kHidden,
  kLnScale,
  kLnBias,
  kRopeTable,
  kPositions,
  kCoefQ,
  kCoefK,
  kCoefV,
  kCoefFc3,
  kCoefFc4,
  kCoefFc5,
  kOffsetsQkv,
  kOffsetsFc3,
  kOffsetsFc4,
  kOffsetsFc5,
  kFlags,
  kMask,
  kInputs
};

// Indexed by Input, so a new role needs its name at the same position.
const char* const kInputNames[kInputs] = {
    "hidden",      "ln_scale",    "ln_bias",     "rope_table", "positions", "coef_q",
    "coef_k",      "coef_v",      "coef_fc3",    "coef_fc4",   "coef_fc5",  "qkv_offsets",
    "fc3_offsets", "fc4_offsets", "fc5_offsets", "flags",      "mask"};

// Shared checks and build definitions of the two GPT-J kernels.
class GPTJKernelBase : public KernelImpl {
 protected:
  explicit GPTJKernelBase(const std::string& name) : KernelImpl(name) {}

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(name() + " " + what);
  }

  void ExpectShape(const TensorOption& option, const std::vector<long>& dims, DataType type,
                   const char* what) const {
    // Both the extents and the type must match exactly; a larger tensor is refused too. The type
    // appears in the message as its enum number.
    if (option.shape_.dims() != dims || option.data_type_ != type) {
      Fail(MakeMessage(what, " must be ", Shape(dims).Str(), " of type ", static_cast<int>(type),
                       ", got ", option.shape_.Str(), " of type ",
                       static_cast<int>(option.data_type_)));
    }
  }

  // n_embed, n_inner and the rotary table from the operands; weights need a 2-byte type.
  void CheckModel(const TensorOption* in, long n_inner) {
    // The rotary length must already be set by TakeSettings, because the table is compared with it
    // below. A scale tensor that is not one-dimensional yields -1, which the next test rejects.
    n_embed_ = in[kLnScale].shape_.ndim() == 1 ? in[kLnScale].shape_[0] : -1;
    if (n_embed_ < kHead || n_embed_ % kHead != 0) {
      Fail(MakeMessage("needs n_embed a positive multiple of 256, got ", n_embed_));
    }
    n_inner_ = n_inner;
    // Callers pass -1 when the GELU output has the wrong rank, and that fails here as well. An
    // embedding of 4096 needs an inner size of 16384.
    if (n_inner_ != 4 * n_embed_) {
      Fail(MakeMessage("needs n_inner = 4 x n_embed, got ", n_inner_, " for ", n_embed_));
    }
    ExpectShape(in[kLnBias], {n_embed_}, DataType::kFloat, "ln_bias");
    ExpectShape(in[kLnScale], {n_embed_}, DataType::kFloat, "ln_scale");
    const Shape& rope = in[kRopeTable].shape_;
    // The rank is tested first because the following terms read two extents. A rotary length of 64
    // is accepted, while 65 and 258 are not.
    if (rope.ndim() != 2 || rope[0] < 1 || rope[1] != option_rope_length_ ||
        option_rope_length_ < 2 || option_rope_length_ % 2 != 0 || option_rope_length_ > kHead ||
        in[kRopeTable].data_type_ != DataType::kHalf) {
      Fail(MakeMessage("needs a half rotary table [positions, ", option_rope_length_,
                       "] with an even rotary length up to 256, got ", rope.Str()));
    }
  }

  // Byte size of one encoded unit of a group of `channels` input channels.
  static int64_t UnitBytes(long channels) {
    // A unit is laid out as a half weight tensor with 128 outputs, the given inputs and a 1 x 1
    // window, so its size depends on the channel count alone.
    return MakeTcCoefLayout(TensorOption(Shape({kTile, channels, 1, 1}), DataType::kHalf), false,
                            false, -1)
        .bytes;
  }

  // Offset tables and their coefficient buffers, read back and checked before the device
  // follows them: every unit must lie inside its group's bytes.
  void CheckTables(std::shared_ptr<QueueImpl> queue, const ClEventVector& wait) const {
    // Entry counts and record layouts come from the members that Compile fills in. A coef of -1
    // means the group varies inside a record and is asked from QkvCoef. With an embedding of 4096
    // the qkv table has 128 entries in 32 records, and the fc4 table has 512 entries, 16 for each
    // tile, whose units take 1024 input channels.
    const struct {
      int table, coef;
      long channels;
      int64_t entries;
      int stride, used;  // entries per record, of which the first `used` are offsets
    } tables[] = {
        {kOffsetsQkv, -1, n_embed_, 4 * (n_embed_ / kTile), 4, qkv_used_},
        {kOffsetsFc3, kCoefFc3, n_embed_, fc3_table_entries_, fc3_record_, fc3_used_},
        {kOffsetsFc4, kCoefFc4, n_inner_ / 16, 16 * (n_embed_ / kTile), 1, 1},
        {kOffsetsFc5, kCoefFc5, n_embed_, n_embed_ / kTile, 1, 1},
    };
    for (const auto& t : tables) {
      std::vector<int32_t> entries(static_cast<size_t>(t.entries));
      // The copy waits for the caller's events and the host then waits for the copy, so the
      // entries are complete before the loop reads them. Each entry takes 4 bytes.
      queue->WaitFor(
          {queue->CopyDeviceToHost(entries.data(), in_buffers_[t.table], t.entries * 4, wait)});
      for (int64_t i = 0; i < t.entries; ++i) {
        // Entries past the used part of a record are skipped and may hold anything. With records
        // of 8 and 6 used, entry 14 is slot 6 and is not checked, while entry 13 is slot 5 and is.
        const int64_t slot = i % t.stride;
        if (slot >= t.used) continue;
        // qkv records: q (or k from the second half in the block form), k, v.
        int coef = t.coef;
        if (coef < 0) coef = QkvCoef(i / t.stride, slot);
        if (coef < 0) continue;
        // Widened to 64 bits so that adding the unit size cannot overflow the 32-bit entry type.
        const int64_t at = entries[i];
        const int64_t bytes = UnitBytes(t.channels);
        // A unit may end exactly at the end of its buffer: in 1000 bytes a 600-byte unit can start
        // at 400 but not at 404. Offsets must also be multiples of 4.
        if (at < 0 || at % 4 != 0 || at + bytes > in_buffers_[coef].size()) {
          Fail(MakeMessage(kInputNames[t.table], " entry ", i, " is ", at, ", outside the ",
                           in_buffers_[coef].size(), "-byte ", kInputNames[coef], " for a ", bytes,
                           "-byte unit"));
        }
      }
    }
  }

  // The positions read from the device index the rotary table: checked first.
  void CheckPositions(std::shared_ptr<QueueImpl> queue, const ClEventVector& wait,
                      int64_t count) const {
    std::vector<int32_t> positions(static_cast<size_t>(count));
    queue->WaitFor(
        {queue->CopyDeviceToHost(positions.data(), in_buffers_[kPositions], count * 4, wait)});
    // Valid positions are 0 to rows - 1, so a table of 2048 rows accepts 2047 and refuses 2048.
    const int64_t rows = in_options_[kRopeTable].shape_[0];
    for (int64_t t = 0; t < count; ++t) {
      if (positions[t] < 0 || positions[t] >= rows) {
        Fail(MakeMessage("position ", t, " is ", positions[t], ", outside the ", rows,
                         "-row rotary table"));
      }
    }
  }

  // The settings both option records share.
  template <typename Option>
  void TakeSettings(const Option& option) {
    // Has to run before CheckModel, which relies on the rotary length copied here.
    eps_ = option.eps_;
    rev_div_scale_ = option.rev_div_scale_;
    select_val_ = option.select_val_;
    option_rope_length_ = option.rope_length_;
  }

  // The (tensor option, buffer) pairs of a request: the inputs, then the outputs.
  void Take() {}
  template <typename... Rest>
  void Take(const TensorOption& option, const Buffer& buffer, const Rest&... rest) {
    // Each call consumes one pair and recurses on the rest until the empty overload ends it. The
    // first 17 pairs fill the fixed arrays; later ones are appended, so the first output lands at
    // index 0 and the Output enums index the vectors directly.
    if (taken_ < kInputs) {
      in_options_[taken_] = option;
      in_buffers_[taken_] = buffer;
    } else {
      out_options_.push_back(option);
      out_buffers_.push_back(buffer);
    }
    ++taken_;
    Take(rest...);
  }

  // Which coefficient group entry `slot` of qkv record `record` addresses (-1: none).
  virtual int QkvCoef(int64_t record, int64_t slot) const = 0;

  // Each pair is a role and the number of elements its buffer must provide. The encoded groups are
  // absent from the callers' lists because their sizes follow from the offsets, and CheckTables
  // bounds those.
  void CheckBuffers(const std::vector<std::pair<int, int64_t>>& inputs,
                    const std::vector<std::pair<int, int64_t>>& outputs) const {
    for (const auto& [role, count] : inputs) {
      CheckOperandBytes(in_options_[role], in_buffers_[role], count, INT64_MAX, name(),
                        kInputNames[role]);
    }
    for (const auto& [role, count] : outputs) {
      CheckOperandBytes(out_options_[role], out_buffers_[role], count, INT64_MAX, name(),
                        MakeMessage("output ", role));
    }
  }

  void AddCommonDefinitions(BuildOption& options, const SessionImpl& session) const {
    // MAX_LS_SIZE is in units of 1024 bytes, so 65536 bytes of local memory become 64.
    options.AddDefinitionAutoType("WORKGROUP_SIZE", static_cast<long>(kWorkGroup))
        .AddDefinitionAutoType("MAX_LS_SIZE", static_cast<long>(session.local_mem_size_ / 1024))
        .AddDefinitionAutoType("COMPRESS_MODE", 0)
        .AddDefinitionAutoType("CACHE_MODE", 0)
        .AddDefinitionAutoType("REV_DIV_SCALE", rev_div_scale_)
        .AddDefinitionAutoType("SELECT_VAL", select_val_)
        .AddDefinitionAutoType("ROPE_LENGTH", static_cast<long>(option_rope_length_))
        .AddDefinitionAutoType("ROPE_WIDTH", static_cast<long>(option_rope_length_))
        .AddDefinition("INDICES_TYPE", "int")
        .AddDefinitionAutoType("EPS", eps_);
  }

  std::shared_ptr<KernelUnit> Unit(std::shared_ptr<SessionImpl> session, const char* source,
                                   const BuildOption& options, const char* kernel, size_t groups) {
    // The units share one option text, so each program is keyed by its entry point too.
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), kernel, "test"),
                      {"common.h", "tensorcore/tc_common.h", "tensorcore/gptj_common.h", source},
                      options, kernel);
    // The groups argument counts work-groups, not work items: 32 groups make a range of 2048. Zero
    // groups give an empty range, which both kernels use when there is no token.
    unit->global_ = KernelUnit::VectorToNDRange({groups * kWorkGroup});
    unit->local_ = KernelUnit::VectorToNDRange({kWorkGroup});
    return unit;
  }

  int taken_ = 0;
  TensorOption in_options_[kInputs];
  Buffer in_buffers_[kInputs];
  std::vector<TensorOption> out_options_;
  std::vector<Buffer> out_buffers_;
  long n_embed_ = 0;
  long n_inner_ = 0;
  // The record sizes below start with the block form's layout, in which each fc3 entry is an
  // offset and three of four qkv entries are used. The decode form overwrites them in Compile;
  // CheckTables reads them later.
  int64_t fc3_table_entries_ = 0;
  int fc3_record_ = 1;
  int fc3_used_ = 1;
  int qkv_used_ = 3;
  int32_t option_rope_length_ = 0;
  float eps_ = 0, rev_div_scale_ = 0, select_val_ = 0;
};

// The block form over a whole sequence. Outputs, in order: layer-norm output [n_embed,
// token_pad], rotary rows [token_pad, rope_length], q [n_embed, token_pad], key and value caches
// [n_embed, token_max], GELU output [n_inner, token_pad], attention output and fc4 result
// [n_embed, token_pad], float partial sums [n_embed / 128, 2, 128, token_pad], half scratch [the
// larger of n_embed / 128 x token_pad / 2 x token and n_embed x token_pad], block output [token,
// n_embed]. Offset tables:
// block_qkv_offsets_, block_fc3_offsets_, fc4_offsets_, fc5_offsets_; flags and mask [token,
// cond_stride].
class GPTJBlockKernel : public GPTJKernelBase {
 public:
  // These values index out_options_ and out_buffers_, so they must follow the order in which the
  // creator passes the outputs.
  enum Output {
    kLnOut,
    kRopeRows,
    kQ,
    kKCache,
    kVCache,
    kGelu,
    kAttention,
    kFc4,
    kPartial,
    kScores,
    kOutput,
    kOutputs
  };

  template <typename... Rest>
  GPTJBlockKernel(const GPTJBlockOption& option, const Rest&... rest)
      : GPTJKernelBase("GPTJBlock"), option_(option) {
    Take(rest...);
  }

  // The checks are left to Compile because they also store the sizes they derive, which this const
  // method could not do.
  bool Verify() const override { return true; }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    TakeSettings(option_);
    const Shape& hidden = in_options_[kHidden].shape_;
    if (hidden.ndim() != 2) Fail("hidden state must be [token, n_embed], got " + hidden.Str());
    token_ = hidden[0];
    // There is no option field for the inner size here; it is taken from the first extent of the
    // GELU output and then checked against the embedding.
    CheckModel(in_options_,
               out_options_[kGelu].shape_.ndim() == 2 ? out_options_[kGelu].shape_[0] : -1);
    ExpectShape(in_options_[kHidden], {token_, n_embed_}, DataType::kHalf, "hidden");
    CheckWorkGroupSize(*session, kWorkGroup, name());
    if (token_ == 0) {
      // No tokens: one unit with no work-groups, so that the launch is a no-op.
      BuildOption options;
      AddCommonDefinitions(options, *session);
      options.AddDefinitionAutoType("EMBEDDING", n_embed_)
          .AddDefinitionAutoType("TOKEN", 0)
          .AddDefinitionAutoType("TOKEN_PAD", 0)
          .AddDefinitionAutoType("LN_ROW_NUMS", 1);
      // This path returns before the other shapes are examined, so the remaining members keep
      // their initial values. Setting empty_ keeps BeforeEnqueue from using them.
      Unit(session, "tensorcore/gptj_layernorm.cl", options, "GPTJLayernorm", 0)
          ->SetArgs(in_buffers_[kHidden], in_buffers_[kLnScale], in_buffers_[kLnBias],
                    out_buffers_[kLnOut]);
      empty_ = true;
      return;
    }
    const Shape& q = out_options_[kQ].shape_;
    token_pad_ = q.ndim() == 2 ? q[1] : -1;
    // For 10 tokens a pad of 10, 12 or 64 passes and 11 fails; for 1 token the smallest pad is 2.
    // For 128 tokens nothing but 128 passes, which lets the layer-norm step below divide the pad
    // by its two rows without a remainder.
    if (token_pad_ < token_ || token_pad_ < 2 || token_pad_ % 2 != 0 ||
        (token_ % 64 == 0 && token_pad_ != token_)) {
      Fail(MakeMessage("needs an even token_pad of at least 2 and token ", token_,
                       " (equal to token when token is a multiple of 64), got ", q.Str()));
    }
    const Shape& cache = out_options_[kKCache].shape_;
    token_max_ = cache.ndim() == 2 ? cache[1] : -1;
    if (token_max_ < token_pad_)
      Fail("key cache rows must hold token_pad columns, got " + cache.Str());
    const long nb128 = n_embed_ / kTile;
    const auto half = DataType::kHalf;
    ExpectShape(out_options_[kLnOut], {n_embed_, token_pad_}, half, "layer-norm output");
    ExpectShape(out_options_[kRopeRows], {token_pad_, option_rope_length_}, half, "rotary rows");
    ExpectShape(out_options_[kQ], {n_embed_, token_pad_}, half, "q");
    ExpectShape(out_options_[kKCache], {n_embed_, token_max_}, half, "key cache");
    ExpectShape(out_options_[kVCache], {n_embed_, token_max_}, half, "value cache");
    ExpectShape(out_options_[kAttention], {n_embed_, token_pad_}, half, "attention output");
    ExpectShape(out_options_[kFc4], {n_embed_, token_pad_}, half, "fc4 result");
    ExpectShape(out_options_[kPartial], {nb128, 2, kTile, token_pad_}, DataType::kFloat,
                "partial sums");
    // Scratch: the scores of the variants, then the fc5 result [n_embed, token_pad].
    const long scratch = std::max(nb128 * (token_pad_ / 2) * token_, n_embed_ * token_pad_);
    // The extent must match exactly. Halving the pad cancels out of the comparison, so the scores
    // are the larger term once token exceeds 256, whatever the embedding. With embedding 4096, 100
    // tokens and a pad of 128 the terms are 204800 and 524288, and the second one counts.
    ExpectShape(out_options_[kScores], {scratch}, half, "scratch");
    ExpectShape(out_options_[kOutput], {token_, n_embed_}, half, "output");
    ExpectShape(in_options_[kPositions], {token_}, DataType::kInt32, "positions");
    const Shape& flags = in_options_[kFlags].shape_;
    // Rows may be wider than the token count; flags and mask must share the same stride, since one
    // COND_STRIDE describes both.
    cond_stride_ = flags.ndim() == 2 ? flags[1] : -1;
    if (cond_stride_ < token_)
      Fail("flags must be [token, cond_stride >= token], got " + flags.Str());
    ExpectShape(in_options_[kFlags], {token_, cond_stride_}, DataType::kUInt8, "flags");
    ExpectShape(in_options_[kMask], {token_, cond_stride_}, half, "mask");
    // CheckTables uses this count too. An inner size of 16384 gives 128 entries.
    fc3_table_entries_ = n_inner_ / kTile;
    ExpectShape(in_options_[kOffsetsQkv], {4 * nb128}, DataType::kInt32, "qkv_offsets");
    ExpectShape(in_options_[kOffsetsFc3], {fc3_table_entries_}, DataType::kInt32, "fc3_offsets");
    ExpectShape(in_options_[kOffsetsFc4], {16 * nb128}, DataType::kInt32, "fc4_offsets");
    ExpectShape(in_options_[kOffsetsFc5], {nb128}, DataType::kInt32, "fc5_offsets");
    CheckBuffers({{kHidden, token_ * n_embed_},
                  {kLnScale, n_embed_},
                  {kLnBias, n_embed_},
                  {kRopeTable, in_options_[kRopeTable].shape_.size()},
                  {kPositions, token_},
                  {kOffsetsQkv, 4 * nb128},
                  {kOffsetsFc3, fc3_table_entries_},
                  {kOffsetsFc4, 16 * nb128},
                  {kOffsetsFc5, nb128},
                  {kFlags, token_ * cond_stride_},
                  {kMask, token_ * cond_stride_}},
                 {{kLnOut, n_embed_ * token_pad_},
                  {kRopeRows, token_pad_ * option_rope_length_},
                  {kQ, n_embed_ * token_pad_},
                  {kKCache, n_embed_ * token_max_},
                  {kVCache, n_embed_ * token_max_},
                  {kGelu, n_inner_ * token_pad_},
                  {kAttention, n_embed_ * token_pad_},
                  {kFc4, n_embed_ * token_pad_},
                  {kPartial, nb128 * 2 * kTile * token_pad_},
                  {kScores, scratch},
                  {kOutput, token_ * n_embed_}});

    // Scores live in local memory while they fit, beside one score row per work-item.
    const int64_t row_scratch = static_cast<int64_t>(kWorkGroup) * token_ * 4;
    // With 65536 bytes of local memory, 126 tokens and a pad of 126 need 32256 + 31752 + 128 bytes
    // and keep the local variant. At 128 tokens both parts are 32768, and the extra 128 bytes tip
    // the choice to a variant that needs the row scratch alone.
    const int64_t local_scores = (token_pad_ / 2) * token_ * 4;
    const int64_t limit = static_cast<int64_t>(session->local_mem_size_);
    const char* gemm = "GPTJGEMMs_kz16_global";
    if (row_scratch + local_scores + 128 > limit) {
      gemm = token_pad_ <= 1024 ? "GPTJGEMMs_kz16_global_bigger512"
                                : "GPTJGEMMs_kz16_global_bigger1024";
      // The row scratch is needed in either case, so a token count too large for it has no
      // fallback. With 65536 bytes, 255 tokens still pass and 256 fail.
      if (row_scratch + 128 > limit) {
        Fail(MakeMessage("needs ", row_scratch, " bytes of local memory for ", token_,
                         " tokens, the device has ", limit));
      }
    }

    // Past 512 and 1024 token columns the layer and residual steps take the variants that stage
    // less in local memory.
    const char* fcs = token_pad_ > 512 ? "GPTJFCs_global_bigger512" : "GPTJFCs_global";
    // The limits are exclusive: a pad of 1024 still takes the bigger512 variant, and 1026 is the
    // first even pad to take bigger1024.
    const char* adds = token_pad_ > 1024  ? "GPTJAdds_bigger1024"
                       : token_pad_ > 512 ? "GPTJAdds_bigger512"
                                          : "GPTJAdds";

    BuildOption options;
    AddCommonDefinitions(options, *session);
    // Layer norm handles two rows in a work-group when token is a multiple of 64 and one
    // otherwise: 128 tokens launch 64 groups, while 100 tokens padded to 104 launch 104.
    const long ln_rows = token_ % 64 == 0 ? 2 : 1;
    options.AddDefinitionAutoType("EMBEDDING", n_embed_)
        .AddDefinitionAutoType("TOKEN", token_)
        .AddDefinitionAutoType("TOKEN_PAD", token_pad_)
        .AddDefinitionAutoType("TOKEN_MAX", token_max_)
        .AddDefinitionAutoType("LN_ROW_NUMS", ln_rows)
        .AddDefinitionAutoType("OZ_HEIGHT_V", kTile)
        .AddDefinitionAutoType("TILE_WIDTH", kHead)
        .AddDefinitionAutoType("CHANNEL_FC_IN", n_inner_)
        .AddDefinitionAutoType("CHANNEL_FC_IN5", n_embed_)
        .AddDefinitionAutoType("WEIGHT_OZ4", kTile)
        .AddDefinitionAutoType("WEIGHT_OZ5", kTile)
        .AddDefinitionAutoType("COND_STRIDE", cond_stride_)
        .AddDefinitionAutoType("BETA_SM", 1.0f)
        .AddDefinitionAutoType("PARTIAL_CACHE_SIZE", 0)
        .AddDefinitionAutoType("COMPRESSED_DATA_SIZE_Q", option_.compressed_size_q_)
        .AddDefinitionAutoType("COMPRESSED_DATA_SIZE_K", option_.compressed_size_k_)
        .AddDefinitionAutoType("COMPRESSED_DATA_SIZE_V", option_.compressed_size_v_)
        .AddDefinitionAutoType("COMPRESSED_DATA_SIZE_3", option_.compressed_size_fc3_)
        .AddDefinitionAutoType("COMPRESSED_DATA_SIZE_4", option_.compressed_size_fc4_)
        .AddDefinitionAutoType("COMPRESSED_DATA_SIZE_5", option_.compressed_size_fc5_);
    // The block's quantisation scales are 1 and its zero points 0: activations are half.
    for (const char* scale :
         {"SCALE_LN_OUT", "SCALE_FC_WT0", "SCALE_FC_WT1", "SCALE_FC_WT2", "SCALE_FC_WT3",
          "SCALE_FC_WT4", "SCALE_FC_WT5", "SCALE_FC_OUT0", "SCALE_FC_OUT1", "SCALE_FC_OUT2",
          "SCALE_FC_OUT3", "SCALE_FC_OUT4", "SCALE_FC_OUT5", "SCALE_GEMM_OUT0", "SCALE_GEMM_OUT1",
          "SCALE_SM_OUT"}) {
      options.AddDefinitionAutoType(scale, 1.0f);
    }
    for (const char* zp :
         {"ZP_LN_OUT", "ZP_FC_OUT0", "ZP_FC_OUT1", "ZP_FC_OUT2", "ZP_FC_OUT3", "ZP_FC_OUT4",
          "ZP_FC_OUT5", "ZP_GEMM_OUT0", "ZP_GEMM_OUT1", "ZP_SM_OUT"}) {
      options.AddDefinitionAutoType(zp, 0);
    }
    const auto& in = in_buffers_;
    const auto& out = out_buffers_;
    // The units are created in the order of their data: the fully connected step reads the
    // normalised state and rotary rows, the attention step reads q, the caches and the GELU
    // output, and the last step reads the attention and fc4 results. Moving one would make it read
    // buffers not yet written.
    Unit(session, "tensorcore/gptj_layernorm.cl", options, "GPTJLayernorm", token_pad_ / ln_rows)
        ->SetArgs(in[kHidden], in[kLnScale], in[kLnBias], out[kLnOut]);
    std::shared_ptr<KernelUnit> rope =
        Unit(session, "tensorcore/gptj_rope.cl", options, "GPTJRope", 1);
    rope->SetArgs(in[kRopeTable], in[kPositions], out[kRopeRows], static_cast<int>(token_),
                  static_cast<int>(token_pad_));
    // Replaces the one-dimensional range from Unit with one work-group for each padded row, so the
    // group count given above is not what is launched.
    rope->global_ = KernelUnit::VectorToNDRange({kWorkGroup, static_cast<size_t>(token_pad_)});
    rope->local_ = KernelUnit::VectorToNDRange({kWorkGroup, 1});
    Unit(session, "tensorcore/gptj_fcs.cl", options, fcs, nb128)
        ->SetArgs(out[kLnOut], in[kCoefQ], in[kCoefK], in[kCoefV], in[kCoefFc3], in[kOffsetsQkv],
                  in[kOffsetsFc3], out[kRopeRows], out[kQ], out[kKCache], out[kVCache], out[kGelu]);
    // One work-group for each 128-channel tile of the embedding, like the steps before and after
    // it. The scratch buffer passed last is handed to the next unit as well, where it holds the
    // fc5 result, so the two uses must not overlap in time.
    Unit(session, "tensorcore/gptj_gemm.cl", options, gemm, nb128)
        ->SetArgs(out[kQ], out[kKCache], out[kVCache], out[kGelu], in[kFlags], in[kMask],
                  in[kCoefFc4], in[kOffsetsFc4], out[kAttention], out[kFc4], out[kPartial],
                  out[kScores]);
    // The original hidden state comes in again here, next to the attention and fc4 results, so its
    // buffer must keep its contents until this unit has run.
    Unit(session, "tensorcore/gptj_add.cl", options, adds, nb128)
        ->SetArgs(out[kAttention], out[kFc4], in[kHidden], in[kCoefFc5], in[kOffsetsFc5],
                  out[kOutput], out[kScores]);
  }

  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // After an empty Compile the table sizes were never set, so there is nothing to check.
    if (empty_) return wait;
    CheckTables(queue, wait);
    CheckPositions(queue, wait, token_);
    return wait;
  }

 private:
  // Record r: q tiles below n_embed / 256 records, k tiles from there; entry 2 is v.
  int QkvCoef(int64_t record, int64_t slot) const override {
    // With an embedding of 4096 there are 32 records: in records 0 to 15 the first two slots
    // address q, in 16 to 31 they address k. Slot 3 never arrives here because qkv_used_ stays 3.
    if (slot == 2) return kCoefV;
    return record < n_embed_ / kHead ? kCoefQ : kCoefK;
  }

  GPTJBlockOption option_;
  // Filled by Compile from the operand shapes: the real token count, the padded count, the cache's
  // columns and the row width of flags and mask.
  long token_ = 0, token_pad_ = 0, token_max_ = 0, cond_stride_ = 0;
  bool empty_ = false;
};

// The decode form, one new token against the caches. Outputs, in order: layer-norm output
// [n_embed], rotary row [rope_length], key and value caches [n_embed, max_token], GELU output
// [n_inner], attention output [n_embed], block output [n_embed]. The hidden state is [n_embed]
// and positions [1] the new token's rotary row; offset tables: decode_qkv_offsets_,
// decode_fc3_offsets_, fc4_offsets_, fc5_offsets_; flags and mask [rows >= token, cond_stride >=
// token], row token - 1 read. The option's token_ counts the cached tokens, the new one included.
class GPTJDecodeKernel : public GPTJKernelBase {
 public:
  // Shares names with the block form's enum but not values: kKCache is 2 here and 3 there, since
  // this form has no q output.
  enum Output { kLnOut, kRopeRow, kKCache, kVCache, kGelu, kAttention, kOutput, kOutputs };

  template <typename... Rest>
  GPTJDecodeKernel(const GPTJDecodeOption& option, const Rest&... rest)
      : GPTJKernelBase("GPTJDecode"), option_(option) {
    Take(rest...);
  }

  bool Verify() const override { return true; }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    TakeSettings(option_);
    // All four qkv slots are used here, the last one for fc3, and fc3 records hold 6 offsets in 8
    // entries. Together they cover the whole group: for an embedding of 4096, 32 units from the
    // qkv table and 96 from the fc3 table make the 128 tiles of the inner size 16384.
    qkv_used_ = 4;
    fc3_record_ = 8;
    fc3_used_ = 6;
    CheckModel(in_options_,
               out_options_[kGelu].shape_.ndim() == 1 ? out_options_[kGelu].shape_[0] : -1);
    const auto half = DataType::kHalf;
    ExpectShape(in_options_[kHidden], {n_embed_}, half, "hidden");
    const Shape& cache = out_options_[kKCache].shape_;
    max_token_ = cache.ndim() == 2 ? cache[1] : -1;
    token_ = option_.token_;
    // The count includes the new token, so it may equal the cache's capacity but not exceed it.
    // Zero is accepted and leads to the empty launch below.
    if (token_ < 0 || token_ > max_token_) {
      Fail(MakeMessage("token ", token_, " must lie in 0 to the cache's ", max_token_));
    }
    const long nb128 = n_embed_ / kTile;
    ExpectShape(out_options_[kLnOut], {n_embed_}, half, "layer-norm output");
    ExpectShape(out_options_[kRopeRow], {option_rope_length_}, half, "rotary row");
    ExpectShape(out_options_[kKCache], {n_embed_, max_token_}, half, "key cache");
    ExpectShape(out_options_[kVCache], {n_embed_, max_token_}, half, "value cache");
    ExpectShape(out_options_[kAttention], {n_embed_}, half, "attention output");
    ExpectShape(out_options_[kOutput], {n_embed_}, half, "output");
    ExpectShape(in_options_[kPositions], {1}, DataType::kInt32, "positions");
    const Shape& flags = in_options_[kFlags].shape_;
    cond_stride_ = flags.ndim() == 2 ? flags[1] : -1;
    // More rows than tokens are allowed, so the same flags and mask can serve a growing token
    // count.
    if (flags.ndim() != 2 || flags[0] < token_ || cond_stride_ < token_) {
      Fail("flags must be [rows >= token, cond_stride >= token], got " + flags.Str());
    }
    ExpectShape(in_options_[kFlags], {flags[0], cond_stride_}, DataType::kUInt8, "flags");
    ExpectShape(in_options_[kMask], {flags[0], cond_stride_}, half, "mask");
    fc3_table_entries_ = n_inner_ / kTile;
    ExpectShape(in_options_[kOffsetsQkv], {4 * nb128}, DataType::kInt32, "qkv_offsets");
    ExpectShape(in_options_[kOffsetsFc3], {fc3_table_entries_}, DataType::kInt32, "fc3_offsets");
    ExpectShape(in_options_[kOffsetsFc4], {16 * nb128}, DataType::kInt32, "fc4_offsets");
    ExpectShape(in_options_[kOffsetsFc5], {nb128}, DataType::kInt32, "fc5_offsets");
    CheckWorkGroupSize(*session, kWorkGroup, name());
    // Grows with the cache's capacity and not with the current token, so a cache that passes once
    // passes at later steps too. A capacity of 2048 needs 9216 + 1536 + 512 = 11264 bytes.
    const int64_t need = 4 * (kHead + max_token_) + 4 * 3 * kTile + 2 * 4 * kWorkGroup;
    if (need > static_cast<int64_t>(session->local_mem_size_)) {
      Fail(MakeMessage("needs ", need, " bytes of local memory, the device has ",
                       session->local_mem_size_));
    }
    BuildOption options;
    AddCommonDefinitions(options, *session);
    // CHANNEL_FC_IN is the embedding here and the inner size goes into CHANNEL_FC_IN4, whereas the
    // block form gives CHANNEL_FC_IN the inner size. The two sets of definitions are not
    // interchangeable.
    options.AddDefinitionAutoType("WIDTH", n_embed_)
        .AddDefinitionAutoType("CHANNEL_FC_IN", n_embed_)
        .AddDefinitionAutoType("HEAD_DIM", kHead)
        .AddDefinitionAutoType("MAX_TOKEN", max_token_)
        .AddDefinitionAutoType("COND_STRIDE", cond_stride_)
        .AddDefinitionAutoType("CHANNEL_FC_IN4", n_inner_)
        .AddDefinitionAutoType("CHANNEL_FC_IN5", n_embed_)
        .AddDefinitionAutoType("WEIGHT_OZ4", kTile)
        .AddDefinitionAutoType("WEIGHT_OZ5", kTile);
    const auto& in = in_buffers_;
    const auto& out = out_buffers_;
    // No token: the units are built, and launch no work-groups.
    const size_t groups = token_ == 0 ? 0 : static_cast<size_t>(nb128);
    empty_ = token_ == 0;
    // Shapes are checked even without a token, but buffer sizes are required just when something
    // will be launched.
    if (!empty_) {
      CheckBuffers({{kHidden, n_embed_},
                    {kLnScale, n_embed_},
                    {kLnBias, n_embed_},
                    {kRopeTable, in_options_[kRopeTable].shape_.size()},
                    {kPositions, 1},
                    {kOffsetsQkv, 4 * nb128},
                    {kOffsetsFc3, fc3_table_entries_},
                    {kOffsetsFc4, 16 * nb128},
                    {kOffsetsFc5, nb128},
                    {kFlags, flags.size()},
                    {kMask, flags.size()}},
                   {{kLnOut, n_embed_},
                    {kRopeRow, option_rope_length_},
                    {kKCache, n_embed_ * max_token_},
                    {kVCache, n_embed_ * max_token_},
                    {kGelu, n_inner_},
                    {kAttention, n_embed_},
                    {kOutput, n_embed_}});
    }
    Unit(session, "tensorcore/gptj_decode_layernorm.cl", options, "GPTJDecodeLayernorm",
         empty_ ? 0 : 1)
        ->SetArgs(in[kHidden], in[kLnScale], in[kLnBias], out[kLnOut]);
    // With a single row the range from Unit is kept, one group of 64, and both the token count and
    // the pad are passed as 1.
    Unit(session, "tensorcore/gptj_rope.cl", options, "GPTJRope", empty_ ? 0 : 1)
        ->SetArgs(in[kRopeTable], in[kPositions], out[kRopeRow], 1, 1);
    // The token count is an argument and not a definition, so the program text stays the same from
    // step to step while the cache capacity and the stride do not change.
    Unit(session, "tensorcore/gptj_decode_gemm.cl", options, "GPTJ_decode_gemm", groups)
        ->SetArgs(out[kLnOut], in[kCoefQ], in[kCoefK], in[kCoefV], in[kCoefFc3], in[kOffsetsQkv],
                  in[kOffsetsFc3], out[kRopeRow], in[kFlags], in[kMask], out[kKCache], out[kVCache],
                  out[kAttention], out[kGelu], static_cast<int>(token_));
    // fc4 and fc5 both belong to this unit, while the block form runs fc4 in its attention unit.
    Unit(session, "tensorcore/gptj_decode_add.cl", options, "GPTJ_decode_add_kz16", groups)
        ->SetArgs(out[kAttention], out[kGelu], in[kHidden], in[kCoefFc4], in[kOffsetsFc4],
                  in[kCoefFc5], in[kOffsetsFc5], out[kOutput]);
  }

  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    if (empty_) return wait;
    CheckTables(queue, wait);
    CheckPositions(queue, wait, 1);
    return wait;
  }

 private:
  int QkvCoef(int64_t /*record*/, int64_t slot) const override {
    // Each record has the same layout, so the record number is not needed. The slot stays within 0
    // to 3 because the qkv table is walked with a stride of 4.
    const int coefs[] = {kCoefQ, kCoefK, kCoefV, kCoefFc3};
    return coefs[slot];
  }

  GPTJDecodeOption option_;
  long token_ = 0, max_token_ = 0, cond_stride_ = 0;
  bool empty_ = false;
};

// GPTJ::Create is overloaded, and these aliases select the overload for each kernel. Both list 17
// input pairs, followed by 11 output pairs for the block and 7 for decode, matching the enums
// above; a changed operand list has to be changed here as well.
const bool kRegistered = [] {
  using Block = Kernel (*)(
      std::shared_ptr<IQueueImpl>, const GPTJBlockOption&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
      const Buffer&, const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
      const Buffer&, const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
      const Buffer&, const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, Buffer&, const TensorOption&,
      Buffer&, const TensorOption&, Buffer&, const TensorOption&, Buffer&, const TensorOption&,
      Buffer&, const TensorOption&, Buffer&, const TensorOption&, Buffer&, const TensorOption&,
      Buffer&, const TensorOption&, Buffer&, const TensorOption&, Buffer&, const TensorOption&,
      Buffer&);
  using Decode = Kernel (*)(
      std::shared_ptr<IQueueImpl>, const GPTJDecodeOption&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
      const Buffer&, const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
      const Buffer&, const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, const Buffer&, const TensorOption&,
      const Buffer&, const TensorOption&, const Buffer&, const TensorOption&, const Buffer&,
      const TensorOption&, const Buffer&, const TensorOption&, Buffer&, const TensorOption&,
      Buffer&, const TensorOption&, Buffer&, const TensorOption&, Buffer&, const TensorOption&,
      Buffer&, const TensorOption&, Buffer&, const TensorOption&, Buffer&);
  RegisterKernelCreator(
      ClModule::singleton(), "GPTJBlock",
      WrapKernelCreator<KernelImpl, GPTJBlockKernel>(static_cast<Block>(&GPTJ::Create)));
  RegisterKernelCreator(
      ClModule::singleton(), "GPTJDecode",
      WrapKernelCreator<KernelImpl, GPTJDecodeKernel>(static_cast<Decode>(&GPTJ::Create)));
  return true;
}();

}  // namespace
}  // namespace cl
}  // namespace mira
