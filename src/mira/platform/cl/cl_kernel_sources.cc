#include "mira/platform/cl/cl_kernel_sources.h"

#include "mira/platform/cl/source_manager.h"

namespace mira {
namespace cl {

namespace {

struct SourceRow {
  const char* name;
  const char* const* text;
};

// Registration order is fixed: a new source goes in at its own place in this table, with the file
// under sources/ that the build embeds as its text.
// clang-format off
const SourceRow kSourceTable[] = {
    {"where.cl", &_where_CL},
    {"stridedcopy.cl", &_stridedcopy_CL},
    {"masked_fill.cl", &_masked_fill_CL},
    {"ternary.cl", &_ternary_CL},
    {"clamp.cl", &_clamp_CL},
    {"nargs.h", &_nargs_H},
    {"common.h", &_common_H},
    {"copy.cl", &_copy_CL},
    {"broadcast.h", &_broadcast_H},
    {"static_assert.h", &_static_assert_H},
    {"gcd.cl", &_gcd_CL},
    {"binary.cl", &_binary_CL},
    {"math.h", &_math_H},
    {"random.h", &_random_H},
    {"tensorcore/tc_common.h", &tensorcore_tc_common_H},
};
// clang-format on

}  // namespace

void RegisterClKernelSource(SourceManager& manager) {
  for (const auto& row : kSourceTable) manager.AddClSource(row.name, *row.text);
}

}  // namespace cl
}  // namespace mira
