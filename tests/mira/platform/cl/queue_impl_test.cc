#include "mira/platform/cl/queue_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"
#include "common/scoped_env.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/module.h"
#include "mira/tensor_option.h"
#include "mira/platform/backends.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/util.h"
#include "runtime_test_kernel.h"

namespace mira::cl {
namespace {

using mira::testing::ClSessionTest;
using mira::testing::ExpectThrowWith;
using mira::testing::ScopedEnv;
using mira::testing::TestKernel;

const char kNotCompiled[] = "Enqueue invalid CL kernel, please compile it first!";
const int32_t kZeroPattern = 0;

std::vector<cl_event> Handles(const ClEventVector& events) {
  std::vector<cl_event> handles;
  for (const ::cl::Event& event : events) handles.push_back(event());
  return handles;
}

// "RuntimeTest.Verify" makes a kernel of one add_step unit over the two buffers, whose Verify
// answers `verify`.
const bool kRegistered = [] {
  using Creator =
      std::function<std::shared_ptr<KernelImpl>(const bool&, const Buffer&, const Buffer&)>;
  RegisterKernelCreator<KernelImpl>(
      ClModule::singleton(), "RuntimeTest.Verify",
      Creator([](const bool& verify, const Buffer& in, const Buffer& out) {
        auto compile = [in, out](TestKernel& k, const std::shared_ptr<SessionImpl>& s) {
          k.AddStep(s, 1, in, out, in.size() / 4);
        };
        return std::make_shared<TestKernel>(compile, verify);
      }));
  return true;
}();

class QueueImplTest : public ClSessionTest {
 protected:
  static std::shared_ptr<QueueImpl> queue_impl() {
    return std::static_pointer_cast<QueueImpl>(queue().impl());
  }
};

TEST_F(QueueImplTest, CreatesRegisteredKernelsAndReportsEachRefusal) {
  const Buffer in = Upload(std::vector<int32_t>{1, 2});
  const Buffer out = Upload(std::vector<int32_t>{0, 0});
  const bool yes = true;
  const bool no = false;
  Kernel kernel = queue_impl()->CreateKernel("RuntimeTest.Verify", yes, in, out);
  queue().Enqueue(kernel);
  EXPECT_EQ(Download<int32_t>(out, 2), (std::vector<int32_t>{2, 3}));

  ExpectThrowWith<std::runtime_error>(
      [&] { queue_impl()->CreateKernel("RuntimeTest.verify", yes, in, out); },
      "CL not support kernel: RuntimeTest.verify");
  ExpectThrowWith<std::runtime_error>(
      [&] { queue_impl()->CreateKernel("RuntimeTest.Verify", no, in, out); },
      "CL kernel 'RuntimeTest.Verify' verify fail.");
  const int one = 1;
  try {
    queue_impl()->CreateKernel("RuntimeTest.Verify", one, in, out);
    ADD_FAILURE() << "a mismatched signature was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Function signature mismatch"), std::string::npos);
  }

  std::shared_ptr<SessionImpl> gone = NewSession();
  Queue orphan = gone->MakeQueue();
  gone.reset();
  ExpectThrowWith<std::runtime_error>(
      [&] { orphan.impl()->CreateKernel("RuntimeTest.Verify", yes, in, out); },
      "CL session has been expired!");
  ExpectThrowWith<std::runtime_error>([&] { orphan.GetPlatform(); },
                                      "CL session has been expired!");
  EXPECT_EQ(queue().GetPlatform(), "opencl");
}

TEST_F(QueueImplTest, ChainsUnitsAndAnswersTheLastUnitsEvent) {
  Buffer a = Upload(std::vector<int32_t>{1, 2, 3});
  Buffer b = Upload(std::vector<int32_t>(3));
  Buffer c = Upload(std::vector<int32_t>(3));
  Buffer d = Upload(std::vector<int32_t>(3));
  auto kernel = std::make_shared<TestKernel>();
  kernel->AddStep(session_impl(), 1, a, b, 3);
  kernel->AddStep(session_impl(), 10, b, c, 3);
  kernel->AddStep(session_impl(), 100, c, d, 3);

  Event fill = queue().FillBuffer(d, &kZeroPattern, 4, 0, 12);
  ClEventVector wait = ToClEventVector({fill});
  ::cl::Event last = queue_impl()->Enqueue(Kernel(kernel), wait);
  EXPECT_EQ(Handles(kernel->before_wait_), Handles(wait));
  ASSERT_EQ(kernel->after_wait_.size(), 1u);
  EXPECT_EQ(last(), kernel->after_wait_.front()());
  queue_impl()->WaitFor(ClEventVector{last});
  EXPECT_EQ(Download<int32_t>(d, 3), (std::vector<int32_t>{112, 113, 114}));
}

TEST_F(QueueImplTest, RefusesKernelsWithoutUnits) {
  class OtherBackendKernel : public IKernelImpl {
   public:
    const std::string& name() const override { return name_; }
    bool Verify() const override { return true; }
    std::string name_ = "other";
  };
  ExpectThrowWith<std::invalid_argument>([&] { queue().Enqueue(Kernel()); },
                                         "Enqueue fail, the kernel is empty!");
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().Enqueue(Kernel(std::make_shared<OtherBackendKernel>())); },
      "Enqueue kernel other fail, it was made by another backend's queue, not an OpenCL one");
  ExpectThrowWith<std::runtime_error>(
      [&] { queue().Enqueue(Kernel(std::make_shared<TestKernel>())); }, kNotCompiled);
}

// A buffer of the CPU backend or of another OpenCL context would be bound as a memory object of
// this queue's context: every request and copy refuses it, naming it. Sessions over one context
// share their buffers.
TEST_F(QueueImplTest, RefusesBuffersOfAnotherBackendOrContext) {
  const TensorOption f3(Shape({3}), DataType::kFloat);
  const BinaryOption add(BinaryOption::kAdd);
  Session cpu("cpu", 0);
  Buffer host_buffer = cpu.MakeBuffer(kReadWrite, 12, nullptr);
  Session other("opencl", 0);  // a context of its own
  Buffer other_buffer = other.MakeBuffer(kReadWrite, 12, nullptr);
  std::vector<float> values = {1, 2, 3};
  Buffer x = Upload(values);
  Buffer y = session().MakeBuffer(kReadWrite, 12, nullptr);
  float host[3] = {};

  const char kCpu[] = "is not an OpenCL buffer (it belongs to another backend)";
  const char kContext[] = "belongs to another OpenCL context than the queue's";
  using mira::MakeMessage;
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().Submit<Binary>(add, f3, host_buffer, f3, x, f3, y); },
      MakeMessage("Binary fail, the input buffer ", kCpu));
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().Submit<Binary>(add, f3, x, f3, x, f3, other_buffer); },
      MakeMessage("Binary fail, the output buffer ", kContext));
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().CopyDeviceToHost(host, host_buffer, 12); },
      MakeMessage("Copy device to host fail, the src buffer ", kCpu));
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().CopyHostToDevice(other_buffer, host, 12); },
      MakeMessage("Copy host to device fail, the dest buffer ", kContext));
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().CopyDeviceToDevice(y, other_buffer, 12); },
      MakeMessage("Copy device to device fail, the src buffer ", kContext));
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().FillBuffer(host_buffer, host, 4, 0, 12); },
      MakeMessage("Fill buffer fail, the dest buffer ", kCpu));
  // A kernel made on the other context's queue, over that context's buffers.
  Kernel foreign = Binary::Create(other.MakeQueue().impl(), add, f3, other_buffer, f3,
                                  other_buffer, f3, other_buffer);
  ExpectThrowWith<std::invalid_argument>(
      [&] { queue().Enqueue(foreign); },
      "Enqueue kernel Binary fail, it was made for another OpenCL context than the queue's");

  // A session over the same context (as the extension opens one per call) shares the buffers.
  Session same_context(NewSession());
  Buffer shared = same_context.MakeBuffer(kReadWrite, 12, nullptr);
  queue().Submit<Binary>(add, f3, x, f3, x, f3, shared);
  EXPECT_EQ(Download<float>(shared, 3), (std::vector<float>{2, 4, 6}));
}

// Work of zero items or bytes completes at once, without reaching OpenCL.
TEST_F(QueueImplTest, ZeroWorkIsANoOp) {
  std::vector<int32_t> original = {7, 8};
  Buffer in = Upload(original);
  Buffer out = Upload(original);
  auto kernel = std::make_shared<TestKernel>();
  kernel->AddStep(session_impl(), 1, in, out, 2)->SetGlobal({2, 0}, {});
  EXPECT_EQ(ToClEvent(queue().Enqueue(Kernel(kernel)))(), nullptr);
  kernel->AddStep(session_impl(), 1, in, out, 2);  // a unit with work still runs after it
  queue().WaitFor({queue().Enqueue(Kernel(kernel))});
  EXPECT_EQ(Download<int32_t>(out, 2), (std::vector<int32_t>{8, 9}));

  int32_t host[2] = {1, 1};
  std::vector<Event> events = {
      queue().CopyDeviceToHost(host, out, 0),
      queue().CopyHostToDevice(out, host, 0),
      queue().CopyDeviceToDevice(out, in, 0),
      queue().FillBuffer(out, &kZeroPattern, 4, 0, 0),
  };
  for (const Event& event : events) EXPECT_EQ(ToClEvent(event)(), nullptr);
  queue().WaitFor(events);
  EXPECT_EQ(host[0], 1);
  EXPECT_EQ(Download<int32_t>(out, 2), (std::vector<int32_t>{8, 9}));
}

TEST_F(QueueImplTest, RefusesLocalMemoryAboveTheFigureBeforeLaunch) {
  std::shared_ptr<SessionImpl> s = NewSession();
  Session handle(s);
  Queue q = handle.MakeQueue();
  Buffer out = handle.MakeBuffer(kReadWrite, 64, nullptr);
  // use_local over 16 work-items with `bytes` of local memory, and what it needs in all.
  auto make = [&](size_t bytes, uint64_t* needed) {
    auto kernel = std::make_shared<TestKernel>();
    std::shared_ptr<KernelUnit> unit = kernel->MakeSubKernel(
        s, "RuntimeTest::local", mira::testing::kTestSources, BuildOption(), "use_local");
    unit->SetArgs(LocalMemory{bytes});
    unit->SetArgs(out);
    unit->global_ = KernelUnit::VectorToNDRange({16});
    unit->local_ = KernelUnit::VectorToNDRange({16});
    clGetKernelWorkGroupInfo(unit->kernel_(), s->device_(), CL_KERNEL_LOCAL_MEM_SIZE,
                             sizeof(*needed), needed, nullptr);
    return Kernel(kernel);
  };
  auto refusal = [](uint64_t needed, uint64_t limit) {
    return "CL enqueue kernel use_local fail, it needs " + std::to_string(needed) +
           " bytes of local memory, the device has " + std::to_string(limit) + ".";
  };
  const uint64_t device_limit = s->local_mem_size_;
  uint64_t needed = 0;
  Kernel over_device = make(device_limit + 4, &needed);
  ExpectThrowWith<std::runtime_error>([&] { q.Enqueue(over_device); },
                                      refusal(needed, device_limit));

  s->SetLocalMemSizeForTesting(1024);
  EXPECT_EQ(s->local_mem_size_, 1024u);
  EXPECT_EQ(s->usable_local_mem_size_, 1024u);
  Kernel over_figure = make(2048, &needed);
  ExpectThrowWith<std::runtime_error>([&] { q.Enqueue(over_figure); }, refusal(needed, 1024));
  q.WaitFor({q.Enqueue(make(512, &needed))});
  std::vector<int32_t> result(16);
  q.CopyDeviceToHost(result.data(), out, 64);
  EXPECT_EQ(result, std::vector<int32_t>(16, 1));
}

// Launches whose kernels guard their tails: every item runs once, nothing past the items is
// touched, and a CPU device sees only the few group sizes of its policy, whatever the counts.
TEST_F(QueueImplTest, GuardedLaunchesRunEachItemOnceInGroupsOfTheFixedSets) {
  struct Case {
    size_t items;
    size_t rows;
  };
  const std::vector<Case> cases = {
      {1, 1},     {2, 3},    {3, 1000}, {5, 96},    {63, 1},    {64, 2},    {65, 1},
      {97, 5},    {1023, 1}, {1024, 1}, {1025, 1},  {4095, 1},  {4097, 2},  {16383, 1},
      {16384, 1}, {16385, 1}, {65521, 1}, {2, 65536}, {73, 2048}, {5, 97}, {5, 98},
      {5, 100},   {5, 104},  {5, 112},  {5, 128},
  };
  // Row counts of a shape seen for the first time must not each bring a new y group size
  // (a compilation each): the rows of 5 items above take at most two.
  std::set<size_t> five_item_y_groups;
  auto is_power_of_two = [](size_t n) { return n != 0 && (n & (n - 1)) == 0; };
  const bool cpu = session_impl()->cpu_device_;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.items << " items x " << c.rows << " rows");
    const size_t cells = c.items * c.rows;
    // Three ints per cell, and a guard band as long as the largest group past the end.
    const size_t band = 3 * 1024;
    Buffer out = Upload(std::vector<int32_t>(3 * cells + band, -7));
    queue().FillBuffer(out, &kZeroPattern, 4, 0, static_cast<int64_t>(12 * cells));
    auto kernel = std::make_shared<TestKernel>();
    kernel
        ->MakeSubKernel(session_impl(), "RuntimeTest::guarded", mira::testing::kTestSources,
                        BuildOption(), "guarded_ids")
        ->SetArgs(out, static_cast<int>(c.items))
        .SetGuardedGlobal(c.items, c.rows);
    queue().WaitFor({queue().Enqueue(Kernel(kernel))});
    const std::vector<int32_t> result = Download<int32_t>(out, 3 * cells + band);
    for (size_t i = 0; i < cells; ++i) {
      ASSERT_EQ(result[3 * i], 1) << "item " << i;
      if (!cpu) continue;
      const size_t x = static_cast<size_t>(result[3 * i + 1]);
      const size_t y = static_cast<size_t>(result[3 * i + 2]);
      const bool listed = std::find(std::begin(kCpuGroupSizes), std::end(kCpuGroupSizes), x) !=
                          std::end(kCpuGroupSizes);
      ASSERT_TRUE(listed || (is_power_of_two(x) && x <= kCpuRowGroup)) << "x group " << x;
      const size_t largest =
          *std::max_element(std::begin(kCpuGroupSizes), std::end(kCpuGroupSizes));
      ASSERT_TRUE(is_power_of_two(y) && x * y <= std::max(x, largest)) << "y group " << y;
      if (c.items == 5) five_item_y_groups.insert(y);
    }
    for (size_t i = 3 * cells; i < result.size(); ++i) ASSERT_EQ(result[i], -7) << "past the end";
  }
  EXPECT_LE(five_item_y_groups.size(), 2u);
}

class QueueMemoryTest : public QueueImplTest {};

TEST_F(QueueMemoryTest, FillTouchesOnlyItsByteRange) {
  std::vector<uint8_t> bytes(32, 0xAA);
  Buffer buffer = Upload(bytes);
  const uint32_t pattern = 0x04030201;
  queue().FillBuffer(buffer, &pattern, 4, 8, 16);
  std::vector<uint8_t> expected = bytes;
  for (int i = 8; i < 24; ++i) expected[i] = static_cast<uint8_t>(1 + (i - 8) % 4);
  EXPECT_EQ(Download<uint8_t>(buffer, 32), expected);
}

TEST_F(QueueMemoryTest, CopiesRunFromTheSecondArgumentToTheFirst) {
  Buffer src = Upload(std::vector<int32_t>{1, 2, 3, 4});
  Buffer dst = Upload(std::vector<int32_t>{0, 0, 0, 0});
  queue().CopyDeviceToDevice(dst, src, 8);
  EXPECT_EQ(Download<int32_t>(dst, 4), (std::vector<int32_t>{1, 2, 0, 0}));
  std::vector<int32_t> host = {9, 9};
  queue().CopyHostToDevice(dst, host.data(), 8);
  EXPECT_EQ(Download<int32_t>(dst, 4), (std::vector<int32_t>{9, 9, 0, 0}));
  EXPECT_EQ(Download<int32_t>(src, 4), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(QueueMemoryTest, ReportsRefusedTransfersWithTheOpenClReason) {
  Buffer small = session().MakeBuffer(kReadWrite, 16, nullptr);
  Buffer big = session().MakeBuffer(kReadWrite, 64, nullptr);
  std::vector<uint8_t> host(64);
  const uint32_t pattern = 0;
  struct Case {
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { queue().CopyDeviceToHost(host.data(), small, 64); },
       "CL copy device buffer to host fail, reason :CL_INVALID_VALUE"},
      {[&] { queue().CopyHostToDevice(small, host.data(), 64); },
       "CL copy host buffer to device fail, reason :CL_INVALID_VALUE"},
      {[&] { queue().CopyDeviceToDevice(small, big, 64); },
       "CL copy device buffer to device buffer fail, reason :CL_INVALID_VALUE"},
      {[&] { queue().FillBuffer(small, &pattern, 4, 8, 16); },
       "CL enqueue fill buffer fail, reason :CL_INVALID_VALUE"},
  };
  for (const Case& c : cases) ExpectThrowWith<std::runtime_error>(c.run, c.message);
}

TEST_F(QueueImplTest, WaitsReportFailures) {
  cl_int status = CL_SUCCESS;
  ::cl::Event failed(clCreateUserEvent(session_impl()->context_(), &status));
  ASSERT_EQ(status, CL_SUCCESS);
  ASSERT_EQ(clSetUserEventStatus(failed(), -1), CL_SUCCESS);
  ExpectThrowWith<std::runtime_error>(
      [&] { queue().WaitFor({MakeEvent<EventImpl>(failed)}); },
      "CL wait for events fail, reason :CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST");

  QueueImpl no_queue(session_impl(), nullptr);
  ExpectThrowWith<std::runtime_error>(
      [&] { no_queue.Wait(); }, "CL finish command queue fail, reason :CL_INVALID_COMMAND_QUEUE");

  queue().Wait();
  queue().WaitFor({});
  ExpectThrowWith<std::invalid_argument>([&] { queue().WaitFor({Event()}); },
                                         "Convert to CL event fail, the event is not a CL event!");
}

TEST_F(QueueImplTest, ProfilingFollowsMiraProfiling) {
  struct Case {
    std::optional<std::string> value;
    bool profiling;
  };
  const std::vector<Case> cases = {
      {"1", true},    {"true", true},   {"True", true}, {"TRUE", true},
      {"yes", false}, {"TRUE ", false}, {"", false},    {std::nullopt, false},
  };
  std::shared_ptr<SessionImpl> s = NewSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("MIRA_PROFILING", c.value);
    auto made = std::static_pointer_cast<QueueImpl>(s->MakeQueue().impl());
    auto properties = made->queue().getInfo<CL_QUEUE_PROPERTIES>();
    EXPECT_EQ((properties & CL_QUEUE_PROFILING_ENABLE) != 0, c.profiling);
  }

  // A wrapped queue made without profiling cannot answer the profiling questions.
  Buffer in = Upload(std::vector<int32_t>{1});
  Buffer out = Upload(std::vector<int32_t>{0});
  auto kernel = std::make_shared<TestKernel>();
  kernel->AddStep(session_impl(), 1, in, out, 1);
  ScopedEnv env("MIRA_PROFILING", "1");
  Queue wrapped = session().WrapQueue(queue_impl()->queue()());
  ExpectThrowWith<std::runtime_error>(
      [&] { wrapped.Enqueue(Kernel(kernel)); },
      "Get profiling start info fail, reason :CL_PROFILING_INFO_NOT_AVAILABLE");
  Queue profiled = s->MakeQueue();
  profiled.Enqueue(Kernel(kernel));
  std::vector<int32_t> result(1);
  profiled.CopyDeviceToHost(result.data(), out, 4);
  EXPECT_EQ(result[0], 2);
}

// Launches onto an idle queue are held back and released together. Chains of launches with
// idle gaps between them still run in queue order, two threads' queues do not disturb each
// other, and a blocking read on the raw OpenCL queue (which does not release anything) sees the
// work done: a held run opens by itself.
TEST_F(QueueImplTest, HeldLaunchesRunInOrderAndOpenByThemselves) {
  auto chain = [](const Queue& queue, int rounds, std::vector<int32_t>* seen) {
    const std::vector<int32_t> zeros(64, 0);
    Buffer a = session().MakeBuffer(kReadWrite, 256, const_cast<int32_t*>(zeros.data()));
    Buffer b = session().MakeBuffer(kReadWrite, 256, nullptr);
    auto forth = std::make_shared<TestKernel>();
    forth->AddStep(session_impl(), 1, a, b, 64);
    auto back = std::make_shared<TestKernel>();
    back->AddStep(session_impl(), 2, b, a, 64);
    auto impl = std::static_pointer_cast<QueueImpl>(queue.impl());
    cl_mem raw_a = static_cast<cl_mem>(a.UnsafeGetPtr());
    int32_t expected = 0;
    for (int round = 0; round < rounds; ++round) {
      // Rounds of 0 to 9 pairs, each read when it ends: the queue is idle when the next begins.
      for (int i = 0; i < round % 10; ++i) {
        queue.Enqueue(Kernel(forth));
        queue.Enqueue(Kernel(back));
        expected += 3;
      }
      int32_t first = -1;
      int32_t last = -1;
      ASSERT_EQ(
          clEnqueueReadBuffer(impl->queue()(), raw_a, CL_TRUE, 0, 4, &first, 0, nullptr, nullptr),
          CL_SUCCESS);
      ASSERT_EQ(
          clEnqueueReadBuffer(impl->queue()(), raw_a, CL_TRUE, 252, 4, &last, 0, nullptr, nullptr),
          CL_SUCCESS);
      seen->push_back(first);
      seen->push_back(last);
      if (first != expected || last != expected) return;
    }
  };
  const int rounds = 40;
  std::vector<int32_t> expected;
  for (int round = 0, value = 0; round < rounds; ++round) {
    value += 3 * (round % 10);
    expected.insert(expected.end(), {value, value});
  }
  std::vector<int32_t> here;
  std::vector<int32_t> there;
  Queue other = session().MakeQueue();
  std::thread thread([&] { chain(other, rounds, &there); });
  chain(queue(), rounds, &here);
  thread.join();
  EXPECT_EQ(here, expected);
  EXPECT_EQ(there, expected);
}

// A gate holds the run behind it; the run opens by itself, or at once when released.
TEST_F(QueueImplTest, AHeldRunOpensInTimeOrWhenReleased) {
  Queue queue = session().MakeQueue();
  cl_command_queue raw = std::static_pointer_cast<QueueImpl>(queue.impl())->queue()();
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "in time");
    // An idle queue that was idle at its launch before too holds the next launch.
    cl_event gate = nullptr;
    for (int i = 0; i < 3 && gate == nullptr; ++i) {
      ASSERT_EQ(clFinish(raw), CL_SUCCESS);
      gate = HoldLaunch(raw);
    }
    ASSERT_NE(gate, nullptr);
    cl_event marker = nullptr;
    ASSERT_EQ(clEnqueueMarkerWithWaitList(raw, 1, &gate, &marker), CL_SUCCESS);
    if (release) ReleaseHeldLaunches();
    EXPECT_EQ(clWaitForEvents(1, &marker), CL_SUCCESS);
    cl_int state = CL_QUEUED;
    ASSERT_EQ(
        clGetEventInfo(gate, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state, nullptr),
        CL_SUCCESS);
    EXPECT_EQ(state, CL_COMPLETE);
    Enqueued(raw, marker);
    clReleaseEvent(marker);
    clReleaseEvent(gate);
  }
}

// A queue query answers from the queue's latest command, whether this layer queued it or the
// queue's owner did past it, and never answers done before the command is.
TEST_F(QueueImplTest, QueriesAnswerForEveryCommandBeforeThem) {
  Queue queue = session().MakeQueue();
  auto impl = std::static_pointer_cast<QueueImpl>(queue.impl());
  cl_command_queue raw = impl->queue()();
  Buffer buffer = session().MakeBuffer(kReadWrite, 64, nullptr);
  cl_int status = CL_QUEUED;
  for (bool past_the_layer : {false, true}) {
    SCOPED_TRACE(past_the_layer ? "queued past the layer" : "queued by the layer");
    cl_int made = CL_SUCCESS;
    cl_event gate = clCreateUserEvent(session_impl()->context_(), &made);
    ASSERT_EQ(made, CL_SUCCESS);
    if (past_the_layer) {
      ASSERT_EQ(clEnqueueMarkerWithWaitList(raw, 1, &gate, nullptr), CL_SUCCESS);
    } else {
      clRetainEvent(gate);
      impl->FillBuffer(buffer, &kZeroPattern, sizeof(kZeroPattern), 0, 64,
                       ClEventVector{::cl::Event(gate)});
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(QueueDone(raw, &status));
    EXPECT_EQ(status, CL_QUEUED);
    ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
    clReleaseEvent(gate);
    // Done once the runtime has run the command: every later query answers so.
    bool done = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) done = QueueDone(raw, &status);
    EXPECT_TRUE(done);
    EXPECT_EQ(status, CL_COMPLETE);
    EXPECT_TRUE(QueueDone(raw, &status));
  }
}

// A host that never waits queues at most kMaxInFlight commands: the call past them waits for the
// oldest (here held by a gate), and returns once it is done.
TEST_F(QueueImplTest, TheHostWaitsForTheOldestCommandPastTheBound) {
  Queue queue = session().MakeQueue();
  auto impl = std::static_pointer_cast<QueueImpl>(queue.impl());
  Buffer buffer = session().MakeBuffer(kReadWrite, 64, nullptr);
  cl_int made = CL_SUCCESS;
  cl_event gate = clCreateUserEvent(session_impl()->context_(), &made);
  ASSERT_EQ(made, CL_SUCCESS);
  clRetainEvent(gate);
  impl->FillBuffer(buffer, &kZeroPattern, sizeof(kZeroPattern), 0, 64,
                   ClEventVector{::cl::Event(gate)});
  const int total = 2 * static_cast<int>(kMaxInFlight);
  std::atomic<int> returned{0};
  std::thread host([&] {
    for (int i = 1; i < total; ++i) {
      impl->FillBuffer(buffer, &kZeroPattern, sizeof(kZeroPattern), 0, 64, ClEventVector());
      ++returned;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (returned < static_cast<int>(kMaxInFlight) - 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The gated command and the ones behind it fill the bound: the next call waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(returned, static_cast<int>(kMaxInFlight) - 1);
  ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  clReleaseEvent(gate);
  host.join();
  EXPECT_EQ(returned, total - 1);
  queue.Wait();
}

// Queues that a libmira user wraps and lets go, many times over, leave nothing behind in the
// held-launch table, whose entries hold their queues alive through their latest launch.
TEST_F(QueueImplTest, WrappedQueuesThatComeAndGoLeaveNoEntries) {
  const std::vector<int32_t> zeros(64, 0);
  Buffer a = session().MakeBuffer(kReadWrite, 256, const_cast<int32_t*>(zeros.data()));
  Buffer b = session().MakeBuffer(kReadWrite, 256, nullptr);
  auto step = std::make_shared<TestKernel>();
  step->AddStep(session_impl(), 1, a, b, 64);
  queue().Enqueue(Kernel(step));
  queue().Wait();
  const size_t watched = WatchedQueues();
  cl_context context = session_impl()->context_();
  cl_device_id device = session_impl()->device_();
  for (int i = 0; i < 50; ++i) {
    cl_int status = CL_SUCCESS;
    cl_command_queue raw = clCreateCommandQueueWithProperties(context, device, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    {
      Queue wrapped = session().WrapQueue(raw);
      Queue again = session().WrapQueue(raw);
      wrapped.Enqueue(Kernel(step));
      again.Enqueue(Kernel(step));
      EXPECT_EQ(WatchedQueues(), watched + 1);
    }
    EXPECT_EQ(clFinish(raw), CL_SUCCESS);
    clReleaseCommandQueue(raw);
  }
  EXPECT_EQ(WatchedQueues(), watched);
}

// Work is only queued when its call returns, so a process may exit with work still queued, here
// with the runtime still compiling it (a program cache of the process's own): it exits cleanly.
TEST(QueueExitTest, ExitsCleanlyWithQueuedWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Compiling from an empty cache leaves the compiler's state in its worker threads' own storage,
  // which a leak checker that skips thread-local storage reports at exit; only the exit matters.
  ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  EXPECT_EXIT(
      {
        char dir[] = "/tmp/mira_exit_test_XXXXXX";
        static std::string cache = mkdtemp(dir);
        // Registered before the runtime loads: runs after everything of the runtime at exit.
        std::atexit([] { std::filesystem::remove_all(cache); });
        setenv("POCL_CACHE_DIR", cache.c_str(), /*overwrite=*/1);
        setenv("MIRA_DEVICE_TYPE", "all", /*overwrite=*/0);
        Session session("opencl", 0);
        Queue queue = session.MakeQueue();
        const int64_t bytes = int64_t{4} << 20;
        const Buffer in = session.MakeBuffer(kReadWrite, bytes, nullptr);
        const Buffer out = session.MakeBuffer(kReadWrite, bytes, nullptr);
        queue.FillBuffer(in, &kZeroPattern, sizeof(kZeroPattern), 0, bytes);
        const bool yes = true;
        Kernel kernel = queue.impl()->CreateKernel("RuntimeTest.Verify", yes, in, out);
        for (int i = 0; i < 16; ++i) queue.Enqueue(kernel);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mira::cl
