#pragma once

#include <c10/core/Storage.h>

#include <CL/opencl.hpp>

namespace c10 {
namespace mira {

// Host memory that an asynchronous transfer still reads or writes. The device may touch a host
// block until the transfer's event completes, so the block's storage is held until then, even
// when the caller drops its tensor at once (as the caching host allocators of other devices
// keep a block until its recorded event completes).
void RecordHostTransfer(const ::cl::Event& event, c10::Storage host);

// Releases the storages whose transfers have completed. Called at every new record and after
// every device synchronisation; never from an OpenCL callback, since releasing a storage may
// need the interpreter lock.
void ReleaseCompletedHostTransfers();

}  // namespace mira
}  // namespace c10
