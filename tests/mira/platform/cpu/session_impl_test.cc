/*
 * Exercises the CPU backend through the public Session, Queue, Buffer and Kernel handles, going
 * down to impl() or the module singleton where a handle would refuse first or cannot reach the
 * case. A session makes queues and buffers; a queue creates kernels by name through the module and
 * runs them on host memory, so results are read back directly or with CopyDeviceToHost. One test
 * runs a table of refusals and compares exception type and text; the rest check lifetimes, copies,
 * fills, dense layout and element conversion. The module singleton is shared by all tests in the
 * process, so no test may leave it changed.
 */
#include "mira/platform/cpu/session_impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"
#include "mira/kernel/base/data_movement.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cpu/buffer_impl.h"
#include "mira/platform/cpu/mblas_utils.h"
#include "mira/platform/cpu/module.h"
#include "mira/platform/cpu/queue_impl.h"
#include "mira/session.h"
#include "mira/tensor_option.h"

namespace mira::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes straight from host memory without a queue, so it must not be given an OpenCL
// buffer. The result is a snapshot: later writes to the buffer do not show in it.
Bytes Read(const Buffer& buffer) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer.UnsafeGetPtr());
  return Bytes(p, p + buffer.size());
}

// Bytes 1, 2, ..., n. Starting at 1 keeps the data apart from a zero-filled buffer; this holds up
// to n = 255, as the 256th byte wraps to 0.
Bytes Iota(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

// One row of the refusal table: run must throw the type chosen by kind, with message as its text.
// The closures capture the test's locals by reference, so a row must not be run after that test
// has returned.
struct ErrorCase {
  const char* what;
  std::function<void()> run;
  enum Kind { kRuntime, kInvalidArgument } kind;
  std::string message;
};

// Every refusal of the CPU session, module, buffers, queue and kernels, with its exact text.
TEST(CpuBackend, ErrorsAndTheirTexts) {
  Session session("cpu", 0);
  Queue queue = session.MakeQueue();
  // The sizes 20 and 16 (out, below) appear in the expected texts. Both buffers hold the 12 bytes
  // of f3 but not the 24 of f2x3, so a row picks a good or a short operand by its choice of tensor
  // option.
  Buffer buffer = session.MakeBuffer(kDefault, 20, nullptr);
  const TensorOption f3(Shape({3}), DataType::kFloat);
  const TensorOption f2x3(Shape({2, 3}), DataType::kFloat);
  const TensorOption unknown(Shape({3}), DataType::kUnknown);
  Buffer out = session.MakeBuffer(kDefault, 16, nullptr);
  // Passed as an lvalue, which is why the mismatch text below reports its type as int&.
  int not_an_allocator_argument = 0;
  Queue orphan = Session("cpu", 0).MakeQueue();  // its session is gone at once
  // 12 bytes is exactly what f3 needs, so the rows that use this buffer are refused for its
  // backend and not for its size.
  Buffer cl_buffer = ClSession().MakeBuffer(kReadWrite, 12, nullptr);

  using K = ErrorCase;
  // Building the table runs none of the operations; the loop below does. Each row should break one
  // rule and satisfy the others, since the first failed check decides the text. View takes size,
  // then offset, while its text prints the offset first: View(16, 8, 0) on 20 bytes reads 8 + 16 >
  // 20.
  const std::vector<ErrorCase> cases = {
      {"WrapQueue", [&] { session.WrapQueue(nullptr); }, K::kRuntime,
       "Cpu backend doesn't support WrapQueue."},
      {"WrapBuffer", [&] { session.WrapBuffer(nullptr); }, K::kRuntime,
       "Cpu backend doesn't support WrapBuffer."},
      {"unknown allocator", [&] { session.impl()->MakeBuffer("HostAlloc", session.impl()); },
       K::kRuntime, "CPU not support Allocator: HostAlloc"},
      {"allocator arguments",
       [&] { session.impl()->MakeBuffer("MakeBuffer", not_an_allocator_argument); }, K::kRuntime,
       "Kernel \"MakeBuffer\" Function signature mismatch: (std::shared_ptr<ISessionImpl>&, "
       "MemoryFlags&, long&, void*&) vs (int&)."},
      {"coefficient encoder", [&] { session.impl()->EncodeCoef("TCEncoder"); }, K::kRuntime,
       "CPU not support CoefEncoder"},
      {"view past the end", [&] { buffer.View(16, 8, 0); }, K::kInvalidArgument,
       "Create CPU view fail, the offset + size > total size: 8 + 16 > 20"},
      {"view at a negative offset", [&] { buffer.View(4, -4, 0); }, K::kInvalidArgument,
       "Create CPU view fail, negative offset or size: -4, 4"},
      {"null host destination", [&] { queue.impl()->CopyDeviceToHost(nullptr, buffer, 0); },
       K::kRuntime, "CopyDeviceToHost fail, unexpected null dest"},
      {"null host source", [&] { queue.impl()->CopyHostToDevice(buffer, nullptr, 0); }, K::kRuntime,
       "CopyHostToDevice fail, unexpected null src"},
      {"copy past the source",
       [&] {
         // 32 host bytes have room for the 21 requested, so the source buffer of 20 is the side
         // that falls short.
         Bytes host(32);
         queue.CopyDeviceToHost(host.data(), buffer, 21);
       },
       K::kInvalidArgument,
       "CopyDeviceToHost fail, 21 bytes do not fit the source buffer of 20 bytes"},
      {"copy past the destination",
       [&] {
         // The host side has more than 17 bytes to give; the 16-byte destination is one byte too
         // small.
         Bytes host(32);
         queue.CopyHostToDevice(out, host.data(), 17);
       },
       K::kInvalidArgument,
       "CopyHostToDevice fail, 17 bytes do not fit the destination buffer of 16 bytes"},
      {"device copy past the destination", [&] { queue.CopyDeviceToDevice(out, buffer, 20); },
       K::kInvalidArgument,
       "CopyDeviceToDevice fail, 20 bytes do not fit the destination buffer of 16 bytes"},
      {"fill past the end",
       [&] {
         // Pattern size 4, offset 8, size 12: the size is a whole number of patterns, but 8 + 12 =
         // 20 passes the end at 16.
         const float zero = 0;
         queue.FillBuffer(out, &zero, 4, 8, 12);
       },
       K::kInvalidArgument,
       "FillBuffer fail, bytes [8, 8 + 12) lie outside the buffer of 16 bytes"},
      {"fill with a partial pattern",
       [&] {
         // Six bytes from offset 0 lie inside the buffer, but 6 leaves a remainder of 2 after one
         // 4-byte pattern.
         const float zero = 0;
         queue.FillBuffer(out, &zero, 4, 0, 6);
       },
       K::kInvalidArgument,
       "FillBuffer fail, a size of 6 bytes is no whole number of 4-byte patterns"},
      {"empty kernel", [&] { queue.Enqueue(Kernel()); }, K::kInvalidArgument,
       "Enqueue fail, the kernel is empty!"},
      {"OpenCL kernel",
       [&] { queue.Enqueue(Tile::Create(ClQueue().impl(), f3, cl_buffer, f3, cl_buffer)); },
       K::kInvalidArgument,
       "Enqueue kernel Tile fail, it was made by another backend's queue, not a CPU one"},
      // The OpenCL memory object would be read and written as host bytes.
      {"OpenCL buffer read",
       [&] {
         // Four bytes fit both sides, which leaves the buffer's backend as the reason for refusal.
         Bytes host(4);
         queue.CopyDeviceToHost(host.data(), cl_buffer, 4);
       },
       K::kInvalidArgument,
       "Copy device to host fail, the src buffer is not a CPU buffer (it belongs to another "
       "backend)"},
      {"OpenCL buffer written",
       [&] {
         Bytes host(4);
         queue.CopyHostToDevice(cl_buffer, host.data(), 4);
       },
       K::kInvalidArgument,
       "Copy host to device fail, the dest buffer is not a CPU buffer (it belongs to another "
       "backend)"},
      {"OpenCL buffer copied", [&] { queue.CopyDeviceToDevice(out, cl_buffer, 4); },
       K::kInvalidArgument,
       "Copy device to device fail, the src buffer is not a CPU buffer (it belongs to another "
       "backend)"},
      {"OpenCL buffer filled",
       [&] {
         const float zero = 0;
         queue.FillBuffer(cl_buffer, &zero, 4, 0, 4);
       },
       K::kInvalidArgument,
       "Fill buffer fail, the dest buffer is not a CPU buffer (it belongs to another backend)"},
      {"OpenCL output of a kernel", [&] { queue.Submit<Tile>(f3, buffer, f3, cl_buffer); },
       K::kInvalidArgument,
       "Tile fail, the output buffer is not a CPU buffer (it belongs to another backend)"},
      {"kernel of another backend only",
       [&] {
         // Binary is a valid front-end operation with operands that fit, so the call gets as far
         // as the lookup by name in the CPU module, which holds no such kernel.
         const BinaryOption option(BinaryOption::kAdd, 1.0f);
         queue.Submit<Binary>(option, f3, buffer, f3, buffer, f3, out);
       },
       K::kRuntime, "CPU not support kernel: Binary"},
      {"expired session", [&] { orphan.Submit<Tile>(f3, buffer, f3, out); }, K::kRuntime,
       "CPU session has been expired!"},
      {"kernel arguments", [&] { queue.impl()->CreateKernel("Tile", f3, buffer); }, K::kRuntime,
       "Kernel \"Tile\" Function signature mismatch: (const TensorOption&, const Buffer&, const "
       "TensorOption&, Buffer&) vs (const TensorOption&, Buffer&)."},
      {"unknown input type", [&] { queue.Submit<Tile>(unknown, buffer, f3, out); },
       K::kInvalidArgument, "Convert to mblas type fail, unsupport mira type-1"},
      {"unknown output type", [&] { queue.Submit<Tile>(f3, buffer, unknown, out); },
       K::kInvalidArgument, "Convert to mblas type fail, unsupport mira type-1"},
      {"output buffer too small", [&] { queue.Submit<BroadcastTo>(f3, buffer, f2x3, out); },
       K::kInvalidArgument,
       "CPU kernel \"BroadcastTo\" output needs 24 bytes, but its buffer holds 16"},
      {"input buffer too small", [&] { queue.Submit<Tile>(f2x3, out, f2x3, buffer); },
       K::kInvalidArgument, "CPU kernel \"Tile\" input needs 24 bytes, but its buffer holds 16"},
      // Refused at submission, by the front-end's operand check, before the kernel is asked for.
      {"negative size",
       [&] {
         // 2 * -1 floats would come to -8 bytes, which is below the size of any buffer, so a size
         // comparison alone would let it through.
         queue.Submit<Tile>(TensorOption(Shape(std::vector<long>{2, -1}), DataType::kFloat), buffer,
                            f3, out);
       },
       K::kInvalidArgument, "Tile fail, the input has a negative size: [2, -1]"},
      {"type code out of range", [] { ConvertMiraTypeToMblas(static_cast<DataType>(15)); },
       K::kInvalidArgument, "Convert to mblas type fail, unsupport mira type15"},
      {"queue without a session", [] { cpu::QueueImpl queue{std::weak_ptr<cpu::SessionImpl>()}; },
       K::kInvalidArgument, "Null session error."},
      {"second kernel registration",
       [] {
         // The null creator must be turned away before it is stored: the singleton outlives this
         // test, and a replaced "Slice" entry would break the tests that run later.
         cpu::CpuModule::singleton().AddKernelImpl(
             "Slice", std::unique_ptr<cpu::CpuModule::KernelCreator>());
       },
       K::kRuntime, "Duplicate registration of kernel \"Slice\" on platform CPU"},
      {"second allocator registration",
       [] {
         cpu::CpuModule::singleton().AddAllocatorImpl("MakeBuffer",
                                                      std::unique_ptr<cpu::CpuModule::Allocator>());
       },
       K::kRuntime, "Duplicate registration of allocator \"MakeBuffer\" on platform CPU"},
  };
  // Taken before the first row runs, as the reference for the check after the loop.
  const Bytes before = Read(out);
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // std::invalid_argument derives from std::logic_error and not from std::runtime_error, so an
    // error of one kind cannot pass for the other.
    if (c.kind == K::kRuntime) {
      ExpectThrowWith<std::runtime_error>(c.run, c.message);
    } else {
      ExpectThrowWith<std::invalid_argument>(c.run, c.message);
    }
  }
  // Compared once after all rows, so a failure here does not tell which row wrote; run the rows
  // one at a time to find it.
  EXPECT_EQ(Read(out), before) << "a refused operation wrote its output";
}

// Runs the same checks for device 0 and device 3: the device number changes none of these answers.
TEST(CpuBackend, SessionAnswersAndKeepsItsQueues) {
  for (int device : {0, 3}) {
    Session session("cpu", device);
    // Codes 0 to 14 are the supported types; 15 is the first code refused by the type conversion
    // in the table above.
    for (int code = 0; code <= 14; ++code) {
      EXPECT_TRUE(session.SupportType(static_cast<DataType>(code))) << code;
    }
    // Non-zero starting values, so that an unsupported query that cleared or filled its outputs
    // would show. GetInfo must return false and leave both alone.
    int32_t value = 7;
    size_t size_ret = 9;
    EXPECT_FALSE(session.GetInfo(PlatformInfo::kNone, sizeof(value), &value, &size_ret));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(size_ret, 9u);
    // Checked just for not throwing; no random result is compared.
    session.SetRandomSeed(1, 2);

    Queue a = session.MakeQueue();
    Queue b = session.MakeQueue();
    EXPECT_NE(a.impl(), b.impl());
    EXPECT_EQ(a.GetPlatform(), "cpu");
    // The downcast is valid because the session was created for "cpu". The session stores handles
    // to its queues in order of creation, while a queue is built from a weak_ptr to its session,
    // so the two do not keep each other alive.
    const auto& impl = static_cast<const cpu::SessionImpl&>(*session.impl());
    // ASSERT rather than EXPECT: the indexing below would run past the end if a queue were absent.
    ASSERT_EQ(impl.queues().size(), 2u);
    EXPECT_EQ(impl.queues()[0].impl(), a.impl());
    EXPECT_EQ(impl.queues()[1].impl(), b.impl());
  }
}

// Pins the exact registered names, so adding a CPU kernel means extending this set. If the new
// kernel is Binary, the table row that expects it to be unsupported has to change as well.
TEST(CpuBackend, ModuleHoldsTheFourKernelsAndTheAllocator) {
  const cpu::CpuModule& module = cpu::CpuModule::singleton();
  EXPECT_EQ(module.name(), "CPU");
  // Gathered in an ordered set so that the comparison does not depend on the iteration order of
  // the module's container.
  std::set<std::string> kernels;
  for (const auto& entry : module.kernels()) kernels.insert(entry.first);
  EXPECT_EQ(kernels, (std::set<std::string>{"BroadcastTo", "Permute", "Slice", "Tile"}));
  // Stops here when there is no allocator, since begin() of an empty container must not be
  // dereferenced.
  ASSERT_EQ(module.allocators().size(), 1u);
  EXPECT_EQ(module.allocators().begin()->first, "MakeBuffer");
  EXPECT_TRUE(module.coef_encoders().empty());
}

TEST(CpuBackend, BuffersAreHostBytesWithViews) {
  // Declared outside the inner block so that both handles survive the session made in it.
  Buffer kept;
  Buffer view_of_view;
  Bytes host = Iota(100);
  {
    Session session("cpu", 0);
    // With size 0 the host pointer is ignored and the buffer has a null data pointer, though its
    // handle is not empty and still answers size().
    Buffer empty = session.MakeBuffer(kDefault, 0, host.data());
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.UnsafeGetPtr(), nullptr);

    // Without host data the memory starts as zeros, not as whatever the allocation held.
    EXPECT_EQ(Read(session.MakeBuffer(kReadWrite, 8, nullptr)), Bytes(8, 0));

    kept = session.MakeBuffer(kReadWrite, 100, host.data());
    host[0] = 0xEE;  // the buffer holds a copy
    EXPECT_EQ(Read(kept), Iota(100));

    // Both limits are legal: offset + size may equal the total, even for a view of no bytes that
    // starts at the very end.
    EXPECT_EQ(kept.View(100, 0, 0).size(), 100);
    EXPECT_EQ(kept.View(0, 100, 0).size(), 0);
    // 50 bytes from offset 10, then 20 bytes from offset 5 of that, so the second view starts at
    // byte 10 + 5 = 15 of the owner. The refused view of 41 bytes at 10 ends at 51, past this
    // view's 50, although the owner's 100 bytes would have room for it.
    Buffer view = kept.View(50, 10, 0);
    view_of_view = view.View(20, 5, 0);
    EXPECT_EQ(static_cast<uint8_t*>(view_of_view.UnsafeGetPtr()),
              static_cast<uint8_t*>(kept.UnsafeGetPtr()) + 15);
    // The bound of a view of a view is the first view's size, not the owner's.
    ExpectThrowWith<std::invalid_argument>(
        [&] { view.View(41, 10, 0); },
        "Create CPU view fail, the offset + size > total size: 10 + 41 > 50");
  }
  // Buffers outlive their session, and views outlive their source.
  kept = Buffer();
  // Bytes 15 to 34 of the owner hold the values 16 to 35. They must still be there although the
  // session and the owner's handle are gone, so a view has to share ownership of the memory.
  const Bytes all = Iota(100);
  EXPECT_EQ(Read(view_of_view), Bytes(all.begin() + 15, all.begin() + 35));
  // The first byte was 16, so reading 0x55 back shows that the memory can still be written through
  // the view.
  static_cast<uint8_t*>(view_of_view.UnsafeGetPtr())[0] = 0x55;
  EXPECT_EQ(Read(view_of_view)[0], 0x55);
}

// Buffers are read here without a Wait, which holds because each copy and fill has finished when
// its call returns.
TEST(CpuBackend, QueueWorksAtOnce) {
  Session session("cpu", 0);
  Queue queue = session.MakeQueue();
  Bytes host = Iota(16);
  Buffer buffer = session.MakeBuffer(kReadWrite, 16, host.data());

  // Copies of no bytes move nothing and still answer an event; null pointers fail even then.
  EXPECT_NE(queue.CopyDeviceToHost(host.data(), buffer, 0).impl(), nullptr);
  // Goes through impl() because the Queue handle checks for null itself and throws
  // std::invalid_argument with another text.
  EXPECT_THROW(queue.impl()->CopyDeviceToHost(nullptr, buffer, 0), std::runtime_error);

  // Overlapping views: the destination gets the source's bytes as they were before.
  queue.CopyDeviceToDevice(buffer.View(8, 2, 0), buffer.View(8, 0, 0), 8);
  // Bytes 1 to 8 move from offset 0 to offset 2, giving 1, 2, 1, 2, 3, ..., 8, 11, ..., 16. A
  // plain forward byte copy would read bytes it had just written and repeat 1, 2 instead.
  Bytes expected = Iota(16);
  std::memmove(expected.data() + 2, Iota(16).data(), 8);
  EXPECT_EQ(Read(buffer), expected);

  // The two bytes differ, so a fill that repeated one byte or started halfway through the pattern
  // would be noticed.
  const uint16_t pattern = 0xBEEF;
  // Offset 4 and size 6 write three patterns at 4, 6 and 8; byte 10 and those after it keep their
  // values.
  queue.FillBuffer(buffer, &pattern, 2, 4, 6);
  for (int i = 4; i < 10; i += 2) std::memcpy(expected.data() + i, &pattern, 2);
  EXPECT_EQ(Read(buffer), expected);

  Bytes back(16);
  queue.CopyDeviceToHost(back.data(), buffer, 16);
  // With nothing pending, Wait and WaitFor with an empty list must simply return.
  queue.Wait();
  queue.WaitFor({});
  EXPECT_EQ(back, expected);

  // A queue outlives its session and still names its platform.
  Queue orphan = Session("cpu", 0).MakeQueue();
  EXPECT_EQ(orphan.GetPlatform(), "cpu");
}

// The kernel copies its option, tensor options and buffer handles when it is created: it runs
// correctly after the arguments of Create are gone, and each run reads the current input.
TEST(CpuBackend, KernelOutlivesTheArgumentsOfCreate) {
  Session session("cpu", 0);
  Queue queue = session.MakeQueue();
  const std::vector<float> data = {1, 2, 3, 4, 5, 6};
  // MakeBuffer takes a non-const host pointer but copies from it, so the const vector is not
  // modified.
  Buffer input = session.MakeBuffer(kReadWrite, 24, const_cast<float*>(data.data()));
  Buffer output = session.MakeBuffer(kReadWrite, 16, nullptr);
  Kernel kernel;
  {
    // Rows 0 to 2 and columns 1 to 3, ends exclusive, of {1, 2, 3}, {4, 5, 6} give 2, 3, 5, 6.
    SliceOption option;
    option.starts_ = {0, 1};
    option.ends_ = {2, 3};
    option.steps_ = {1, 1};
    const TensorOption in_option(Shape({2, 3}), DataType::kFloat);
    const TensorOption out_option(Shape({2, 2}), DataType::kFloat);
    // Separate handles that die with this block. A kernel that kept references to them would
    // dangle, even though input and output keep the memory itself alive.
    Buffer in = input;
    Buffer out = output;
    kernel = Slice::Create(queue.impl(), option, in_option, in, out_option, out);
  }
  // A default-constructed event in the wait list must be accepted and not dereferenced.
  queue.Enqueue(kernel, {Event()});
  std::vector<float> result(4);
  queue.CopyDeviceToHost(result.data(), output, 16);
  EXPECT_EQ(result, (std::vector<float>{2, 3, 5, 6}));

  const float nine = 9;
  // Overwrites all six input floats without recreating the kernel. Four nines in the next result
  // show that it holds the buffer and not a copy of the contents at creation.
  queue.FillBuffer(input, &nine, 4, 0, 24);
  queue.Enqueue(kernel);
  queue.CopyDeviceToHost(result.data(), output, 16);
  EXPECT_EQ(result, (std::vector<float>{9, 9, 9, 9}));
}

// The options' strides play no part: the bytes are the dense row-major array of the sizes, and
// only the output's own bytes change.
TEST(CpuBackend, KernelsReadAndWriteDenseBytes) {
  Session session("cpu", 0);
  Queue queue = session.MakeQueue();
  const std::vector<int32_t> data = {1, 2, 3, 4, 5, 6};
  Buffer input = session.MakeBuffer(kReadWrite, 24, const_cast<int32_t*>(data.data()));
  // Eight values of -7 fill 32 bytes while the 3x2 result takes 24, so the last two must come back
  // as -7.
  std::vector<int32_t> sentinel(8, -7);
  Buffer output = session.MakeBuffer(kReadWrite, 32, sentinel.data());
  PermuteOption option;
  option.perm_ = {1, 0};
  // Strides {1, 2} describe a column-major array: followed, they would read rows 1, 3, 5 and 2, 4,
  // 6, and the permuted output would be 1 to 6 in order. The expected 1, 4, 2, 5, 3, 6 comes from
  // reading the bytes as rows 1, 2, 3 and 4, 5, 6.
  const TensorOption in_option(Shape(std::vector<long>{2, 3}, std::vector<long>{1, 2}),
                               DataType::kInt32);
  queue.Submit<Permute>(option, in_option, input, TensorOption(Shape({3, 2}), DataType::kInt32),
                        output);
  std::vector<int32_t> result(8);
  queue.CopyDeviceToHost(result.data(), output, 32);
  EXPECT_EQ(result, (std::vector<int32_t>{1, 4, 2, 5, 3, 6, -7, -7}));
  std::vector<int32_t> input_after(6);
  queue.CopyDeviceToHost(input_after.data(), input, 24);
  EXPECT_EQ(input_after, data);
}

// "Slice" converts each element to the output's type by the matrix library's element rules.
TEST(CpuBackend, SliceConvertsElementTypes) {
  Session session("cpu", 0);
  Queue queue = session.MakeQueue();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Picked for the edges of the conversions: fractions of both signs, values past 8, 16 and 32
  // bits, NaN and negative zero. 70000 also lies above 65504, the largest finite half, and so
  // turns into infinity there.
  const std::vector<float> in = {100.9f, -100.9f, 300.5f, 5e9f, nan, -1.0f, 70000.0f, -0.0f};
  Buffer x = session.MakeBuffer(kReadWrite, 32, const_cast<float*>(in.data()));
  // Slices the full range with step 1, so the element order stays the same and the type conversion
  // is the only change. The output is sized from the target type, 8 bytes for int8 and 16 for
  // half.
  auto slice_to = [&](DataType type) {
    const int64_t bytes = 8 * TypeTraitsHelper::GetSize(type);
    Buffer y = session.MakeBuffer(kReadWrite, bytes, nullptr);
    SliceOption option;
    option.starts_ = {0};
    option.ends_ = {8};
    option.steps_ = {1};
    queue.Submit<Slice>(option, TensorOption(Shape({8}), DataType::kFloat), x,
                        TensorOption(Shape({8}), type), y);
    return Read(y);
  };
  // Views the expected values as raw host-order bytes, so that half and bfloat16 results can be
  // written as 16-bit patterns.
  auto bytes_of = [](auto values) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(values.data());
    return Bytes(p, p + values.size() * sizeof(values[0]));
  };
  // Truncation toward zero, then the low 8 or 16 bits of the 32-bit result (NaN and values
  // beyond 32 bits give 0).
  EXPECT_EQ(slice_to(DataType::kInt8),
            bytes_of(std::vector<int8_t>{100, -100, 44, 0, 0, -1, 112, 0}));
  // -100 becomes 65536 - 100 = 65436, and 70000 - 65536 = 4464. In the int8 case above, 300 - 256
  // = 44 and the low byte of 70000 is 112.
  EXPECT_EQ(slice_to(DataType::kUInt16),
            bytes_of(std::vector<uint16_t>{100, 65436, 300, 0, 0, 65535, 4464, 0}));
  // Non-zero (NaN included) is true; -0 is false.
  EXPECT_EQ(slice_to(DataType::kBool), bytes_of(std::vector<int8_t>{1, 1, 1, 1, 1, 1, 1, 0}));
  // Round to nearest even; overflow to infinity; NaN to 0x7E00.
  EXPECT_EQ(slice_to(DataType::kHalf),
            bytes_of(std::vector<uint16_t>{0x564E, 0xD64E, 0x5CB2, 0x7C00, 0x7E00, 0xBC00, 0x7C00,
                                           0x8000}));

  // 2^24 + 2^16 + 1 tells two roundings from one. Floats are 2 apart here, so the first rounding
  // drops the 1. What remains lies halfway between the bfloat16 values 2^24 and 2^24 + 2^17 and
  // goes to the even one, 0x4B80. A direct conversion would still see the 1, be above halfway and
  // give 0x4B81.
  const std::vector<int32_t> ints = {(1 << 24) + (1 << 16) + 1, -1};
  Buffer xi = session.MakeBuffer(kReadWrite, 8, const_cast<int32_t*>(ints.data()));
  Buffer yb = session.MakeBuffer(kReadWrite, 4, nullptr);
  SliceOption option;
  option.starts_ = {0};
  option.ends_ = {2};
  option.steps_ = {1};
  queue.Submit<Slice>(option, TensorOption(Shape({2}), DataType::kInt32), xi,
                      TensorOption(Shape({2}), DataType::kBFloat), yb);
  // Rounded to float first (a tie, to even), then to bfloat16.
  EXPECT_EQ(Read(yb), bytes_of(std::vector<uint16_t>{0x4B80, 0xBF80}));
}

}  // namespace
}  // namespace mira::testing
