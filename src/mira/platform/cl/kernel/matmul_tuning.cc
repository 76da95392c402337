#include "mira/platform/cl/kernel/matmul_tuning.h"

#include <string>

#include "mira/platform/cl/session_impl.h"

namespace mira {
namespace cl {
namespace {

struct TuningEntry {
  cl_device_type type;    // Device types the entry applies to.
  const char* name_part;  // A part of the device name; empty matches every name.
  GemmTuning tuning;
};

// The tuning database: the run of entries of the first device that matches, largest blocking
// first. Measured with bench/ops_vs_cpu.py; add lines per device rather than change defaults.
constexpr TuningEntry kTunings[] = {
    // PoCL on x86 with AVX-512, panels: 8 x 32 outputs per item, two 16-wide vectors a row,
    // keep 16 of the 32 vector registers accumulating; the 16 items down a panel share it. K
    // steps of 256 keep a panel's part (32 KiB) in the level-1 cache and make barriers, which
    // save and restore every item's registers, rare. Its padding is at most 7 rows and 31
    // columns, so blockings of larger groups would never be chosen after it.
    {CL_DEVICE_TYPE_CPU, "avx512", {8, 32, 16, 16, 1, 256, 16, true, true}},
    // Other CPUs: 8 x 8 outputs per item in 256-bit vectors.
    {CL_DEVICE_TYPE_CPU, "", {8, 8, 8, 8, 8, 128, 4, true}},
    // Default (GPUs): 16 x 16 items with 4 x 4 outputs each, short K steps.
    {CL_DEVICE_TYPE_ALL, "", {4, 4, 4, 16, 16, 16, 4, false}},
};

// Blockings tried after the device's own, for problems its blocks would mostly pad: up to
// eight rows, one row (a vector times a matrix) and one column (a matrix times a vector), which
// load as the device's own blocking does; then small blocks, the last of which also serves devices with
// little local memory. These load the GPU way everywhere: on small problems it matters little.
constexpr GemmTuning kSkinny[] = {
    {4, 16, 16, 2, 16, 128, 16, false},
    {1, 16, 16, 1, 16, 128, 16, false},
    {1, 8, 8, 1, 32, 64, 8, false},
    {8, 1, 1, 32, 1, 64, 8, false},
};
constexpr GemmTuning kSmall[] = {
    {4, 4, 4, 8, 8, 32, 4, false},
    {1, 1, 1, 8, 8, 8, 1, false},
};

}  // namespace

std::vector<GemmTuning> GemmTuningsFor(const SessionImpl& session) {
  const auto type = session.device_.getInfo<CL_DEVICE_TYPE>();
  const std::string name = session.device_.getInfo<CL_DEVICE_NAME>();
  std::vector<GemmTuning> tunings;
  const TuningEntry* matched = nullptr;
  for (const TuningEntry& entry : kTunings) {
    if (matched == nullptr && (entry.type & type) &&
        name.find(entry.name_part) != std::string::npos) {
      matched = &entry;
    }
    if (matched == nullptr) continue;
    if (entry.type != matched->type || std::string(entry.name_part) != matched->name_part) break;
    tunings.push_back(entry.tuning);
  }
  const bool blocked = !tunings.empty() && tunings.front().blocked;
  for (GemmTuning skinny : kSkinny) {
    skinny.blocked = blocked;
    tunings.push_back(skinny);
  }
  tunings.insert(tunings.end(), std::begin(kSmall), std::end(kSmall));
  return tunings;
}

}  // namespace cl
}  // namespace mira
