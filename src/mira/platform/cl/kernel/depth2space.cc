#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/kernel/depth_space_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Moves blocks of channels into blocks of pixels: [..., c, h, w] becomes
// [..., c / (b0 * b1), h * b0, w * b1], in the DCR or CRD channel order.
class DepthToSpaceDKernel
    : public DepthSpaceKernel<DepthToSpaceOption, DepthSpaceDirection::kToSpace> {
 public:
  DepthToSpaceDKernel(const DepthToSpaceOption& option, const TensorOption& input_option,
                      const Buffer& input, const TensorOption& output_option, Buffer& output)
      : DepthSpaceKernel("DepthToSpace", option, input_option, input, output_option, output) {}
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "DepthToSpace",
      WrapKernelCreator<KernelImpl, DepthToSpaceDKernel>(&DepthToSpace::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
