// The device runtime's C++-only behaviour: what the Python package cannot reach.

#include <ATen/record_function.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/mira/impl/mira_event.h"
#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_caching_allocator.h"
#include "core/mira/mira_exception.h"
#include "core/mira/mira_functions.h"
#include "core/mira_storage_impl.h"
#include "core/mira_stream.h"
#include "profiler/mira_record_function.h"

namespace {

using c10::mira::cl::MiraMemcpyMode;

// Gives the message without its backtrace, or an empty string when nothing is thrown, so a check
// for expected text fails if the error never comes. Exceptions other than c10::Error pass through
// to gtest.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  }
  return "";
}

int FailingDeviceCall() { return -5; }
// The macro reports the function it is expanded in, so it needs a named function here: from a
// lambda the text would not start with CallTheDevice.
void CallTheDevice() { MIRA_CHECK_ERROR(FailingDeviceCall()); }

TEST(DeviceCallErrorTest, NamesTheCallerAndTheCode) {
  const std::string text = ErrorText(CallTheDevice);
  EXPECT_EQ(text.rfind("CallTheDevice:", 0), 0u) << text;
  EXPECT_NE(text.find("runtime_test.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find(" Mira function error , error code is -5\n"), std::string::npos) << text;
}

TEST(LoggerTest, PrintsOneBracketedLine) {
  testing::internal::CaptureStdout();
  MIRA_LOG(static_cast<c10::mira::LogLevel>(7), "NYX-CL") << "hello " << 3;
  MIRA_LOGE("NYX-CL") << "bad";
  const std::string out = testing::internal::GetCapturedStdout();
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(UNKNOWN|E)\] \[NYX-CL\] \[.*runtime_test\.cc:\d+\] )"
      R"((hello 3|bad)\n)");
  // The cut keeps the newline, which the pattern demands. regex_match must cover the whole string,
  // so a third line or stray text in either part fails too.
  const std::string first = out.substr(0, out.find('\n') + 1);
  const std::string second = out.substr(first.size());
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  EXPECT_TRUE(std::regex_match(second, line)) << second;
  EXPECT_NE(first.find("[UNKNOWN]"), std::string::npos);
  EXPECT_NE(second.find("[E]"), std::string::npos);
}

TEST(WarnOnceTest, ASiteWarnsOnce) {
  testing::internal::CaptureStderr();
  // All 1000 passes go through one expansion of the macro, which is what counts as a site.
  for (int i = 0; i < 1000; ++i) TORCH_MIRA_WARN_ONCE("nyx warns once ", 42);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string message = "nyx warns once 42";
  const size_t first = err.find(message);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(message, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("(function TestBody)"), std::string::npos) << err;
}

TEST(RecordFunctionTest, SwitchesOnlyWhenSimple) {
  const bool before = at::isRecordFunctionEnabled();
  {
    torch::mira::profiler::MiraRecordFunction scope(!before);
    EXPECT_EQ(at::isRecordFunctionEnabled(), before);
  }
  torch::mira::profiler::MiraRecordFunction::use_simple = true;
  {
    torch::mira::profiler::MiraRecordFunction scope(!before);
    EXPECT_EQ(at::isRecordFunctionEnabled(), !before);
  }
  // use_simple is static and would carry over into later tests of the process. The check after it
  // shows that the end of the scope has put the earlier state back.
  torch::mira::profiler::MiraRecordFunction::use_simple = false;
  EXPECT_EQ(at::isRecordFunctionEnabled(), before);
}

TEST(MemcpyTest, UnknownModeIsRefused) {
  const std::string text = ErrorText([] {
    // Both pointers are null, so the test depends on the mode being refused before either is used.
    c10::mira::cl::MiraMemcpy(nullptr, nullptr, 4, static_cast<MiraMemcpyMode>(3),
                              c10::mira::getCurrentMiraStream().stream(), false);
  });
  EXPECT_EQ(text.rfind("Unknown mode3", 0), 0u) << text;
}

TEST(MemcpyTest, BlockingCopyFinishesEarlierWork) {
  auto* allocator = c10::mira::CachingAllocator::get();
  // 4 MiB, so that the upload is likely to be still running when the later calls are made. host
  // has to outlive it, since the asynchronous copy may read from it until it completes.
  constexpr size_t kBytes = 1 << 22;
  c10::DataPtr a = allocator->allocate(kBytes);
  c10::DataPtr b = allocator->allocate(kBytes);
  std::vector<char> host(kBytes, 7);
  ::cl::CommandQueue queue = c10::mira::getCurrentMiraStream().stream();
  ASSERT_EQ(c10::mira::cl::MiraMemcpyAsync(a.get(), host.data(), kBytes,
                                           MiraMemcpyMode::kHostToDevice, queue),
            0);
  ::cl::Event marker;
  // Without a wait list the marker completes only after the commands queued before it, so its
  // status tells whether the upload is done.
  ASSERT_EQ(queue.enqueueMarkerWithWaitList(nullptr, &marker), CL_SUCCESS);
  // The blocking copy moves just 16 bytes, yet on its return the marker has to be complete.
  // Nothing else in between waits for the queue.
  ASSERT_EQ(c10::mira::cl::ClCopy(queue, b.get(), a.get(), 0, 0, 16, /*non_blocking=*/false), 0);
  EXPECT_EQ(marker.getInfo<CL_EVENT_COMMAND_EXECUTION_STATUS>(), CL_COMPLETE);
  char back[16] = {};
  ASSERT_EQ(
      c10::mira::cl::MiraMemcpy(back, b.get(), 16, MiraMemcpyMode::kDeviceToHost, queue, false), 0);
  EXPECT_EQ(back[15], 7);
}

TEST(AllocatorTest, EmptyAllocationsHoldNoBuffer) {
  auto* allocator = c10::mira::CachingAllocator::get();
  c10::DataPtr empty = allocator->allocate(0);
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_EQ(empty.device(), c10::Device(c10::DeviceType::PrivateUse1, 0));
  c10::DataPtr a = allocator->allocate(64);
  c10::DataPtr b = allocator->allocate(64);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(c10::mira::cl::ClGetMem(a.get()), nullptr);
  EXPECT_EQ(allocator->name(), "art_native");
}

// The pooled buffer behind a data pointer and the size the storage sees.
std::pair<cl_mem, size_t> PooledAndSize(const c10::DataPtr& data) {
  cl_mem mem = c10::mira::cl::ClGetMem(data.get());
  cl_mem parent = nullptr;
  size_t size = 0;
  // For a sub-buffer this query gives the buffer it was cut from, and for a buffer of its own it
  // gives null, in which case mem itself is the pooled one. The size is that of mem, such as 1000,
  // and not that of the parent.
  clGetMemObjectInfo(mem, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr);
  clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, nullptr);
  return {parent == nullptr ? mem : parent, size};
}

TEST(AllocatorTest, FreedBuffersServeRequestsOfTheirSizeClass) {
  auto* allocator = c10::mira::CachingAllocator::get();
  c10::DataPtr a = allocator->allocate(1000);
  const auto [pooled, size] = PooledAndSize(a);
  EXPECT_EQ(size, 1000u);
  a.clear();
  // 1001 bytes come from the buffer that served 1000, so the pooled buffer is larger than the
  // first request; the storage still sees exactly 1001.
  c10::DataPtr b = allocator->allocate(1001);
  EXPECT_EQ(PooledAndSize(b), std::make_pair(pooled, size_t{1001}));
  // Taken while b holds it: another buffer.
  c10::DataPtr c = allocator->allocate(1000);
  EXPECT_NE(PooledAndSize(c).first, pooled);
  // Far larger or smaller requests are other classes.
  b.clear();
  // The buffer is free again here, so only the size class keeps these two requests from getting
  // it.
  c10::DataPtr big = allocator->allocate(4000);
  c10::DataPtr small = allocator->allocate(100);
  EXPECT_NE(PooledAndSize(big).first, pooled);
  EXPECT_NE(PooledAndSize(small).first, pooled);
}

cl_uint ReferenceCount(cl_mem mem) {
  cl_uint count = 0;
  clGetMemObjectInfo(mem, CL_MEM_REFERENCE_COUNT, sizeof(count), &count, nullptr);
  return count;
}

TEST(AllocatorTest, EmptyCacheReleasesPooledBuffersAndKeepsLiveOnes) {
  auto* allocator = c10::mira::CachingAllocator::get();
  c10::DataPtr freed = allocator->allocate(1000);
  c10::DataPtr live = allocator->allocate(1000);
  const cl_mem pooled = PooledAndSize(freed).first;
  ASSERT_EQ(clRetainMemObject(pooled), CL_SUCCESS);  // to watch it after the pool lets go
  freed.clear();
  // One reference is the pool's and one is the test's; emptyCache drops the pool's. Without the
  // extra one taken above, the handle could not be queried after that.
  EXPECT_EQ(ReferenceCount(pooled), 2u);
  allocator->emptyCache();
  EXPECT_EQ(ReferenceCount(pooled), 1u);
  // Only what live storages hold stays reserved.
  const auto stats = allocator->getDeviceStats(0);
  EXPECT_EQ(stats.reserved_bytes[0].current, stats.allocated_bytes[0].current);
  EXPECT_GT(stats.reserved_bytes[0].current, 0);
  clReleaseMemObject(pooled);

  // The live buffer still holds what was written to it.
  ::cl::CommandQueue queue = c10::mira::getCurrentMiraStream().stream();
  // back starts as zeros and host as fives, so the comparison can hold only if the data really
  // came from the live buffer, after a second emptyCache.
  const std::vector<char> host(1000, 5);
  std::vector<char> back(1000, 0);
  ASSERT_EQ(c10::mira::cl::MiraMemcpy(live.get(), host.data(), 1000, MiraMemcpyMode::kHostToDevice,
                                      queue, false),
            0);
  allocator->emptyCache();
  ASSERT_EQ(c10::mira::cl::MiraMemcpy(back.data(), live.get(), 1000, MiraMemcpyMode::kDeviceToHost,
                                      queue, false),
            0);
  EXPECT_EQ(back, host);
}

TEST(StorageTest, FactoryKeepsAGivenDataPointer) {
  auto* allocator = c10::mira::CachingAllocator::get();
  c10::DataPtr data = allocator->allocate(32);
  void* raw = data.get();
  auto storage = torch::mira::make_storage_impl(c10::StorageImpl::use_byte_size_t(), 32,
                                                std::move(data), allocator, true);
  EXPECT_EQ(storage->data(), raw);
  auto fresh = torch::mira::make_storage_impl(c10::StorageImpl::use_byte_size_t(), 32,
                                              c10::DataPtr(), allocator, true);
  // An empty data pointer makes the factory allocate. storage still holds the first buffer, so the
  // new address has to differ.
  EXPECT_NE(fresh->data(), nullptr);
  EXPECT_NE(fresh->data(), raw);
}

TEST(SessionTest, EachCallMakesANewSession) {
  ::mira::Session a = c10::mira::current_session();
  ::mira::Session b = c10::mira::current_session();
  EXPECT_NE(a.impl(), b.impl());
}

TEST(StreamTest, CurrentDeviceAndExplicitIndexGiveTheSameStream) {
  EXPECT_EQ(c10::mira::getDefaultMiraStream(-1),
            c10::mira::getDefaultMiraStream(c10::mira::current_device()));
  EXPECT_TRUE(c10::mira::getDefaultMiraStream(-1).stream()() != nullptr);
}

TEST(GuardTest, EventsRecordOnlyOnTheirStreamsDevice) {
  const c10::mira::impl::MiraGuardImpl impl;
  const c10::Stream stream = impl.getStream(c10::Device(c10::DeviceType::PrivateUse1, 0));
  void* event = nullptr;
  // The handle starts as null and is filled by recording; -1 and the stream's own index are both
  // accepted, and the second call is given the handle of the first.
  impl.record(&event, stream, -1, c10::EventFlag::PYTORCH_DEFAULT);
  impl.record(&event, stream, 0, c10::EventFlag::PYTORCH_DEFAULT);
  EXPECT_NE(event, nullptr);
  EXPECT_EQ(ErrorText([&] { impl.record(&event, stream, 1, c10::EventFlag::PYTORCH_DEFAULT); }),
            "Event device index 1 does not match recording stream's device index 0.");
  EXPECT_EQ(impl.exchangeStream(stream), stream);
  impl.synchronizeEvent(event);
  EXPECT_TRUE(impl.queryEvent(event));
  impl.destroyEvent(event, 0);
}

// A queue of its own in the device's context, whose commands wait on a gate that the test opens
// or fails: the guard's event calls see the gate's work as the device's work.
class GatedQueue {
 public:
  // OpenCL lets a command wait only on events of its own context, so the queue is built in the
  // device queue's context. Being a separate queue, it can be held up without stopping the
  // device's stream.
  GatedQueue() {
    ::cl::CommandQueue device_queue = c10::mira::getDefaultMiraStream(0).stream();
    context_ = device_queue.getInfo<CL_QUEUE_CONTEXT>();
    queue_ = ::cl::CommandQueue(context_, device_queue.getInfo<CL_QUEUE_DEVICE>());
  }
  // An event handle whose marker waits behind a new gate; the guard's destroyEvent frees it.
  void* EventBehindGate() {
    gate_ = ::cl::UserEvent(context_);
    cl_event wait = gate_();
    cl_event marker = nullptr;
    EXPECT_EQ(clEnqueueMarkerWithWaitList(queue_(), 1, &wait, &marker), CL_SUCCESS);
    // The marker's reference passes to the MiraEvent, so it is not released here. wait is a
    // borrowed handle, kept alive by gate_.
    return new c10::mira::impl::MiraEvent(marker);
  }
  // OpenCL accepts CL_COMPLETE or a negative error code, and only once per user event, so each
  // EventBehindGate needs its own Open.
  void Open(cl_int status) { gate_.setStatus(status); }

 private:
  ::cl::Context context_;
  ::cl::CommandQueue queue_;
  ::cl::UserEvent gate_;
};

TEST(GuardTest, EventsAnswerFromTheirWorkAndPassOnItsFailure) {
  const c10::mira::impl::MiraGuardImpl impl;
  GatedQueue gated;
  // A null event stands for no recorded work: it counts as done, and waiting for it returns
  // without an error.
  EXPECT_TRUE(impl.queryEvent(nullptr));
  impl.synchronizeEvent(nullptr);

  void* done = gated.EventBehindGate();
  EXPECT_FALSE(impl.queryEvent(done));
  gated.Open(CL_COMPLETE);
  impl.synchronizeEvent(done);
  EXPECT_TRUE(impl.queryEvent(done));
  impl.destroyEvent(done, 0);

  void* failed = gated.EventBehindGate();
  // A negative status fails the marker behind the gate. The checks match only the minus sign of
  // the code, since a wait may report a code other than the gate's -5.
  gated.Open(-5);
  EXPECT_NE(ErrorText([&] { impl.synchronizeEvent(failed); }).find("error code is -"),
            std::string::npos);
  EXPECT_NE(ErrorText([&] { impl.queryEvent(failed); }).find("error code is -"),
            std::string::npos);
  impl.destroyEvent(failed, 0);
}

// The device's stream, blocked on an event of a queue in the same context, starts its later
// work only once the event has completed.
TEST(GuardTest, BlockingOnAnotherQueuesEventOrdersLaterWork) {
  const c10::mira::impl::MiraGuardImpl impl;
  GatedQueue gated;
  const c10::Stream stream = impl.getStream(c10::Device(c10::DeviceType::PrivateUse1, 0));
  ::cl::CommandQueue device_queue = c10::mira::MiraStream(stream).stream();
  void* event = gated.EventBehindGate();
  // From here the device's stream waits for the marker behind the closed gate, so the gate must be
  // opened before synchronizeStream, which could otherwise never return.
  impl.block(event, stream);
  ::cl::Event later;
  ASSERT_EQ(device_queue.enqueueMarkerWithWaitList(nullptr, &later), CL_SUCCESS);
  // Submits the queued commands, so that later stays incomplete because of the block and not
  // because it was never sent.
  device_queue.flush();
  EXPECT_FALSE(impl.queryStream(stream));
  EXPECT_NE(later.getInfo<CL_EVENT_COMMAND_EXECUTION_STATUS>(), CL_COMPLETE);
  gated.Open(CL_COMPLETE);
  impl.synchronizeStream(stream);
  EXPECT_EQ(later.getInfo<CL_EVENT_COMMAND_EXECUTION_STATUS>(), CL_COMPLETE);
  // Idle now: a query answers at once, from a marker the device may take a moment to reach on a
  // loaded machine (the bound is far beyond that, so that a broken answer fails, not hangs).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool idle = impl.queryStream(stream);
  while (!idle && std::chrono::steady_clock::now() < end) idle = impl.queryStream(stream);
  EXPECT_TRUE(idle);
  impl.destroyEvent(event, 0);
}

// Every marker that an event recorded is released: recorded again, or when the event goes.
// (Each marker holds the queue, so the queue's reference count shows one left behind.)
TEST(GuardTest, RecordedAndDroppedEventsKeepNothing) {
  const c10::mira::impl::MiraGuardImpl impl;
  const c10::Stream stream = impl.getStream(c10::Device(c10::DeviceType::PrivateUse1, 0));
  ::cl::CommandQueue queue = c10::mira::MiraStream(stream).stream();
  // Draining the stream first keeps references of earlier commands out of the baseline.
  impl.synchronizeStream(stream);
  const cl_uint before = queue.getInfo<CL_QUEUE_REFERENCE_COUNT>();
  void* kept = nullptr;
  // Each pass tries both ways to lose a marker: dropping a fresh event, and recording kept over
  // its last marker. A leak in either would add about 2000 references, far above the 8 allowed.
  for (int i = 0; i < 2000; ++i) {
    void* event = nullptr;
    impl.record(&event, stream, 0, c10::EventFlag::PYTORCH_DEFAULT);
    impl.destroyEvent(event, 0);
    impl.record(&kept, stream, 0, c10::EventFlag::PYTORCH_DEFAULT);
  }
  impl.synchronizeEvent(kept);
  impl.destroyEvent(kept, 0);
  impl.synchronizeStream(stream);
  // The runtime may hold a few references of its own for commands it is still retiring.
  EXPECT_LE(queue.getInfo<CL_QUEUE_REFERENCE_COUNT>(), before + 8);
}

TEST(GuardTest, EventsDoNotMeasureTime) {
  const c10::mira::impl::MiraGuardImpl impl;
  const std::string text = ErrorText([&] { impl.elapsedTime(nullptr, nullptr, 0); });
  EXPECT_NE(text.find("elapsed_time is not supported by nyx events"), std::string::npos) << text;
}

TEST(GuardTest, WrongDeviceTypeIsRefused) {
  // The constructor throws, so no guard object for the CPU comes into being.
  const std::string text =
      ErrorText([] { c10::mira::impl::MiraGuardImpl impl(c10::DeviceType::CPU); });
  EXPECT_NE(text.find("DeviceType must be Mira. Actual DeviceType is: cpu"), std::string::npos)
      << text;
}

}  // namespace
