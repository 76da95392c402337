#include "mira/platform/cl/scratch_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/cl_session.h"
#include "mira/kernel/base/matmul.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/tensor_option.h"
#include "runtime_test_kernel.h"

namespace mira::cl {
namespace {

using mira::testing::ClSessionTest;
using mira::testing::TestKernel;

constexpr size_t kMiB = size_t{1} << 20;

cl_int StatusOf(const ::cl::Event& event) {
  cl_int state = CL_QUEUED;
  clGetEventInfo(event(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state, nullptr);
  return state;
}

bool Holds(const ClEventVector& events, const ::cl::Event& event) {
  for (const ::cl::Event& e : events) {
    if (e() == event()) return true;
  }
  return false;
}

class ScratchPoolTest : public ClSessionTest {
 protected:
  // A queue of its own, whose pool starts empty.
  static Queue FreshQueue() { return session().MakeQueue(); }
  static std::shared_ptr<QueueImpl> ImplOf(const Queue& queue) {
    return std::static_pointer_cast<QueueImpl>(queue.impl());
  }
  static std::shared_ptr<ScratchPool> PoolOf(const Queue& queue) {
    return ImplOf(queue)->scratch_pool();
  }

  // A kernel as `queue` makes it, whose one unit adds 1 to the four ints of `in` into `bytes`
  // bytes of scratch.
  static std::shared_ptr<TestKernel> ScratchKernel(const Queue& queue, const Buffer& in,
                                                   size_t bytes) {
    auto kernel = std::make_shared<TestKernel>([in, bytes](TestKernel& k,
                                                           const std::shared_ptr<SessionImpl>& s) {
      const Buffer scratch = k.Scratch(s, bytes);
      k.AddStep(s, 1, in, scratch, 4);
    });
    kernel->SetScratchPool(PoolOf(queue));
    kernel->Compile(session_impl());
    return kernel;
  }

  static ::cl::Event EnqueueOn(const Queue& queue, const std::shared_ptr<TestKernel>& kernel,
                               const ClEventVector& wait = {}) {
    return ImplOf(queue)->Enqueue(Kernel(kernel), wait);
  }

  // A user event that holds back the commands that wait for it.
  static ::cl::Event Gate() {
    cl_int status = CL_SUCCESS;
    ::cl::Event gate(clCreateUserEvent(session_impl()->context_(), &status));
    EXPECT_EQ(status, CL_SUCCESS);
    return gate;
  }
  static void Open(const ::cl::Event& gate) { clSetUserEventStatus(gate(), CL_COMPLETE); }
};

// Products whose mat2 (8 MiB, stored [N, K]) is copied into scratch on a CPU device (packed
// into panels, or transposed where the device's blocking takes no panels), queued with no wait
// between them: they take turns with one buffer instead of holding one each while they wait.
TEST_F(ScratchPoolTest, QueuedProductsShareOneBufferAndFinishesGiveItBack) {
  const Queue queue = FreshQueue();
  const std::shared_ptr<ScratchPool> pool = PoolOf(queue);
  if (!session_impl()->cpu_device_) GTEST_SKIP() << "only CPU devices copy mat2 into scratch";
  // More rows than a product of dot products takes.
  constexpr long M = 72, K = 1024, N = 2048;
  std::vector<float> a(M * K), b(K * N);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
  const TensorOption a_option(Shape({M, K}), DataType::kFloat);
  const TensorOption b_option(Shape({N, K}), DataType::kFloat);
  const TensorOption y_option(Shape({M, N}), DataType::kFloat);
  const Buffer a_buffer = Upload(a);
  const Buffer b_buffer = Upload(b);
  Buffer y = session().MakeBuffer(kReadWrite, M * N * 4, nullptr);
  size_t most = 0;
  for (int i = 0; i < 30; ++i) {
    queue.Submit<MatMul>(MatMulOption(false, true, 1, 0), a_option, a_buffer, b_option, b_buffer,
                         y_option, y);
    most = std::max(most, pool->HeldBytes());
  }
  EXPECT_GE(most, static_cast<size_t>(K * N * 4)) << "the products packed no scratch";
  EXPECT_LE(most, ScratchPool::kBoundBytes);
  EXPECT_EQ(pool->HeldBuffers(), 1u);

  std::vector<float> out(M * N);
  queue.CopyDeviceToHost(out.data(), y, M * N * 4);
  for (long r : {0L, M - 1}) {
    for (long c : {0L, 1L, N - 1}) {
      double sum = 0;
      for (long k = 0; k < K; ++k) sum += double{a[r * K + k]} * b[c * K + k];
      EXPECT_EQ(out[r * N + c], static_cast<float>(sum)) << r << ", " << c;
    }
  }
  // Used since the finish before: kept for the operators that come next.
  queue.Wait();
  EXPECT_EQ(pool->HeldBuffers(), 1u);
  // Idle through a whole period: given back.
  queue.Wait();
  EXPECT_EQ(pool->HeldBytes(), 0u);

  queue.Submit<MatMul>(MatMulOption(false, true, 1, 0), a_option, a_buffer, b_option, b_buffer,
                       y_option, y);
  queue.Wait();
  EXPECT_EQ(pool->HeldBuffers(), 1u);
  ScratchPool::ReleaseIdle();
  EXPECT_EQ(pool->HeldBytes(), 0u);
}

// Products whose mat2 stored [N, K] would take more than the bound to transpose (64 MiB: a
// linear layer's 4096 x 4096 weight, or four batches of 2048 x 2048) keep the queue's scratch
// within the bound, and their values are right.
TEST_F(ScratchPoolTest, AProductPastTheBoundKeepsTheQueueWithinIt) {
  if (!session_impl()->cpu_device_) GTEST_SKIP() << "only CPU devices copy mat2 into scratch";
  struct Case {
    long batch, K, N;
  };
  constexpr long M = 72;
  for (const Case& c : {Case{1, 4096, 4096}, Case{4, 2048, 2048}}) {
    SCOPED_TRACE(::testing::Message() << c.batch << " x " << c.N << " x " << c.K);
    const Queue queue = FreshQueue();
    const std::shared_ptr<ScratchPool> pool = PoolOf(queue);
    std::vector<float> a(c.batch * M * c.K), b(c.batch * c.K * c.N);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    const TensorOption a_option(Shape({c.batch, M, c.K}), DataType::kFloat);
    const TensorOption b_option(Shape({c.batch, c.N, c.K}), DataType::kFloat);
    const TensorOption y_option(Shape({c.batch, M, c.N}), DataType::kFloat);
    const Buffer a_buffer = Upload(a);
    const Buffer b_buffer = Upload(b);
    Buffer y = session().MakeBuffer(kReadWrite, c.batch * M * c.N * 4, nullptr);
    for (int i = 0; i < 3; ++i) {
      queue.Submit<MatMul>(MatMulOption(false, true, 1, 0), a_option, a_buffer, b_option,
                           b_buffer, y_option, y);
      EXPECT_LE(pool->HeldBytes(), ScratchPool::kBoundBytes);
    }
    std::vector<float> out(c.batch * M * c.N);
    queue.CopyDeviceToHost(out.data(), y, out.size() * 4);
    for (long n : {0L, c.batch - 1}) {
      for (long r : {0L, M - 1}) {
        for (long col : {0L, 1L, c.N - 1}) {
          double sum = 0;
          for (long k = 0; k < c.K; ++k) {
            sum += double{a[(n * M + r) * c.K + k]} * b[(n * c.N + col) * c.K + k];
          }
          EXPECT_EQ(out[(n * M + r) * c.N + col], static_cast<float>(sum))
              << n << ", " << r << ", " << col;
        }
      }
    }
  }
}

TEST_F(ScratchPoolTest, ALoanPastTheBoundWaitsForTheOldestCommandFirst) {
  const Queue queue = FreshQueue();
  const std::shared_ptr<ScratchPool> pool = PoolOf(queue);
  const Buffer in = Upload(std::vector<int32_t>{1, 2, 3, 4});
  const ::cl::Event gate = Gate();
  ::cl::Event first;
  {
    auto kernel = ScratchKernel(queue, in, 30 * kMiB);
    first = EnqueueOn(queue, kernel, {gate});
  }
  ::cl::Event second;
  {
    // Given back, the buffer serves the next kernel of the queue at once: the queue runs it after.
    auto kernel = ScratchKernel(queue, in, 30 * kMiB);
    EXPECT_EQ(pool->HeldBuffers(), 1u);
    second = EnqueueOn(queue, kernel);
    EXPECT_TRUE(kernel->before_wait_.empty());
  }
  EXPECT_GT(StatusOf(second), CL_COMPLETE);
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Open(gate);
  });
  {
    // 30 + 40 MiB would pass the bound: the idle buffer goes once its last command has run.
    auto kernel = ScratchKernel(queue, in, 40 * kMiB);
    EXPECT_EQ(StatusOf(second), CL_COMPLETE);
    EXPECT_EQ(pool->HeldBuffers(), 1u);
    EXPECT_LE(pool->HeldBytes(), ScratchPool::kBoundBytes);
    EnqueueOn(queue, kernel);
  }
  opener.join();
  {
    // One loan larger than the bound is made, and released once given back.
    auto kernel = ScratchKernel(queue, in, ScratchPool::kBoundBytes + kMiB);
    EXPECT_EQ(pool->HeldBuffers(), 1u);
    EnqueueOn(queue, kernel);
  }
  queue.Wait();
  EXPECT_EQ(pool->HeldBuffers(), 0u);
}

TEST_F(ScratchPoolTest, AnotherQueueWaitsForTheScratchsLastCommand) {
  const Queue one = FreshQueue();
  const Queue two = FreshQueue();
  // Queue objects over one OpenCL queue share its pool.
  EXPECT_EQ(PoolOf(session().WrapQueue(ImplOf(one)->queue()())), PoolOf(one));
  EXPECT_NE(PoolOf(two), PoolOf(one));
  const Buffer in = Upload(std::vector<int32_t>{1, 2, 3, 4});
  const ::cl::Event gate = Gate();
  ::cl::Event first;
  {
    auto kernel = ScratchKernel(one, in, kMiB);
    first = EnqueueOn(one, kernel, {gate});
  }
  ::cl::Event second;
  {
    auto kernel = ScratchKernel(one, in, kMiB);
    second = EnqueueOn(two, kernel);
    EXPECT_TRUE(Holds(kernel->before_wait_, first));
  }
  {
    auto kernel = ScratchKernel(one, in, kMiB);
    EnqueueOn(one, kernel);
    EXPECT_TRUE(Holds(kernel->before_wait_, second));
  }
  EXPECT_EQ(PoolOf(one)->HeldBuffers(), 1u);
  Open(gate);
  two.Wait();
  one.Wait();
}

}  // namespace
}  // namespace mira::cl
