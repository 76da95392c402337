#include <stdexcept>

#include "mira/platform/backends.h"

namespace mira {
namespace cpu {

// The CPU reference backend is not part of this build yet; say so instead of failing obscurely.
std::shared_ptr<ISessionImpl> MakeSession(int /*device*/) {
  throw std::runtime_error("Platform \"cpu\" is not available: the CPU backend is not built yet.");
}

}  // namespace cpu
}  // namespace mira
