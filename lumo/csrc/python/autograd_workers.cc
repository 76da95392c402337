#include "python/autograd_workers.h"

#include <ATen/ATen.h>
#include <torch/csrc/autograd/anomaly_mode.h>
#include <torch/csrc/autograd/autograd.h>
#include <torch/csrc/autograd/engine.h>

#include <algorithm>

#include "core/mira/interface/cl_interface.h"
#include "core/mira_stream.h"

namespace lumo {
namespace {

// The engine makes one ready queue per device index when it starts its device threads; before,
// no thread of its holds a task.
struct EngineQueues : torch::autograd::Engine {
  static size_t Count(const torch::autograd::Engine& engine) {
    return (engine.*&EngineQueues::device_ready_queues_).size();
  }
};

// Anomaly mode would give the nodes Python metadata, which the worker must not let go of, and
// would check the gradients with an operator that the device lacks (`isnan`).
class NoAnomalyMode {
 public:
  NoAnomalyMode()
      : enabled_(torch::autograd::AnomalyMode::is_enabled()),
        check_nan_(torch::autograd::AnomalyMode::should_check_nan()) {
    torch::autograd::AnomalyMode::set_enabled(false);
  }
  ~NoAnomalyMode() { torch::autograd::AnomalyMode::set_enabled(enabled_, check_nan_); }
  NoAnomalyMode(const NoAnomalyMode&) = delete;
  NoAnomalyMode& operator=(const NoAnomalyMode&) = delete;

 private:
  const bool enabled_;
  const bool check_nan_;
};

}  // namespace

void AwaitAutogradWorkers() {
  // In a child forked after the engine's threads started, taking the engine makes it learn that
  // the threads did not come along; else its destruction at exit would wait for them to stop
  // (ten seconds, the framework's limit).
  torch::autograd::Engine& engine = torch::autograd::Engine::get_default_engine();
  // A child forked after the device runtime started (the engine's threads start it too) has
  // neither the device nor the engine's threads.
  if (c10::mira::cl::ClInBadFork()) return;
  const size_t queues =
      std::min<size_t>(EngineQueues::Count(engine), c10::mira::kMaxMiraDevices);
  at::AutoGradMode grad_mode(true);
  NoAnomalyMode no_anomaly;
  for (size_t index = 0; index < queues; ++index) {
    const auto device = static_cast<c10::DeviceIndex>(index);
    // The device's queue is created by the first backward that runs on it, if not before.
    if (!c10::mira::hasMiraStreams(device)) continue;
    // A backward of zero elements on the device: the engine runs it on the device's thread,
    // which takes it once done with the task before, and it launches nothing. Its graph holds
    // no Python object either, whichever thread lets go of it last.
    const at::TensorOptions options =
        at::TensorOptions().device(c10::DeviceType::PrivateUse1, device);
    at::Tensor leaf = at::empty({0}, options).requires_grad_();
    torch::autograd::grad({leaf.view({0})}, {leaf}, {at::empty({0}, options)});
  }
}

}  // namespace lumo
