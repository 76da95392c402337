#pragma once

// Shared by the depth-to-space and space-to-depth kernels: the host checks that keep every work
// item inside both operands, and the one unit that both build.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "mira/buffer.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"
#include "mira/util.h"

namespace mira {
namespace cl {

class SessionImpl;

// Which way channels move: into the spatial block (depth-to-space) or out of it.
enum class DepthSpaceDirection { kToSpace, kToDepth };

// Refuses, with `kernel` in the message, what would make the device read or write outside an
// operand: an input of rank below 3, a zero block size, an output whose shape is not the one
// the input and the block give, or a buffer smaller than its tensor. The divisibility checks
// with the system's own messages come first.
void CheckDepthSpaceOperands(const std::string& kernel, DepthSpaceDirection direction,
                             const std::array<uint64_t, 2>& block, const TensorOption& input_option,
                             const Buffer& input, const TensorOption& output_option,
                             const Buffer& output);

// Builds the kernel's one unit: the program "<name>::generic" from "common.h" and `source` with
// `mode_option` and the element types, the two operands folded to [B, c, h, w], then `depth` and
// the block sizes. A tensor without elements gets a unit without work items.
void BuildDepthSpaceUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                         DepthSpaceDirection direction, const std::string& mode_option,
                         const std::array<uint64_t, 2>& block, const TensorOption& input_option,
                         const Buffer& input, const TensorOption& output_option,
                         const Buffer& output);

// The shape both kernel classes share; only the direction, the option record and the texts that
// select the channel order differ.
template <typename Option, DepthSpaceDirection kDirection>
class DepthSpaceKernel : public KernelImpl {
 public:
  ~DepthSpaceKernel() override = default;

  bool Verify() const override {
    CheckDepthSpaceOperands(name(), kDirection, option_.block_, input_option_, input_,
                            output_option_, output_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const std::string mode = GetMode();
    BuildDepthSpaceUnit(*this, session, kDirection,
                        kDirection == DepthSpaceDirection::kToSpace ? "-DMODE=" + mode
                                                                    : "-D" + mode,
                        option_.block_, input_option_, input_, output_option_, output_);
  }

  // The text that selects DCR (mode 0) or CRD (mode 1) in the build options.
  std::string GetMode() const {
    const bool to_space = kDirection == DepthSpaceDirection::kToSpace;
    if (option_.mode_ == 0) return to_space ? "0" : "SPACE2DEPTH_DCR";
    if (option_.mode_ == 1) return to_space ? "1" : "SPACE2DEPTH_CRD";
    throw std::invalid_argument(MakeMessage("Unsupport mode type: ", option_.mode_));
  }

 protected:
  DepthSpaceKernel(const char* name, const Option& option, const TensorOption& input_option,
                   const Buffer& input, const TensorOption& output_option, Buffer& output)
      : KernelImpl(name),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

 private:
  Option option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

}  // namespace cl
}  // namespace mira
