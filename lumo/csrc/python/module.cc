// The binding module `lumo._C`: the device, stream and generator functions of liblumo for the
// Python package. Linking liblumo here is what registers the backend when `lumo` is imported.

#include <pybind11/pybind11.h>
#include <torch/csrc/Exceptions.h>
#include <torch/csrc/Generator.h>

#include <cstdint>
#include <tuple>

#include "aten/mira_generator_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_functions.h"
#include "core/mira_stream.h"
#include "mira_op/conv_product.h"
#include "profiler/mira_record_function.h"
#include "python/autograd_workers.h"

namespace py = pybind11;

namespace {

// A stream crosses to Python as the three numbers that torch.Stream is built from.
using StreamPack = std::tuple<int64_t, int64_t, int64_t>;

// The order (id, device index, device type) is the one in which `_set_stream` takes the numbers
// back for unpack3, so the two must change together.
StreamPack Pack(const c10::mira::MiraStream& stream) {
  return {stream.id(), stream.device_index(), static_cast<int64_t>(stream.device_type())};
}

// The call returns a new reference, which reinterpret_steal takes over without another increment;
// borrowing it instead would leak one reference per call.
py::object WrapGenerator(const at::Generator& generator) {
  return py::reinterpret_steal<py::object>(THPGenerator_initDefaultGenerator(generator));
}

c10::DeviceIndex ToIndex(int64_t device_index) {
  // DeviceIndex is an 8-bit signed integer, so the range is checked before the cast: 200 would
  // otherwise wrap to -56. The value -1 passes and is left for the callee to interpret.
  TORCH_CHECK(device_index >= -1 && device_index <= INT8_MAX, "Invalid device index ",
              device_index);
  return static_cast<c10::DeviceIndex>(device_index);
}

}  // namespace

// The name `_C` has to match the extension's file name, because the import looks for the init
// function derived from it.
PYBIND11_MODULE(_C, m) {
  m.doc() = "Device runtime of the nyx backend";

  m.def("_is_in_bad_fork", [] { return c10::mira::cl::ClInBadFork(); });
  // wrap_pybind_function turns a C++ exception, such as a failed check, into the framework's
  // matching Python error.
  m.def("_check_not_in_bad_fork",
        torch::wrap_pybind_function([] { c10::mira::cl::ClCheckNotInBadFork(); }));
  m.def("_devices_listed", [] { return c10::mira::cl::ClDevicesListed(); });
  m.def("_device_count", torch::wrap_pybind_function([] { return c10::mira::device_count(); }));
  m.def("_current_device",
        torch::wrap_pybind_function([] { return static_cast<int>(c10::mira::current_device()); }));
  m.def("_set_device",
        torch::wrap_pybind_function([](int64_t device) { c10::mira::SetDevice(ToIndex(device)); }));
  m.def("_exchange_device", torch::wrap_pybind_function([](int64_t device) {
          // The old index is read before the switch, since it is the return value. A negative
          // argument switches nothing and just reports the current device, so a caller can pass -1
          // for "no change".
          const c10::DeviceIndex old = c10::mira::current_device();
          if (device >= 0) c10::mira::SetDevice(ToIndex(device));
          return static_cast<int>(old);
        }));
  // Runs without the interpreter's lock, so other Python threads can go on while this one waits
  // for the device.
  m.def("_synchronize", torch::wrap_pybind_function_no_gil([](int64_t device) {
          c10::mira::synchronizeMiraDevice(ToIndex(device));
        }));

  m.def("_current_stream", torch::wrap_pybind_function([](int64_t device) {
          return Pack(c10::mira::getCurrentMiraStream(ToIndex(device)));
        }));
  m.def("_default_stream", torch::wrap_pybind_function([](int64_t device) {
          return Pack(c10::mira::getDefaultMiraStream(ToIndex(device)));
        }));
  m.def("_set_stream", torch::wrap_pybind_function([](int64_t id, int64_t device, int64_t type) {
          c10::mira::setCurrentMiraStream(c10::mira::MiraStream(
              c10::Stream::unpack3(id, ToIndex(device), static_cast<c10::DeviceType>(type))));
        }));

  m.def("_default_generator", torch::wrap_pybind_function([](int64_t device) {
          return WrapGenerator(at_mira::detail::get_default_mira_generator(ToIndex(device)));
        }));
  m.def("_manual_seed",
        torch::wrap_pybind_function([](uint64_t seed) { at_mira::detail::manual_seed(seed); }));
  m.def("_manual_seed_all", torch::wrap_pybind_function([](uint64_t seed) {
          at_mira::detail::manual_seed_all(seed);
        }));
  m.def("_seed", torch::wrap_pybind_function([] { return at_mira::detail::seed(); }));
  m.def("_seed_all", torch::wrap_pybind_function([] { return at_mira::detail::seed_all(); }));
  // As in WrapGenerator, the new reference is stolen; here each call creates a separate generator,
  // not the device's default one.
  m.def("_new_generator", torch::wrap_pybind_function([](int64_t device) {
          return py::reinterpret_steal<py::object>(
              THPGenerator_Wrap(at_mira::detail::create_mira_generator(ToIndex(device))));
        }));

  // The lock must be released here: an engine thread may need it to drop the Python objects of a
  // finished task, and waiting for that thread while holding the lock would deadlock.
  m.def("_await_autograd_workers", torch::wrap_pybind_function_no_gil(lumo::AwaitAutogradWorkers));

  m.def("_set_conv_columns_budget_for_testing",
        torch::wrap_pybind_function(at_mira::op::set_columns_budget_for_testing));

  // The flag is shared by the whole process and read at both the opening and the closing of a
  // scope, so change it while no scope is open.
  m.def("_set_profiler_simple",
        [](bool enabled) { torch::mira::profiler::MiraRecordFunction::use_simple = enabled; });
}
