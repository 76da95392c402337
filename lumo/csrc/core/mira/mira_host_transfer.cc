#include "core/mira/mira_host_transfer.h"

#include <mutex>
#include <utility>
#include <vector>

namespace c10 {
namespace mira {
namespace {

struct PendingTransfer {
  ::cl::Event event;
  c10::Storage host;
};

std::mutex& PendingMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<PendingTransfer>& Pending() {
  static auto* pending = new std::vector<PendingTransfer>();  // never destroyed: used at exit
  return *pending;
}

bool Completed(const ::cl::Event& event) {
  cl_int status = CL_QUEUED;
  if (event.getInfo(CL_EVENT_COMMAND_EXECUTION_STATUS, &status) != CL_SUCCESS) return true;
  // A negative status is a failed command: the device no longer touches the block either.
  return status == CL_COMPLETE || status < 0;
}

}  // namespace

void RecordHostTransfer(const ::cl::Event& event, c10::Storage host) {
  ReleaseCompletedHostTransfers();
  std::lock_guard<std::mutex> lock(PendingMutex());
  Pending().push_back({event, std::move(host)});
}

void ReleaseCompletedHostTransfers() {
  std::vector<PendingTransfer> done;
  {
    std::lock_guard<std::mutex> lock(PendingMutex());
    std::vector<PendingTransfer>& pending = Pending();
    std::vector<PendingTransfer> keep;
    for (PendingTransfer& transfer : pending) {
      (Completed(transfer.event) ? done : keep).push_back(std::move(transfer));
    }
    pending.swap(keep);
  }
  // `done` releases its storages here, outside the lock.
}

}  // namespace mira
}  // namespace c10
