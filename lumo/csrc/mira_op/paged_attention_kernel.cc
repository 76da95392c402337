// paged_attention_v1 of the custom library: one decoding step of attention, each sequence's query
// against the keys and values that its row of block_tables names in the block caches, through
// the libmira PagedAttentionV1.
//
// Layouts: query and result [seqs, heads, head_size]; key_cache [blocks, kv_heads, head_size,
// block_size]; value_cache [blocks, kv_heads, block_size, head_size]; block_tables int32
// [seqs, width]; seq_lens int32 [seqs]. The tables and lengths live in device memory: shapes and
// dtypes are checked here, and the kernel reads the values back before its launch and refuses a
// length outside 1 to min(max_seq_len, width * block_size) or a used entry outside the cache,
// so no value can make it read outside the caches.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>
#include <c10/util/string_view.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/transformers/attention_option.h"
#include "mira/kernel/transformers/transformer.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

constexpr const char* kName = "paged_attention_v1";

int32_t narrow_positive(int64_t value, const char* what) {
  TORCH_CHECK(value > 0 && value <= std::numeric_limits<int32_t>::max(), kName, ": ", what,
              " must be a positive 32-bit integer, got ", value);
  return static_cast<int32_t>(value);
}

void check_operands(const at::Tensor& query, const at::Tensor& key_cache,
                    const at::Tensor& value_cache, int64_t num_kv_heads,
                    const at::Tensor& block_tables, const at::Tensor& seq_lens,
                    int64_t block_size) {
  for (const at::Tensor* t : {&key_cache, &value_cache, &block_tables, &seq_lens}) {
    op_scheme::CheckSameDevice(query, *t, kName);
  }
  TORCH_CHECK(query.dim() == 3, kName, ": query must be [seqs, heads, head_size], got ",
              query.sizes());
  const int64_t seqs = query.size(0);
  const int64_t heads = query.size(1);
  const int64_t head_size = query.size(2);
  TORCH_CHECK(num_kv_heads > 0 && heads % num_kv_heads == 0, kName, ": ", heads,
              " query heads do not divide into num_kv_heads ", num_kv_heads);
  TORCH_CHECK(key_cache.dim() == 4 && key_cache.size(1) == num_kv_heads &&
                  key_cache.size(2) == head_size && key_cache.size(3) == block_size,
              kName, ": key_cache must be [blocks, ", num_kv_heads, ", ", head_size, ", ",
              block_size, "], got ", key_cache.sizes());
  TORCH_CHECK(value_cache.dim() == 4 && value_cache.size(0) == key_cache.size(0) &&
                  value_cache.size(1) == num_kv_heads && value_cache.size(2) == block_size &&
                  value_cache.size(3) == head_size,
              kName, ": value_cache must be [", key_cache.size(0), ", ", num_kv_heads, ", ",
              block_size, ", ", head_size, "], got ", value_cache.sizes());
  TORCH_CHECK(query.scalar_type() == key_cache.scalar_type() &&
                  query.scalar_type() == value_cache.scalar_type(),
              kName, ": query, key_cache and value_cache must share one dtype, got ",
              query.scalar_type(), ", ", key_cache.scalar_type(), " and ",
              value_cache.scalar_type());
  TORCH_CHECK(block_tables.scalar_type() == at::kInt && block_tables.dim() == 2 &&
                  block_tables.size(0) == seqs,
              kName, ": block_tables must be int32 [", seqs, ", blocks per sequence], got ",
              block_tables.scalar_type(), " ", block_tables.sizes());
  TORCH_CHECK(seq_lens.scalar_type() == at::kInt && seq_lens.dim() == 1 && seq_lens.size(0) == seqs,
              kName, ": seq_lens must be int32 [", seqs, "], got ", seq_lens.scalar_type(), " ",
              seq_lens.sizes());
}

// Arguments the kernel has no form for are refused rather than ignored.
void check_unsupported(const std::optional<at::Tensor>& alibi_slopes,
                       c10::string_view kv_cache_dtype, int64_t blocksparse_vert_stride) {
  TORCH_CHECK(!alibi_slopes.has_value() || !alibi_slopes->defined(), kName,
              ": ALiBi slopes are not supported");
  TORCH_CHECK(kv_cache_dtype == "auto", kName, ": kv_cache_dtype \"", kv_cache_dtype,
              "\" is not supported, only \"auto\" (caches in the query's dtype)");
  TORCH_CHECK(blocksparse_vert_stride <= 1, kName,
              ": block-sparse attention is not supported (blocksparse_vert_stride ",
              blocksparse_vert_stride, ")");
}

// The kernel pairs query head h with cache head h. With grouped heads the `group` query heads
// of a cache head become `group` rows of their own, each with its sequence's table and length.
at::Tensor& run(const at::Tensor& query, const at::Tensor& key_cache, const at::Tensor& value_cache,
                const at::Tensor& block_tables, const at::Tensor& seq_lens,
                const mira::PagedAttentionV1Option& option, at::Tensor& out) {
  at::Tensor temp_out = native::TensorFactories::empty({1}, query.options().dtype(at::kFloat));
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::PagedAttentionV1>(
        option, inputs[0].option(), inputs[0].buffer(), inputs[1].option(), inputs[1].buffer(),
        inputs[2].option(), inputs[2].buffer(), inputs[3].option(), inputs[3].buffer(),
        inputs[4].option(), inputs[4].buffer(), outputs[0].option(), outputs[0].buffer(),
        outputs[1].option(), outputs[1].buffer());
  };
  MiraExecutor executor(body);
  executor.AddInputs(query, key_cache, value_cache, block_tables, seq_lens);
  executor.AddOutputs(temp_out, out);
  executor.Submit();
  return out;
}

}  // namespace

at::Tensor paged_attention_v1(const at::Tensor& query, const at::Tensor& key_cache,
                              const at::Tensor& value_cache, int64_t num_kv_heads, double scale,
                              const at::Tensor& block_tables, const at::Tensor& seq_lens,
                              int64_t block_size, int64_t max_seq_len,
                              const std::optional<at::Tensor>& alibi_slopes,
                              c10::string_view kv_cache_dtype, double /*kv_scale*/,
                              int64_t /*tp_rank*/, int64_t /*blocksparse_local_blocks*/,
                              int64_t blocksparse_vert_stride, int64_t /*blocksparse_block_size*/,
                              int64_t /*blocksparse_head_sliding_step*/) {
  check_unsupported(alibi_slopes, kv_cache_dtype, blocksparse_vert_stride);
  mira::PagedAttentionV1Option option;
  option.block_size_ = narrow_positive(block_size, "block_size");
  option.max_seq_len_ = narrow_positive(max_seq_len, "max_seq_len");
  option.scale_ = static_cast<float>(scale);
  option.stages_ = 1;
  check_operands(query, key_cache, value_cache, num_kv_heads, block_tables, seq_lens, block_size);
  const int64_t seqs = query.size(0);
  const int64_t heads = query.size(1);
  const int64_t head_size = query.size(2);
  const int64_t group = heads / num_kv_heads;
  if (query.numel() == 0) return native::TensorFactories::empty_like(query, query.sizes());
  if (group == 1) {
    at::Tensor out = native::TensorFactories::empty_like(query, query.sizes());
    return run(query, key_cache, value_cache, block_tables, seq_lens, option, out);
  }
  const int64_t rows = seqs * group;
  const at::Tensor grouped_query = query.reshape({seqs, num_kv_heads, group, head_size})
                                       .transpose(1, 2)
                                       .reshape({rows, num_kv_heads, head_size});
  const at::Tensor grouped_tables =
      block_tables.unsqueeze(1).expand({seqs, group, block_tables.size(1)}).reshape({rows, -1});
  const at::Tensor grouped_lens = seq_lens.unsqueeze(1).expand({seqs, group}).reshape({rows});
  at::Tensor out = native::TensorFactories::empty_like(query, {rows, num_kv_heads, head_size});
  run(grouped_query, key_cache, value_cache, grouped_tables, grouped_lens, option, out);
  return out.reshape({seqs, group, num_kv_heads, head_size})
      .transpose(1, 2)
      .reshape({seqs, heads, head_size});
}

}  // namespace op
}  // namespace at_mira
