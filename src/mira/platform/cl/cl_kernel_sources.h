#pragma once

// The exported text pointers (_common_H, _binary_CL, tensorcore_tc_common_H, ...) are generated
// from the files under sources/ at build time.
#include "mira/platform/cl/embedded_cl_sources.h"

namespace mira {
namespace cl {

class SourceManager;

// Registers every embedded text under its source name, in the fixed table order.
void RegisterClKernelSource(SourceManager& manager);

}  // namespace cl
}  // namespace mira
