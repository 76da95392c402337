#include "mira/platform/cl/platform_layer.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mira/platform/cl/scratch_pool.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

struct DeviceTypeName {
  const char* name;
  cl_device_type type;
};
constexpr DeviceTypeName kDeviceTypes[] = {{"gpu", CL_DEVICE_TYPE_GPU},
                                           {"cpu", CL_DEVICE_TYPE_CPU},
                                           {"accelerator", CL_DEVICE_TYPE_ACCELERATOR},
                                           {"all", CL_DEVICE_TYPE_ALL}};

// The entry MIRA_DEVICE_TYPE selects; `set` tells whether the variable is set and not empty.
const DeviceTypeName& DeviceTypeFromEnv(bool* set) {
  const char* value = std::getenv("MIRA_DEVICE_TYPE");
  const std::string type = value == nullptr ? "" : value;
  *set = !type.empty();
  if (type.empty()) return kDeviceTypes[0];
  for (const DeviceTypeName& entry : kDeviceTypes) {
    if (type == entry.name) return entry;
  }
  throw std::invalid_argument("MIRA_DEVICE_TYPE=\"" + type +
                              "\" is not a device type; accepted values: gpu (the default), cpu, "
                              "accelerator, all.");
}

}  // namespace

cl_device_type GetDeviceTypeFromEnv() {
  bool set = false;
  return DeviceTypeFromEnv(&set).type;
}

std::string NoDeviceOfTypeMessage() {
  bool set = false;
  const DeviceTypeName& asked = DeviceTypeFromEnv(&set);
  if (asked.type == CL_DEVICE_TYPE_ALL) return "No OpenCL device found (MIRA_DEVICE_TYPE=all).";
  std::vector<std::string> others;
  for (const DeviceTypeName& entry : kDeviceTypes) {
    if (&entry != &asked) others.push_back(entry.name);
  }
  return std::string("No OpenCL device of type ") + asked.name + " found (MIRA_DEVICE_TYPE" +
         (set ? std::string("=") + asked.name : std::string(" is unset: gpu is the default")) +
         "; set MIRA_DEVICE_TYPE=" + others[0] + ", " + others[1] + " or " + others[2] +
         " to use another type).";
}

std::string PlatformBuildDefinitions(bool fp16_supported, bool vendor_compiler,
                                     bool tensorcore_supported) {
  std::string definitions;
  if (fp16_supported) definitions += " -DMIRA_OPENCL_FP16_ENABLED";
  if (vendor_compiler) definitions += " -DMIRA_OPENCL_KOR_ENABLED";
  if (tensorcore_supported) definitions += " -DMIRA_OPENCL_TENSORCORE_ENABLED";
  return definitions;
}

std::string CompilerOptions(const std::string& options, bool vendor_compiler) {
  if (vendor_compiler) return options;
  std::istringstream in(options);
  std::string option;
  std::string kept;
  while (in >> option) {
    if (option.rfind("-cl-kor-", 0) != 0) kept += " " + option;
  }
  return kept;
}

bool HasNoWorkItems(size_t dimensions, const size_t* sizes) {
  for (size_t i = 0; i < dimensions; ++i) {
    if (sizes[i] == 0) return true;
  }
  return false;
}

size_t CpuGroupSize(size_t items) {
  size_t size = kCpuGroupSizes[0];
  for (size_t candidate : kCpuGroupSizes) {
    if (candidate * kCpuMinGroups <= items) size = candidate;
  }
  return size;
}

void CpuGuardedRange(size_t items, size_t dimensions, size_t* global, size_t* local) {
  if (dimensions == 0) return;
  size_t all = items;
  for (size_t i = 1; i < dimensions; ++i) all *= global[i];
  const size_t whole = CpuGroupSize(all);
  size_t group = 1;
  if (items >= kCpuRowGroup) {
    group = kCpuGroupSizes[0];
    for (size_t size : kCpuGroupSizes) {
      const size_t idle = (items + size - 1) / size * size - items;
      if (size <= whole && idle <= items / 8) group = std::max(group, size);
    }
  } else {
    while (group < items) group *= 2;
  }
  global[0] = (items + group - 1) / group * group;
  local[0] = group;
  size_t room = std::max(whole / group, size_t{1});
  for (size_t i = 1; i < dimensions; ++i) {
    local[i] = global[i] % room == 0 ? room : 1;
    room /= local[i];
  }
}

void CheckLocalMemory(cl_kernel kernel, cl_device_id device, uint64_t limit,
                      const std::string& name) {
  cl_ulong used = 0;
  if (clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_LOCAL_MEM_SIZE, sizeof(used), &used,
                               nullptr) != CL_SUCCESS) {
    return;
  }
  if (used > limit) {
    throw std::runtime_error(MakeMessage("CL enqueue kernel ", name, " fail, it needs ", used,
                                         " bytes of local memory, the device has ", limit, "."));
  }
}

namespace {

// Both never destroyed: they are used by the exit handler and by queues released after it.
std::mutex& ExitQueuesMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::set<cl_command_queue>& ExitQueues() {
  static auto* queues = new std::set<cl_command_queue>();
  return *queues;
}

// The process that made the queues: a forked child inherits them without the OpenCL runtime's
// threads, and would wait for ever. It is told before the lock, which a thread that did not come
// along may have held at the fork.
std::atomic<pid_t> exit_queues_owner{0};

void FinishExitQueues() {
  if (getpid() != exit_queues_owner.load()) return;
  std::lock_guard<std::mutex> lock(ExitQueuesMutex());
  ReleaseHeldLaunches();
  for (cl_command_queue queue : ExitQueues()) clFinish(queue);
}

// Runs one small kernel on `queue` to its end: the runtime's compiler then has made the
// exit-time objects it makes on its first compiles, which it would otherwise make on a worker
// thread while the exit handler waits, after their destructors have run.
void WarmUpCompiler(cl_command_queue queue) {
  cl_context context = nullptr;
  cl_device_id device = nullptr;
  clGetCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof(context), &context, nullptr);
  clGetCommandQueueInfo(queue, CL_QUEUE_DEVICE, sizeof(device), &device, nullptr);
  const char* source = "__kernel void mira_warm_up(__global int* x) { x[get_global_id(0)] = 1; }";
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context, 1, &source, nullptr, &status);
  if (status != CL_SUCCESS) return;
  cl_kernel kernel = nullptr;
  cl_mem buffer = nullptr;
  if (clBuildProgram(program, 1, &device, "", nullptr, nullptr) == CL_SUCCESS) {
    kernel = clCreateKernel(program, "mira_warm_up", &status);
    buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, sizeof(cl_int), nullptr, &status);
  }
  if (kernel != nullptr && buffer != nullptr &&
      clSetKernelArg(kernel, 0, sizeof(buffer), &buffer) == CL_SUCCESS) {
    const size_t global = 1;
    clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
    clFinish(queue);
  }
  if (buffer != nullptr) clReleaseMemObject(buffer);
  if (kernel != nullptr) clReleaseKernel(kernel);
  clReleaseProgram(program);
}

}  // namespace

void FinishAtExit(cl_command_queue queue) {
  // Registered after the OpenCL runtime has loaded its libraries and compiled once, the handler
  // runs before their exit-time destructors.
  static const bool registered = [queue] {
    WarmUpCompiler(queue);
    return std::atexit(FinishExitQueues) == 0;
  }();
  (void)registered;
  std::lock_guard<std::mutex> lock(ExitQueuesMutex());
  exit_queues_owner = getpid();
  ExitQueues().insert(queue);
}

namespace {

using HoldClock = std::chrono::steady_clock;

// How long a run of launches may be held, and how many launches it may gather, before it is
// released. Long enough to gather the launches of a few small operators, short enough that a
// large kernel does not wait noticeably for its start.
constexpr auto kHoldTime = std::chrono::microseconds(100);
constexpr uint32_t kHoldLaunches = 64;
// The releaser polls while runs come and go, and sleeps until the next run after this long
// without one: waking a sleeping thread is the cost that holding saves.
constexpr auto kReleaserLinger = std::chrono::milliseconds(20);
// How long a thread about to wait for a queue polls its latest command first.
constexpr auto kAwaitTime = std::chrono::milliseconds(1);
// How long a query watches its marker once the queue's latest command has completed: the marker
// then waits only for commands queued past this layer, or for a processor for the runtime's
// threads (on a loaded host, tens of milliseconds). A host whose processes are stopped for a
// while (a container's processor quota) stops the watch too: it then polls a few more times,
// giving the processor away in between, before it answers not done.
constexpr auto kQueryTime = std::chrono::milliseconds(50);
constexpr int kLateQueryPolls = 100;

// A queue's latest command, and the run held on it, if any.
struct QueueLaunches {
  cl_command_queue queue;
  cl_event last = nullptr;  // One reference of its own.
  // The queue's latest kMaxInFlight commands, oldest first, one reference each.
  std::deque<cl_event> in_flight;
  cl_event gate = nullptr;  // The held run's gate: it holds a run while set.
  uint32_t launches = 0;
  HoldClock::time_point since{};
  // The latest launch outside a run found the queue idle: the device keeps up with the host.
  bool keeps_up = false;
  // A device whose runtime runs on the host's own threads: the only kind held or polled.
  bool on_host = false;
  // Queue objects using the queue (WatchLaunches); the entry goes with the last of them.
  uint32_t users = 0;
};

// Never destroyed: launches may be held and released until the very end of the process.
struct HeldRuns {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<QueueLaunches> queues;
  pid_t releaser_owner = 0;  // The process whose releaser thread runs.
  bool releaser_asleep = false;
};

HeldRuns& Held() {
  static auto* held = new HeldRuns();
  return *held;
}

QueueLaunches* Find(HeldRuns& held, cl_command_queue queue) {
  for (QueueLaunches& entry : held.queues) {
    if (entry.queue == queue) return &entry;
  }
  return nullptr;
}

QueueLaunches* FindOrAdd(HeldRuns& held, cl_command_queue queue) {
  if (QueueLaunches* entry = Find(held, queue)) return entry;
  QueueLaunches& entry = held.queues.emplace_back(QueueLaunches{queue});
  cl_device_id device = nullptr;
  cl_device_type type = 0;
  entry.on_host =
      clGetCommandQueueInfo(queue, CL_QUEUE_DEVICE, sizeof(device), &device, nullptr) ==
          CL_SUCCESS &&
      clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr) == CL_SUCCESS &&
      (type & CL_DEVICE_TYPE_CPU) != 0;
  return &entry;
}

void Open(const std::vector<cl_event>& gates) {
  for (cl_event gate : gates) {
    clSetUserEventStatus(gate, CL_COMPLETE);
    clReleaseEvent(gate);
  }
}

// Ends the runs held since `before` or earlier; the caller opens their gates once the lock is
// given up, as opening wakes the runtime's workers. Answers the earliest start of a run kept.
HoldClock::time_point TakeRuns(HeldRuns& held, HoldClock::time_point before,
                               std::vector<cl_event>& gates) {
  HoldClock::time_point earliest = HoldClock::time_point::max();
  for (QueueLaunches& entry : held.queues) {
    if (entry.gate == nullptr) continue;
    if (entry.since <= before) {
      gates.push_back(entry.gate);
      entry.gate = nullptr;
    } else {
      earliest = std::min(earliest, entry.since);
    }
  }
  return earliest;
}

bool Holding(const HeldRuns& held) {
  return std::any_of(held.queues.begin(), held.queues.end(),
                     [](const QueueLaunches& entry) { return entry.gate != nullptr; });
}

// Opens each run once it has been held for kHoldTime. Sleeps until a launch starts a run after
// kReleaserLinger without one.
void ReleaseRunsInTime() {
  HeldRuns& held = Held();
  auto last_run = HoldClock::now();
  std::unique_lock<std::mutex> lock(held.mutex);
  for (;;) {
    std::vector<cl_event> gates;
    const auto now = HoldClock::now();
    const auto earliest = TakeRuns(held, now - kHoldTime, gates);
    if (!gates.empty()) {
      last_run = now;
      lock.unlock();
      Open(gates);
      lock.lock();
      continue;
    }
    if (earliest != HoldClock::time_point::max()) {
      last_run = now;
      held.wake.wait_until(lock, earliest + kHoldTime);
    } else if (now - last_run < kReleaserLinger) {
      held.wake.wait_for(lock, kHoldTime);
    } else {
      held.releaser_asleep = true;
      held.wake.wait(lock, [&held] { return Holding(held); });
      held.releaser_asleep = false;
    }
  }
}

}  // namespace

cl_event HoldLaunch(cl_command_queue queue) {
  HeldRuns& held = Held();
  cl_event full = nullptr;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    QueueLaunches* entry = FindOrAdd(held, queue);
    if (!entry->on_host) return nullptr;
    if (entry->gate != nullptr) {
      if (++entry->launches < kHoldLaunches) return nullptr;
      // The run is full: released here; this launch goes straight after it.
      full = entry->gate;
      entry->gate = nullptr;
    } else {
      // A busy queue starts the launch without waking anything. An idle one is held only when
      // it was idle at the launch before too: when the device's kernels take longer than the
      // host takes to launch them, holding would only delay them.
      cl_int state = CL_COMPLETE;
      const bool busy = entry->last != nullptr &&
                        clGetEventInfo(entry->last, CL_EVENT_COMMAND_EXECUTION_STATUS,
                                       sizeof(state), &state, nullptr) == CL_SUCCESS &&
                        state > CL_COMPLETE;
      const bool kept_up = entry->keeps_up;
      entry->keeps_up = !busy;
      if (busy || !kept_up) return nullptr;
      cl_context context = nullptr;
      cl_int status =
          clGetCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof(context), &context, nullptr);
      cl_event gate = status == CL_SUCCESS ? clCreateUserEvent(context, &status) : nullptr;
      if (status != CL_SUCCESS) return nullptr;
      const pid_t pid = getpid();
      if (held.releaser_owner != pid) {
        // A forked child has no threads but the one that forked.
        held.releaser_owner = pid;
        held.releaser_asleep = false;
        std::thread(ReleaseRunsInTime).detach();
      }
      entry->gate = gate;
      entry->launches = 1;
      entry->since = HoldClock::now();
      if (held.releaser_asleep) held.wake.notify_one();
      clRetainEvent(gate);
      return gate;
    }
  }
  Open({full});
  return nullptr;
}

void Enqueued(cl_command_queue queue, cl_event event) {
  if (event == nullptr) return;
  HeldRuns& held = Held();
  cl_event oldest = nullptr;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    QueueLaunches* entry = Find(held, queue);
    if (entry == nullptr) return;
    clRetainEvent(event);
    if (entry->last != nullptr) clReleaseEvent(entry->last);
    entry->last = event;
    clRetainEvent(event);
    entry->in_flight.push_back(event);
    if (entry->in_flight.size() <= kMaxInFlight) return;
    oldest = entry->in_flight.front();
    entry->in_flight.pop_front();
  }
  // The bound is reached: the host waits for the oldest command, outside the lock. A failure of
  // it shows where the program waits for the work, as every failure of queued work does.
  cl_int state = CL_COMPLETE;
  if (clGetEventInfo(oldest, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state, nullptr) ==
          CL_SUCCESS &&
      state > CL_COMPLETE) {
    // It may wait behind a held run's gate.
    ReleaseHeldLaunches();
    clWaitForEvents(1, &oldest);
  }
  clReleaseEvent(oldest);
}

void Finished(cl_command_queue queue) {
  HeldRuns& held = Held();
  std::deque<cl_event> done;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    QueueLaunches* entry = Find(held, queue);
    // Commands that other threads queued during the finish go too: the bound only loses count of
    // them, it never waits for them.
    if (entry != nullptr) done.swap(entry->in_flight);
  }
  for (cl_event event : done) clReleaseEvent(event);
  ScratchPool::Finished(queue);
}

void ReleaseHeldLaunches() {
  HeldRuns& held = Held();
  std::vector<cl_event> gates;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    TakeRuns(held, HoldClock::time_point::max(), gates);
  }
  Open(gates);
}

void AwaitLatestLaunch(cl_command_queue queue) {
  HeldRuns& held = Held();
  cl_event last = nullptr;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    QueueLaunches* entry = Find(held, queue);
    if (entry == nullptr || !entry->on_host || entry->last == nullptr) return;
    last = entry->last;
    clRetainEvent(last);
  }
  const auto until = HoldClock::now() + kAwaitTime;
  cl_int state = CL_COMPLETE;
  while (clGetEventInfo(last, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state, nullptr) ==
             CL_SUCCESS &&
         state > CL_COMPLETE && HoldClock::now() < until) {
    // Gives the processor to the runtime's workers should they share it.
    sched_yield();
  }
  clReleaseEvent(last);
}

bool QueueDone(cl_command_queue queue, cl_int* status) {
  *status = CL_QUEUED;
  HeldRuns& held = Held();
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    QueueLaunches* entry = Find(held, queue);
    cl_int state = CL_COMPLETE;
    if (entry != nullptr && entry->last != nullptr &&
        clGetEventInfo(entry->last, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state,
                       nullptr) == CL_SUCCESS &&
        state > CL_COMPLETE) {
      return false;
    }
  }
  // The marker must not wait on a gate for the short while it is watched.
  ReleaseHeldLaunches();
  cl_event marker = nullptr;
  if (clEnqueueMarkerWithWaitList(queue, 0, nullptr, &marker) != CL_SUCCESS) return false;
  clFlush(queue);
  const auto until = HoldClock::now() + kQueryTime;
  cl_int state = CL_QUEUED;
  int late_polls = 0;
  while (clGetEventInfo(marker, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state,
                        nullptr) == CL_SUCCESS &&
         state > CL_COMPLETE) {
    if (HoldClock::now() >= until && ++late_polls > kLateQueryPolls) break;
    sched_yield();
  }
  clReleaseEvent(marker);
  if (state > CL_COMPLETE) return false;
  *status = state;
  return true;
}

void WatchLaunches(cl_command_queue queue) {
  HeldRuns& held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  ++FindOrAdd(held, queue)->users;
}

void ForgetLaunches(cl_command_queue queue) {
  HeldRuns& held = Held();
  std::vector<cl_event> gate;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    QueueLaunches* entry = Find(held, queue);
    if (entry == nullptr) return;
    // The queue's own run opens now: its user is about to wait for it or to let it go.
    if (entry->gate != nullptr) gate.push_back(entry->gate);
    entry->gate = nullptr;
    if (entry->users > 0) --entry->users;
    if (entry->users == 0) {
      // The latest command's event holds the queue alive, and so do those in flight.
      if (entry->last != nullptr) clReleaseEvent(entry->last);
      for (cl_event event : entry->in_flight) clReleaseEvent(event);
      held.queues.erase(held.queues.begin() + (entry - held.queues.data()));
    }
  }
  Open(gate);
}

size_t WatchedQueues() {
  HeldRuns& held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  return held.queues.size();
}

void RenewExitHandler() {
  // After every build, not once per kind of program: a later build of the same sources with
  // other options may still make new exit-time objects in the compiler (with only the first build
  // of each kind renewing it, a test process with an empty program cache once crashed at exit).
  // The entries stay few: the process-wide program cache builds each program once per process.
  std::atexit(FinishExitQueues);
}

void ForgetAtExit(cl_command_queue queue) {
  std::lock_guard<std::mutex> lock(ExitQueuesMutex());
  ExitQueues().erase(queue);
}

ProgramCache& ProgramCache::singleton() {
  // Never destroyed: the kept programs must not be released after the OpenCL runtime has gone.
  static ProgramCache* cache = new ProgramCache();
  return *cache;
}

void ProgramCache::OpenSession(cl_context context) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++sessions_[context];
}

void ProgramCache::CloseSession(cl_context context) {
  std::vector<cl_program> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto open = sessions_.find(context);
    if (open == sessions_.end()) return;
    if (--open->second > 0) return;
    sessions_.erase(open);
    auto it = FirstOf(context);
    while (it != programs_.end() && std::get<0>(it->first) == context) {
      released.push_back(it->second);
      it = programs_.erase(it);
    }
  }
  // Releasing may free the context: not under the lock that other sessions take.
  for (cl_program program : released) clReleaseProgram(program);
}

bool ProgramCache::Keeps(cl_context context) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.count(context) != 0;
}

ProgramCache::Entries::const_iterator ProgramCache::FirstOf(cl_context context) const {
  return programs_.lower_bound(Key(context, nullptr, std::string(), std::vector<std::string>()));
}

size_t ProgramCache::Programs(cl_context context) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (auto it = FirstOf(context); it != programs_.end() && std::get<0>(it->first) == context;
       ++it) {
    ++count;
  }
  return count;
}

cl_program ProgramCache::Find(cl_context context, cl_device_id device, const std::string& key,
                              const std::vector<std::string>& sources) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = programs_.find(Key(context, device, key, sources));
  return it == programs_.end() ? nullptr : it->second;
}

cl_program ProgramCache::Insert(cl_context context, cl_device_id device, const std::string& key,
                                const std::vector<std::string>& sources, cl_program program) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing would release it: kept programs go when the context's last session closes.
  if (sessions_.count(context) == 0) return program;
  auto inserted = programs_.emplace(Key(context, device, key, sources), program);
  if (inserted.second) clRetainProgram(program);
  return inserted.first->second;
}

void ProgramCache::CountBuild() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++builds_;
}

uint64_t ProgramCache::builds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return builds_;
}

}  // namespace cl
}  // namespace mira
