#pragma once

namespace mira {
namespace cl {

class ClModule;

// Registers the tensor-core coefficient encoders; there are none yet.
void RegisterTCCoefEncoder(ClModule& module);

}  // namespace cl
}  // namespace mira
