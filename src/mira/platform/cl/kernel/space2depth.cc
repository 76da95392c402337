#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/kernel/depth_space_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Moves blocks of pixels into channels: [..., c, h, w] becomes [..., c * b0 * b1, h / b0, w / b1],
// in the DCR or CRD channel order; the inverse of depth-to-space.
class SpaceToDepthDKernel
    : public DepthSpaceKernel<SpaceToDepthOption, DepthSpaceDirection::kToDepth> {
 public:
  SpaceToDepthDKernel(const SpaceToDepthOption& option, const TensorOption& input_option,
                      const Buffer& input, const TensorOption& output_option, Buffer& output)
      : DepthSpaceKernel("SpaceToDepth", option, input_option, input, output_option, output) {}
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "SpaceToDepth",
      WrapKernelCreator<KernelImpl, SpaceToDepthDKernel>(&SpaceToDepth::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
