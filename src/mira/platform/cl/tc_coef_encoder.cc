#include "mira/platform/cl/tc_coef_encoder.h"

#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

void RegisterTCCoefEncoder(ClModule& /*module*/) {}

}  // namespace cl
}  // namespace mira
