/*
 * Launches an OpenCL attention program over a key and value cache stored in blocks, with one
 * work-group per sequence and head. Verify compares the caches with the block size, and Compile
 * then checks shapes, types and local memory before it builds the program and binds the operands.
 * Sequence lengths and block tables are data rather than shapes, so BeforeEnqueue copies them to
 * the host and checks them ahead of a launch. Operands sit in two parallel arrays indexed by the
 * Operand enum, and a static initialiser registers the kernel.
 */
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
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Paged attention of a decoding step: one query row per sequence and head against keys and
// values held in a block cache addressed through per-sequence block tables.
class PagedAttentionV1Kernel : public KernelImpl {
 public:
  // The two initialiser lists must follow the order of the Operand enum, because later code finds
  // an option and its buffer by the same index.
  PagedAttentionV1Kernel(const PagedAttentionV1Option& option, const TensorOption& q_option,
                         const Buffer& q, const TensorOption& k_cache_option, const Buffer& k_cache,
                         const TensorOption& v_cache_option, const Buffer& v_cache,
                         const TensorOption& block_tables_option, const Buffer& block_tables,
                         const TensorOption& seq_lens_option, const Buffer& seq_lens,
                         const TensorOption& temp_out_option, Buffer& temp_out,
                         const TensorOption& output_option, Buffer& output)
      : KernelImpl("PagedAttentionV1"),
        option_(option),
        options_{q_option,        k_cache_option,  v_cache_option, block_tables_option,
                 seq_lens_option, temp_out_option, output_option},
        buffers_{q, k_cache, v_cache, block_tables, seq_lens, temp_out, output} {}
  ~PagedAttentionV1Kernel() override = default;

  bool Verify() const override {
    const Shape& q = options_[kQ].shape_;
    // The values are discarded; the accesses are there for the range check that indexing a shape
    // performs, so a query of too low a rank is refused here.
    static_cast<void>(q[-1]);
    static_cast<void>(q[0]);
    static_cast<void>(q[1]);
    const Shape& k = options_[kKCache].shape_;
    const Shape& v = options_[kVCache].shape_;
    // Keys hold the block positions in their last dimension, while values hold them in the one
    // before it, hence the different indices in these two tests.
    if (k[-1] != option_.block_size_) {
      throw std::runtime_error(MakeMessage("Invalid k_cache shape ", k.Str()));
    }
    if (v[-2] != option_.block_size_) {
      throw std::runtime_error(MakeMessage("Invalid v_cache shape ", v.Str()));
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // Bit 0 of the stages selects this program; without it no unit is created.
    if (option_.stages_ & 1) CompilePagedAttentionV1(session);
  }

  void CompilePagedAttentionV1(std::shared_ptr<SessionImpl> session) {
    // The checks come first because the code below divides by k[0] and indexes the query from the
    // back down to -3.
    CheckOperands(*session);
    const Shape& q = options_[kQ].shape_;
    const Shape& k = options_[kKCache].shape_;
    const int64_t lm = static_cast<int64_t>(session->local_mem_size_);
    BuildOption options({"-cl-kor-inline-all-func "});
    // Local memory is passed in units of 1024 bytes, so a device with 65536 bytes defines
    // MAX_LS_SIZE as 64.
    options.AddDefinitionAutoType("WORKGROUP_SIZE", kWorkGroup)
        .AddDefinitionAutoType("MAX_LS_SIZE", static_cast<long>(lm / 1024))
        .AddDefinitionAutoType("HEAD_SIZE", q[-1])
        .AddDefinitionAutoType("BLOCK_SIZE", option_.block_size_)
        .AddDefinitionAutoType("MAX_SEQ_LEN", option_.max_seq_len_)
        .AddDefinitionAutoType("VEC_SIZE", 4)
        .AddDefinition("PA_DTYPE", GetDataTypeCode(options_[kKCache].data_type_))
        .AddDefinitionAutoType("PA_DTYPE_SIZE", static_cast<long>(options_[kQ].item_size()))
        .AddDefinition("TC_DTYPE", GetTCDataTypeCode(options_[kKCache].data_type_));
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "tensorcore/tc_common.h", "tensorcore/paged_attention_v1.cl"},
                      options, "paged_attention_v1");
    // For a half-precision key cache of [10, 4, 64, 16], 81920 bytes / 10 blocks gives 8192 per
    // block, and 8192 / 4 heads gives 2048 per head. The same strides suit the value cache, which
    // merely swaps the last two extents.
    const int kv_block_stride = static_cast<int>(options_[kKCache].bytes() / k[0]);
    const int kv_head_stride = static_cast<int>(kv_block_stride / k[1]);
    // The argument order is that of the program and not of the Operand enum: the output comes
    // before temp_out here.
    unit->SetArgs(buffers_[kQ], buffers_[kKCache], buffers_[kVCache], buffers_[kBlockTables],
                  buffers_[kSeqLens], buffers_[kOutput], buffers_[kTempOut], kv_block_stride,
                  kv_head_stride, static_cast<int>(q[-2]),
                  static_cast<int>(options_[kBlockTables].shape_[-1]), option_.scale_);
    // A work-group of 128 items serves one head of one sequence. With 8 heads and 3 sequences the
    // global size is {1024, 3}, which makes 24 groups.
    unit->global_ = KernelUnit::VectorToNDRange(
        {static_cast<size_t>(q[-2] * kWorkGroup), static_cast<size_t>(q[-3])});
    unit->local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kWorkGroup), 1});
  }

  // The device reads lengths and table entries as indices: each is checked against the cache
  // and the local arrays before the launch.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    const int64_t seqs = options_[kQ].shape_[-3];
    const int64_t width = options_[kBlockTables].shape_[-1];
    if (seqs == 0) return wait;
    std::vector<int32_t> lens(seqs);
    std::vector<int32_t> tables(seqs * width);
    // The copies wait for the caller's events, so they see what earlier commands wrote. The factor
    // 4 is the size of an int32, the type CheckOperands demands for both operands.
    ClEventVector reads = {
        queue->CopyDeviceToHost(lens.data(), buffers_[kSeqLens], seqs * 4, wait)};
    // A table without columns has nothing to copy, and any length of 1 or more then fails the
    // width test below.
    if (width > 0) {
      reads.push_back(
          queue->CopyDeviceToHost(tables.data(), buffers_[kBlockTables], seqs * width * 4, wait));
    }
    // The host vectors are filled asynchronously, so nothing may read them before this wait
    // returns.
    queue->WaitFor(reads);
    const int64_t blocks = options_[kKCache].shape_[0];
    const int64_t block_size = option_.block_size_;
    for (int64_t s = 0; s < seqs; ++s) {
      const int64_t len = lens[s];
      // The rounded-up division counts a partly filled block as a whole one: length 17 with blocks
      // of 16 needs 2 table entries.
      if (len < 1 || len > option_.max_seq_len_ || (len + block_size - 1) / block_size > width) {
        throw std::runtime_error(
            MakeMessage(name(), " sequence ", s, " has length ", len, ", outside 1 to ",
                        std::min<int64_t>(option_.max_seq_len_, width * block_size)));
      }
      // Only the entries that the length reaches are checked, so the rest of a table row may hold
      // any filler value.
      for (int64_t j = 0; j < (len + block_size - 1) / block_size; ++j) {
        const int32_t block = tables[s * width + j];
        if (block < 0 || block >= blocks) {
          throw std::runtime_error(
              MakeMessage(name(), " sequence ", s, " names cache block ", block, " of ", blocks));
        }
      }
    }
    // The copies have already finished, so the launch needs just the events it was given.
    return wait;
  }

 private:
  // kCount must stay last, since it sizes the operand arrays.
  enum Operand { kQ, kKCache, kVCache, kBlockTables, kSeqLens, kTempOut, kOutput, kCount };
  static constexpr int kWorkGroup = 128;
  static constexpr int64_t kAlign = 64;  // LS_ALIGN_SIZE of the portable layer.
  static constexpr int64_t kReach = int64_t{1} << 31;

  // Rounds up to a multiple of 64: 100 becomes 128, and 64 stays 64.
  static int64_t Aligned(int64_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

  void CheckOperands(const SessionImpl& session) const {
    const Shape& q = options_[kQ].shape_;
    const Shape& k = options_[kKCache].shape_;
    const Shape& v = options_[kVCache].shape_;
    const Shape& tables = options_[kBlockTables].shape_;
    const DataType type = options_[kKCache].data_type_;
    CheckDeviceElementType(session, type, name(), "k_cache", true);
    const int64_t seqs = q[-3];
    const int64_t heads = q[-2];
    const int64_t head_size = q[-1];
    // Query head h reads kv head h; keys and values share the cache layout.
    if (k.ndim() != 4 || k[1] < heads || k[2] != head_size || k[0] == 0 ||
        v.dims() != std::vector<long>{k[0], k[1], k[3], k[2]}) {
      throw std::runtime_error(MakeMessage(name(), " caches ", k.Str(), " and ", v.Str(),
                                           " do not hold ", heads, " heads of ", head_size));
    }
    if (options_[kQ].data_type_ != type || options_[kVCache].data_type_ != type ||
        options_[kOutput].data_type_ != type) {
      throw std::runtime_error(MakeMessage(name(), " q, caches and output share one element type"));
    }
    // The rounding below divides by the block size, so zero must be excluded before it.
    if (option_.block_size_ < 1 || option_.max_seq_len_ < 1) {
      throw std::runtime_error(MakeMessage(name(), " block size ", option_.block_size_,
                                           " and maximum length ", option_.max_seq_len_,
                                           " must be positive"));
    }
    // The lengths may have any rank as long as there is one per sequence, while the tables must be
    // two-dimensional, as BeforeEnqueue reads them row by row.
    if (options_[kBlockTables].data_type_ != DataType::kInt32 ||
        options_[kSeqLens].data_type_ != DataType::kInt32 || tables.ndim() != 2 ||
        tables[0] != seqs || options_[kSeqLens].shape_.size() != seqs) {
      throw std::runtime_error(MakeMessage(name(), " needs int32 block_tables [", seqs,
                                           ", blocks] and seq_lens [", seqs, "]"));
    }
    const int64_t rows = seqs * heads * head_size;
    // One output row per query row: other shapes would be left partly unwritten.
    CheckOperandElements(q, rows, name(), "q");
    CheckOperandElements(options_[kOutput].shape_, rows, name(), "output");
    CheckOperandBytes(options_[kQ], buffers_[kQ], rows, kReach, name(), "q");
    CheckOperandBytes(options_[kKCache], buffers_[kKCache], k.size(), kReach, name(), "k_cache");
    CheckOperandBytes(options_[kVCache], buffers_[kVCache], v.size(), kReach, name(), "v_cache");
    CheckOperandBytes(options_[kBlockTables], buffers_[kBlockTables], tables.size(), kReach, name(),
                      "block_tables");
    CheckOperandBytes(options_[kSeqLens], buffers_[kSeqLens], seqs, kReach, name(), "seq_lens");
    CheckOperandBytes(options_[kOutput], buffers_[kOutput], rows, kReach, name(), "output");
    // A maximum length of 1000 with blocks of 16 counts as 63 blocks, so the local arrays are
    // sized for 1008 positions.
    const int64_t blocks_per_seq =
        (option_.max_seq_len_ + option_.block_size_ - 1) / option_.block_size_;
    // With 64 blocks of 16, a head size of 64 and 2-byte elements this is 2 * 2048 + 16384 + 64 +
    // 2048 = 22592 bytes.
    const int64_t need = 2 * Aligned(blocks_per_seq * option_.block_size_ *
                                     static_cast<int64_t>(options_[kQ].item_size())) +
                         Aligned(4 * head_size * blocks_per_seq) + kAlign + kWorkGroup * 16;
    // The local size is fixed at 128, so a device limited to smaller groups is refused here
    // instead of failing at launch.
    if (need > static_cast<int64_t>(session.local_mem_size_) ||
        session.max_work_group_size_ < static_cast<size_t>(kWorkGroup)) {
      throw std::runtime_error(MakeMessage(name(), " needs ", need,
                                           " bytes of local memory and work-groups of ", kWorkGroup,
                                           " items; the device has ", session.local_mem_size_,
                                           " bytes and ", session.max_work_group_size_, " items"));
    }
  }

  PagedAttentionV1Option option_;
  TensorOption options_[kCount];
  Buffer buffers_[kCount];
};

namespace {

// Initialising this constant is what makes the kernel known to the module under its name.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "PagedAttentionV1",
      WrapKernelCreator<KernelImpl, PagedAttentionV1Kernel>(&PagedAttentionV1::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
