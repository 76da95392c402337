#include "mira/platform/cl/kernel/flat_sort.h"

#include <string>
#include <vector>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

// The one-pass sort holds up to this many keys, with their indices, in local memory (counted at
// the widest key type).
constexpr int64_t kOnePassKeys = 2048;
constexpr uint64_t kOnePassLocalBytes = kOnePassKeys * (sizeof(double) + sizeof(uint32_t));

// The operand as one row of n elements (the sort programs take 2-D views).
ClTensor Row(const FlatSortOperand& operand, int64_t n) {
  return ClTensor(Shape({1, n}), operand.option.data_type_, operand.buffer, {1}, 0, true);
}

}  // namespace

int BitonicStages(int64_t n) {
  // Counted in integers, so that large counts cannot round it too small.
  int s = 0;
  while ((int64_t{2} << s) < n) ++s;
  return s;
}

void AppendFlatArgsort(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session, int64_t n,
                       const FlatSortOperand& keys, const FlatSortOperand& temp_indices,
                       const FlatSortOperand& indices, const FlatSortOperand& temp,
                       const FlatSortOperand& dst) {
  const int s = BitonicStages(n);
  const int64_t scratch = int64_t{2} << s;
  const std::string keys_type = GetDataTypeCode(keys.option.data_type_);
  const std::string indices_type = GetDataTypeCode(indices.option.data_type_);
  const std::string dst_type = GetDataTypeCode(dst.option.data_type_);
  // The one-pass form needs a work group of 2^s items and its fixed local arrays.
  const bool one_pass = n <= kOnePassKeys && (size_t{1} << s) <= session->max_work_group_size_ &&
                        kOnePassLocalBytes <= session->local_mem_size_;
  if (one_pass) {
    BuildOption options({MakeMessage("-DLOCAL_SIZE0=", int64_t{1} << s), "-DDTYPE_IN=" + keys_type,
                         "-DDTYPE_OUT=" + dst_type, "-DDTYPE_INDICES=" + indices_type});
    options.AddOption("-DWITH_INDICES");
    AddSortKeyDefinitions(options, keys.option.data_type_, false);
    const std::string function = "bitonicsort_axis0";
    std::shared_ptr<KernelUnit> unit = kernel.MakeSubKernel(
        session, ConcatenateStrings("::", kernel.name(), function),
        {"common.h", "sort_order.h", "bitonicsort_noloop.cl"}, options, function);
    // An empty key list sorts nothing; the unit stays without work.
    if (n == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    unit->SetArgs(Row(keys, n), Row(indices, n), Row(dst, n), s, static_cast<int>(n));
    unit->global_ = KernelUnit::VectorToNDRange({size_t{1} << s, 1});
    unit->local_ = KernelUnit::VectorToNDRange({size_t{1} << s, 1});
    return;
  }
  for (int k = 0; k <= s; ++k) {
    for (int p = 0; p <= k; ++p) {
      BuildOption options;
      options.AddOption("-DIN_DTYPE=" + keys_type)
          .AddOption("-DINDICES_DTYPE=" + indices_type)
          .AddOption("-DTEMP_INDICES_DTYPE=" + GetDataTypeCode(temp_indices.option.data_type_))
          .AddOption("-DOUT_DTYPE=" + dst_type)
          .AddOption("-DWITH_INDICES")
          .AddOptionIf(k == s && p == s, "-DLAST_LOOP");
      AddSortKeyDefinitions(options, keys.option.data_type_, false);
      const std::string function = k == 0 ? "bitonicsort_axis0_init" : "bitonicsort_axis0_loop";
      std::shared_ptr<KernelUnit> unit = kernel.MakeSubKernel(
          session, ConcatenateStrings("::", kernel.name(), function),
          {"common.h", "sort_order.h", "bitonicsort.cl"}, options, function);
      const auto shift = static_cast<uint32_t>(k - p);
      unit->SetArgs(Row(keys, n), Row(temp_indices, scratch), Row(indices, n), Row(temp, scratch),
                    Row(dst, n), shift, uint32_t{1} << shift, static_cast<uint32_t>(k),
                    static_cast<uint32_t>(n));
      unit->SetGlobal({size_t{1} << s, 1}, {});
    }
  }
}

}  // namespace cl
}  // namespace mira
