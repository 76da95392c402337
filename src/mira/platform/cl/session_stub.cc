#include <stdexcept>

#include "mira/platform/backends.h"

namespace mira {
namespace cl {

// Placeholder until the OpenCL runtime core lands; the runtime replaces this file.
std::shared_ptr<ISessionImpl> MakeSession(int /*device*/) {
  throw std::runtime_error(
      "Platform \"opencl\" is not available: the OpenCL backend is not built yet.");
}
std::shared_ptr<ISessionImpl> MakeSession(void* /*context*/, void* /*device*/) {
  throw std::runtime_error(
      "Platform \"opencl\" is not available: the OpenCL backend is not built yet.");
}

}  // namespace cl
}  // namespace mira
