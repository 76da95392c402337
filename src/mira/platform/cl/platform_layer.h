#pragma once

// The platform layer: what lets the runtime, written for the vendor's OpenCL GPU platform, run
// unchanged on other OpenCL devices (such as a CPU device). Nothing here changes the system's
// behaviour on the vendor's platform.

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace mira {
namespace cl {

// ---- Device selection ---------------------------------------------------------------------
// The device type that device enumeration asks for, from MIRA_DEVICE_TYPE: "gpu" (the default,
// also when unset or empty), "cpu", "accelerator" or "all". Any other value raises
// std::invalid_argument naming the variable and the accepted values.
cl_device_type GetDeviceTypeFromEnv();
// For an enumeration of that type that found no device: names the type asked for, the variable
// and the other accepted values.
std::string NoDeviceOfTypeMessage();

// ---- Device capabilities ------------------------------------------------------------------
// Every extension of the vendor's platform begins with this; a device listing one has the
// vendor's compiler.
inline constexpr const char* kVendorExtensionPrefix = "cl_kor_";

// The definitions that tell the shared kernel headers what the device offers beyond the
// system's own flags: native half arithmetic (otherwise half is a storage format), the vendor's
// compiler (its kernel attribute and pragmas) and the tensor-core extension.
std::string PlatformBuildDefinitions(bool fp16_supported, bool vendor_compiler,
                                     bool tensorcore_supported);

// The option text handed to the compiler: the vendor's options ("-cl-kor-...") are left out
// for a compiler other than the vendor's, which refuses them. Program keys keep the full text.
std::string CompilerOptions(const std::string& options, bool vendor_compiler);

// ---- Launch guards ------------------------------------------------------------------------
// True when a global range has a dimension of size 0: the launch is a no-op.
bool HasNoWorkItems(size_t dimensions, const size_t* sizes);

// Refuses, with std::runtime_error, a kernel whose local memory exceeds `limit` bytes; some
// OpenCL implementations abort the process at launch instead of failing.
void CheckLocalMemory(cl_kernel kernel, cl_device_id device, uint64_t limit,
                      const std::string& name);

// ---- Work-group sizes on CPU devices ------------------------------------------------------
// PoCL compiles a kernel again for every work-group size it is launched with, so that a new
// shape would cost a compilation. On CPU devices a launch whose kernel returns past its item
// count along x (its tail guarded) therefore takes its work-group sizes from short lists. The
// launch's group holds a size from kCpuGroupSizes items, the largest that still splits it into
// kCpuMinGroups groups. Along x: a row shorter than kCpuRowGroup takes the power of two that
// covers it, a longer row the largest listed size up to the group's that rounds it up by an
// eighth at most (else the smallest), with the global size rounded up to it. Along y and z (not
// guarded), all the room the group has left where it divides the global size, else 1: short
// rows share a group, and the sizes follow the group's, not how the rows' count divides.
inline constexpr size_t kCpuRowGroup = 64;
inline constexpr size_t kCpuGroupSizes[] = {64, 128, 256, 512, 1024, 2048, 4096};
// Groups a launch is split into at least, where it has the items, so that the compute units
// share the work.
inline constexpr size_t kCpuMinGroups = 64;
// The largest size from kCpuGroupSizes that splits `items` work items into kCpuMinGroups
// groups, or the smallest.
size_t CpuGroupSize(size_t items);
// For a tail-guarded launch of `items` along x on a CPU device: sets `global[0]` and fills
// `local` (of `dimensions` entries, at most three; global[1] and global[2] are kept).
void CpuGuardedRange(size_t items, size_t dimensions, size_t* global, size_t* local);

// ---- Process exit -------------------------------------------------------------------------
// Operators return once their work is queued, so a process may exit with work still queued.
// Some OpenCL implementations keep building and running it on their own threads while the
// process unloads their libraries, and abort. Every queue given here is finished at exit, before
// the libraries loaded so far unload; the OpenCL runtime must be loaded before the first call.
// Thread-safe.
void FinishAtExit(cl_command_queue queue);
// For a queue about to be released: no longer finished at exit.
void ForgetAtExit(cl_command_queue queue);
// The runtime's compiler makes exit-time objects of its own as it compiles, later than the
// handler was registered: called after each program build, this registers the handler again so
// that it runs before their destructors.
void RenewExitHandler();

// ---- Held launches ------------------------------------------------------------------------
// An OpenCL runtime on the host (a CPU device; no other device type is held or polled) wakes
// its sleeping worker threads for a command that finds the device idle, and the wake costs
// more than a small kernel. A launch onto an idle queue is
// therefore held behind a gate, and the launches that follow queue up behind it; the runtime
// wakes once for the whole run when the gate opens: after a fraction of a millisecond (a thread
// of this layer sees to it), once enough launches wait, or before anything blocks on a queue.
// Every blocking call on a queue (finish, waits for events, blocking reads, writes and copies)
// must first call ReleaseHeldLaunches(), or it waits for the gate's time. Thread-safe.
//
// Before a launch on `queue`: the gate to add to its wait list, or null (the launch joins a run
// held already, or the queue is busy and the launch wakes nothing). The caller owns one
// reference of the answer.
cl_event HoldLaunch(cl_command_queue queue);
// After any command on `queue` (a launch, a transfer, a fill, a marker or a barrier): `event` is
// its event. The queue is in order: its latest command tells whether all of its work is done.
// It also bounds the work in flight: the call that makes more than kMaxInFlight commands of
// `queue` outstanding waits for the oldest, so that a host that never waits for results does not
// queue work (and the runtime's memory for it) without limit.
void Enqueued(cl_command_queue queue, cl_event event);
// Enough to keep a device busy for a long while behind a host that outruns it.
inline constexpr size_t kMaxInFlight = 1024;
// After a finish of `queue`: its commands so far are complete, and no longer kept as in flight
// (each of their events holds the queue); scratch that the queue's kernels stopped using goes
// back to OpenCL (see ScratchPool::Finished).
void Finished(cl_command_queue queue);
// Opens every gate, on every queue.
void ReleaseHeldLaunches();
// Before a blocking wait for all of `queue`'s work: polls its latest command for up to a
// millisecond, so that a short wait ends without the sleep and the wake-up of a blocking call
// (on the host, the runtime's wake-up of the waiting thread costs about a tenth of a
// millisecond).
void AwaitLatestLaunch(cl_command_queue queue);
// Whether every command queued on `queue` so far has completed, without waiting for its work:
// a queue whose latest command (see Enqueued) still runs answers false at once. Otherwise a
// marker queued behind everything, for commands queued past this layer, is watched until it
// completes or for a few tens of milliseconds: behind finished work it completes as soon as the
// runtime's threads get a processor, which on a loaded host takes more than a millisecond.
// `status` receives the marker's execution status when it ended, CL_QUEUED otherwise: negative
// when a command before it failed.
bool QueueDone(cl_command_queue queue, cl_int* status);
// A queue object (the runtime's own, or a wrapper of it) uses `queue` from now on, until its
// matching ForgetLaunches(). The held-launch table keeps an entry for a queue only while some
// object uses it, so that wrapped queues that come and go do not pile up in it.
void WatchLaunches(cl_command_queue queue);
// For a queue object about to go: when it was the queue's last user, opens the queue's own held
// run and forgets its launches (other queues' runs open in their time).
void ForgetLaunches(cl_command_queue queue);
// The number of queues the held-launch table keeps an entry for (for tests).
size_t WatchedQueues();

// ---- Process-wide program cache -----------------------------------------------------------
// Built programs keyed by (context, device, program key with its full option text, source
// list), behind each session's own cache, so that a new session over the same context does not
// rebuild. A context's programs live while some session over it does: each kept program holds
// the context, so keeping them longer would keep every context that a session made for itself.
// Callers that open sessions one after another over one context of their own keep one session
// open for as long as they want its programs kept. Thread-safe.
class ProgramCache {
 public:
  static ProgramCache& singleton();

  // A session over `context` opens; `context` must stay valid until its CloseSession().
  void OpenSession(cl_context context);
  // A session over `context` closes. The last one releases the context's kept programs.
  void CloseSession(cl_context context);
  // Whether a session over `context` is open, so that programs built in it are kept.
  bool Keeps(cl_context context) const;

  // The kept program, or null. The handle stays valid while a session over `context` is open.
  cl_program Find(cl_context context, cl_device_id device, const std::string& key,
                  const std::vector<std::string>& sources) const;
  // Keeps `program` (one reference of its own) unless one is kept already under the same key or
  // no session over `context` is open; returns the kept program, or `program` when none is.
  cl_program Insert(cl_context context, cl_device_id device, const std::string& key,
                    const std::vector<std::string>& sources, cl_program program);

  // Counts a call of the OpenCL compiler; `builds` is the count so far in this process.
  void CountBuild();
  uint64_t builds() const;
  // The number of programs kept for `context` (for tests).
  size_t Programs(cl_context context) const;

 private:
  using Key = std::tuple<cl_context, cl_device_id, std::string, std::vector<std::string>>;
  using Entries = std::map<Key, cl_program>;

  ProgramCache() = default;
  // The first entry of `context` (keys sort by context first).
  Entries::const_iterator FirstOf(cl_context context) const;

  mutable std::mutex mutex_;
  Entries programs_;
  // Open sessions per context.
  std::map<cl_context, uint32_t> sessions_;
  uint64_t builds_ = 0;
};

}  // namespace cl
}  // namespace mira
