// Program texts that no kernel class builds (the partitioned paged attention and the reduced
// CTC loss pass) run here on the raw harness against host references.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "mira/platform/cl/cl_header_test.h"

namespace mira {
namespace test {
namespace {

using EmbeddedProgramsTest = ClHeaderTest;

// The per-element CTC losses summed (each over its target length for the mean) times
// inv_size, by one work-group of 64, for batch sizes that leave 0 to 3 leftover elements.
TEST_F(EmbeddedProgramsTest, CtcLossReductionPassSumsTheLosses) {
  // Sizes 1, 3 and 64 leave no leftover, 7 leaves 3 and 301 leaves 1. With 301 there are 75 full
  // vectors, more than the 64 work-items.
  for (int n : {1, 3, 7, 64, 301}) {
    for (bool mean : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (mean ? " mean" : " sum"));
      // The width is n capped at 4, so even the smallest batch holds one full vector.
      const int vec = n == 3 ? 3 : n >= 4 ? 4 : n >= 2 ? 2 : 1;
      std::vector<float> losses(n);
      std::vector<int> lengths(n);
      double want = 0;
      for (int b = 0; b < n; ++b) {
        // Losses are multiples of 0.25 from 0.5 to 3, exact in float and positive, which keeps the
        // relative tolerance below above zero.
        losses[b] = 0.25f * static_cast<float>((b * 37) % 11) + 0.5f;
        // Lengths run from 1 to 5; a zero would break the division for the mean.
        lengths[b] = 1 + b % 5;
        want += mean ? static_cast<double>(losses[b]) / lengths[b] : losses[b];
      }
      // The mean divides by the batch size here, on top of each loss's division by its own length.
      const float inv_size = mean ? 1.0f / static_cast<float>(n) : 1.0f;
      want *= inv_size;
      const std::string options =
          "-DBLOCK_SIZE=64 -DDTYPE_NEG_LOG_LIKELIHOOD=float -DDTYPE_TARGET_LENGTH=int "
          "-DVEC_SIZE=" + std::to_string(vec) + " -DVEC_SIZE_LEFTOVER=" + std::to_string(n % vec) +
          (mean ? " -DUSE_REDUCTION_MEAN" : "");
      ::cl::Program program = Build({"common.h", "ctclossbackward_pre.cl"}, "", options);
      ::cl::Kernel kernel(program, "ctclossbackward_pre");
      ::cl::Buffer length_buffer = cl().Upload(lengths);
      ::cl::Buffer loss_buffer = cl().Upload(losses);
      ::cl::Buffer sum = cl().Upload(std::vector<float>{-1.0f});
      // Each tensor is bound as buffer, stride, step and offset. The cl_uint type matters because
      // setArg passes the size of the value's type along with it.
      const cl_uint four = 4, zero = 0;
      int arg = 0;
      kernel.setArg(arg++, length_buffer);
      kernel.setArg(arg++, four);
      kernel.setArg(arg++, four * vec);
      kernel.setArg(arg++, zero);
      kernel.setArg(arg++, loss_buffer);
      kernel.setArg(arg++, four);
      kernel.setArg(arg++, four * vec);
      kernel.setArg(arg++, zero);
      // The number of full vectors: for n = 7 and width 4 it is (7 - 3) / 4 = 1.
      kernel.setArg(arg++, (n - n % vec) / vec);
      kernel.setArg(arg++, inv_size);
      kernel.setArg(arg++, sum);
      ASSERT_EQ(cl().Run(kernel, ::cl::NDRange(64), ::cl::NDRange(64)), CL_SUCCESS);
      // The sum buffer starts at -1, which no positive sum can match, so a kernel that writes
      // nothing fails here.
      EXPECT_NEAR(cl().Download<float>(sum, 1)[0], want, 1e-5 * want);
    }
  }
}

// Paged attention in two passes: per-block partial rows over PARTITION_NUM work-groups, then
// their combination, against softmax(scale q.k) v on the host. The third sequence names a cache
// block that does not exist, the fourth is longer than MAX_SEQ_LEN: both come out NaN, and
// nothing outside the cache is read.
TEST_F(EmbeddedProgramsTest, PartitionedPagedAttentionMatchesHost) {
  // Three blocks of four tokens make up the 12 positions of max_seq, and valid cache blocks are 0
  // to 5.
  const int head = 8, block = 4, max_seq = 12, max_blocks = 3, heads = 2, seqs = 4, blocks = 6;
  const float scale = 0.3f;
  // Length 7 leaves its second block partly filled, and 12 fills all three.
  const std::vector<int> seq_lens = {7, 12, 5, 13};
  // One row of three block indices per sequence. The third sequence's 5 tokens reach its second
  // entry, 6, one past the last block; the first sequence never uses its third entry.
  const std::vector<int> tables = {4, 1, 0, 2, 5, 3, 0, 6, 0, 1, 2, 3};
  auto value = [](int i, int salt) { return 0.05f * static_cast<float>((i * salt) % 23) - 0.5f; };
  // Keys are laid out as block, head, channel, token, but values as block, head, token, channel;
  // the host reference below must index them differently.
  std::vector<float> q(seqs * heads * head), k(blocks * heads * head * block),
      v(blocks * heads * block * head);
  for (size_t i = 0; i < q.size(); ++i) q[i] = value(static_cast<int>(i), 7);
  for (size_t i = 0; i < k.size(); ++i) k[i] = value(static_cast<int>(i), 11);
  for (size_t i = 0; i < v.size(); ++i) v[i] = value(static_cast<int>(i), 5);

  const std::string defines =
      "-DWORKGROUP_SIZE=128 -DMAX_LS_SIZE=64 -DHEAD_SIZE=" + std::to_string(head) +
      " -DBLOCK_SIZE=" + std::to_string(block) + " -DMAX_SEQ_LEN=" + std::to_string(max_seq) +
      " -DPA_DTYPE=float -DPA_DTYPE_SIZE=4 -DTC_DTYPE=TC_DTYPE_FLOAT";
  ::cl::Program first = Build({"common.h", "tensorcore/tc_common.h",
                               "tensorcore/paged_attention_v2.cl"},
                              "", defines + " -DPARTITION_NUM=2");
  ::cl::Program second =
      Build({"common.h", "tensorcore/paged_attention_v2_reduce.cl"}, "", defines);
  ::cl::Buffer q_buffer = cl().Upload(q), k_buffer = cl().Upload(k), v_buffer = cl().Upload(v);
  ::cl::Buffer table_buffer = cl().Upload(tables), len_buffer = cl().Upload(seq_lens);
  ::cl::Buffer partial = cl().Upload(std::vector<float>(seqs * heads * max_blocks * head, 0));
  ::cl::Buffer maxima = cl().Upload(std::vector<float>(seqs * heads * max_blocks, 0));
  ::cl::Buffer sums = cl().Upload(std::vector<float>(seqs * heads * max_blocks, 0));
  ::cl::Buffer out = cl().Upload(std::vector<float>(seqs * heads * head, -7));
  ::cl::Kernel pass(first, "paged_attention_v2");
  // Strides in bytes: 2 * 8 * 4 * 4 = 256 per block and 128 per head. One pair serves keys and
  // values, since swapping the inner two axes leaves these sizes alone.
  const int kv_block_stride = heads * head * block * 4, kv_head_stride = head * block * 4;
  int arg = 0;
  for (const ::cl::Buffer* b : {&q_buffer, &k_buffer, &v_buffer, &table_buffer, &len_buffer,
                                &partial, &maxima, &sums}) {
    pass.setArg(arg++, *b);
  }
  for (int i : {kv_block_stride, kv_head_stride, heads, max_blocks}) pass.setArg(arg++, i);
  pass.setArg(arg++, scale);
  // The defines do not carry the cache's block count, so this argument is what gives the kernel a
  // bound for table entries.
  pass.setArg(arg++, blocks);
  // One work-group of 128 for each head, sequence and partition; the last extent must equal
  // PARTITION_NUM.
  ASSERT_EQ(cl().Run(pass, ::cl::NDRange(heads * 128, seqs, 2), ::cl::NDRange(128, 1, 1)),
            CL_SUCCESS);
  ::cl::Kernel reduce(second, "paged_attention_v2_reduce");
  arg = 0;
  // The partial rows, maxima and sums are outputs of the first pass, so this kernel has to run
  // after it.
  for (const ::cl::Buffer* b : {&len_buffer, &partial, &maxima, &sums, &out}) {
    reduce.setArg(arg++, *b);
  }
  reduce.setArg(arg++, heads);
  // There is no head dimension here: one work-group per sequence covers both heads.
  ASSERT_EQ(cl().Run(reduce, ::cl::NDRange(128, seqs), ::cl::NDRange(128, 1)), CL_SUCCESS);
  const std::vector<float> got = cl().Download<float>(out, seqs * heads * head);

  for (int s = 0; s < seqs; ++s) {
    for (int h = 0; h < heads; ++h) {
      SCOPED_TRACE("sequence " + std::to_string(s) + " head " + std::to_string(h));
      const float* row = got.data() + (s * heads + h) * head;
      // The output started at -7, so a row left unwritten fails this check too.
      if (s >= 2) {
        for (int c = 0; c < head; ++c) EXPECT_TRUE(std::isnan(row[c])) << row[c];
        continue;
      }
      std::vector<double> scores(seq_lens[s]);
      for (int t = 0; t < seq_lens[s]; ++t) {
        // Position t lies in table slot t / block at token t % block: position 5 of the first
        // sequence is token 1 of cache block 1.
        const int at = tables[s * max_blocks + t / block];
        double dot = 0;
        for (int c = 0; c < head; ++c) {
          dot += q[(s * heads + h) * head + c] *
                 k[((at * heads + h) * head + c) * block + t % block];
        }
        scores[t] = scale * dot;
      }
      // Subtracting the maximum makes the largest exponential 1 and cancels out in the quotient.
      const double m = *std::max_element(scores.begin(), scores.end());
      double total = 0;
      // The loop overwrites each score with its exponential, so the weights below still need
      // dividing by total.
      for (double& x : scores) total += (x = std::exp(x - m));
      for (int c = 0; c < head; ++c) {
        double want = 0;
        for (int t = 0; t < seq_lens[s]; ++t) {
          const int at = tables[s * max_blocks + t / block];
          want += scores[t] / total * v[((at * heads + h) * block + t % block) * head + c];
        }
        // The tolerance is absolute because values of both signs can bring the expected result
        // close to zero.
        EXPECT_NEAR(row[c], want, 1e-5) << "column " << c;
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace mira
