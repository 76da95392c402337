#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mira {
namespace cl {

class SessionImpl;

// The blocking of the "MatMul" device kernel. A work-group of mdimc x ndimc items computes an
// mwg() x nwg() block of y, stepping through K by kwg; each item holds mwi x nwi outputs in
// registers, each row as nwi / vwn vectors of vwn (1, 2, 4, 8 or 16) elements. vwl is the
// width of the vector loads into local memory and divides mwg(), nwg() and kwg.
struct GemmTuning {
  uint32_t mwi;
  uint32_t nwi;
  uint32_t vwn;
  uint32_t mdimc;
  uint32_t ndimc;
  uint32_t kwg;
  uint32_t vwl;
  // Each item loads a run of adjacent vectors (CPUs prefetch it) rather than every items()-th
  // one (GPUs coalesce neighbouring items' reads).
  bool blocked;
  // CPUs: the "MatMulPacked" kernel instead, after mat2 is packed into panels of nwi columns:
  // each item, a group of its own, reads its mwi rows of mat1 in place and one panel. Where the
  // packed copy would be large, the "MatMulPanels" kernel: each item reads its mwi rows of mat1
  // in place and one panel of nwi columns of mat2, which the group copies to local memory kwg
  // rows at a time; the mdimc items of a column share the panel, ndimc panels make a group.
  // vwl is unused.
  bool panels = false;

  uint32_t mwg() const { return mwi * mdimc; }
  uint32_t nwg() const { return nwi * ndimc; }
  size_t items() const { return static_cast<size_t>(mdimc) * ndimc; }
  // Local memory of the blocks for accumulators of `acc_bytes` bytes (with panels, as if mat1
  // were converted).
  size_t LocalBytes(size_t acc_bytes) const {
    if (panels) return (static_cast<size_t>(mwg()) * a_tile_ld() + nwg() * kwg) * acc_bytes;
    return (static_cast<size_t>(mwg()) + nwg()) * kwg * acc_bytes;
  }
  // With panels, the distance of the rows of a converted mat1 block: past kwg, so that an
  // item's rows do not fall into the same cache sets.
  uint32_t a_tile_ld() const { return kwg + 16; }
  // The extents the problem is padded to a multiple of: a panel item past the problem's rows or
  // columns does no work, so only its own block counts.
  uint32_t m_step() const { return panels ? mwi : mwg(); }
  uint32_t n_step() const { return panels ? nwi : nwg(); }
};

// The blockings to try on the session's device, best first: the device's own, then ones for a
// single row or column, then small ones; the last is the smallest of all and serves devices
// with little local memory. The kernel class takes the first that fits the device and does not
// pad the problem to more than twice its size.
std::vector<GemmTuning> GemmTuningsFor(const SessionImpl& session);

}  // namespace cl
}  // namespace mira
