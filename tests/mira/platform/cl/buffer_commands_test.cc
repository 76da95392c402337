#include "mira/platform/cl/buffer_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/util.h"

namespace mira::cl {
namespace {

using mira::testing::ClSessionTest;
using mira::testing::ExpectThrowWith;

// Bytes that tell every position apart (and are never the fill patterns' bytes alone).
std::vector<uint8_t> Numbered(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t state = seed;
  for (uint8_t& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

class BufferCommandsTest : public ClSessionTest {
 protected:
  static cl_command_queue raw_queue() {
    return std::static_pointer_cast<QueueImpl>(queue().impl())->queue()();
  }
  static cl_mem Mem(const Buffer& buffer) { return static_cast<cl_mem>(buffer.UnsafeGetPtr()); }
  // Runs an enqueue that answers its event, waits for it, and checks its status.
  template <typename Enqueue>
  static void Run(Enqueue enqueue) {
    cl_event event = nullptr;
    ASSERT_EQ(enqueue(&event), CL_SUCCESS);
    Enqueued(raw_queue(), event);
    ReleaseHeldLaunches();
    ASSERT_EQ(clWaitForEvents(1, &event), CL_SUCCESS);
    clReleaseEvent(event);
  }
};

// A CPU device takes the kernels for one range from 256 KiB on and for rows at any size; other
// devices keep the buffer commands. Whatever the device, the bytes are the buffer commands'.
TEST_F(BufferCommandsTest, CpuDevicesRunLargeCopiesAndRowsAsKernels) {
  const bool cpu = session_impl()->cpu_device_;
  struct Case {
    size_t row_bytes, rows;
    bool kernel_on_cpu;
  };
  const std::vector<Case> cases = {
      {1, 1, false},        {(size_t{256} << 10) - 1, 1, false}, {size_t{256} << 10, 1, true},
      {size_t{64} << 20, 1, true}, {1, 2, true},                  {4, 100000, true},
      {0, 1, false},        {4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(MakeMessage("row_bytes ", c.row_bytes, " rows ", c.rows));
    EXPECT_EQ(RunsAsKernel(session_impl()->device_(), c.row_bytes, c.rows),
              cpu && c.kernel_on_cpu);
  }
  EXPECT_FALSE(RunsAsKernel(nullptr, size_t{1} << 20, 1));
}

// Offsets and lengths at every alignment, below the size that takes a kernel (256 KiB), across
// several of its spans (64 KiB to 1 MiB), and past the size at which stores bypass the caches
// (16 MiB): exactly the bytes of the range move, from the source's range.
TEST_F(BufferCommandsTest, CopiesExactlyTheirBytesAtAnyOffsetAndLength) {
  struct Case {
    size_t src_offset, dst_offset, bytes;
  };
  const std::vector<Case> cases = {
      {0, 0, 1},           {3, 5, 1},          {1, 0, 17},          {8, 0, 1001},
      {7, 3, 300003},      {128, 0, 300000},   {5, 5, 262147},      {0, 64, 262144},
      {12, 4, 1000003},    {2, 6, 2000001},    {17, 1, (1 << 20) + 3},
      {6, 2, (size_t{17} << 20) + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(MakeMessage("src_offset ", c.src_offset, " dst_offset ", c.dst_offset, " bytes ",
                             c.bytes));
    const std::vector<uint8_t> src = Numbered(c.src_offset + c.bytes + 9, 1);
    std::vector<uint8_t> expected = Numbered(c.dst_offset + c.bytes + 11, 2);
    Buffer src_buffer = Upload(src);
    Buffer dst_buffer = Upload(expected);
    Run([&](cl_event* event) {
      return EnqueueCopy(raw_queue(), Mem(src_buffer), Mem(dst_buffer), c.src_offset,
                         c.dst_offset, c.bytes, 0, nullptr, event);
    });
    std::memcpy(expected.data() + c.dst_offset, src.data() + c.src_offset, c.bytes);
    EXPECT_TRUE(Download<uint8_t>(dst_buffer, expected.size()) == expected);
  }
}

// Within one buffer, ranges apart are copied; overlapping ones are refused as the buffer command
// refuses them.
TEST_F(BufferCommandsTest, CopiesWithinOneBufferAndRefusesOverlaps) {
  std::vector<uint8_t> expected = Numbered(100003, 3);
  Buffer buffer = Upload(expected);
  Run([&](cl_event* event) {
    return EnqueueCopy(raw_queue(), Mem(buffer), Mem(buffer), 50001, 3, 49990, 0, nullptr, event);
  });
  std::memmove(expected.data() + 3, expected.data() + 50001, 49990);
  EXPECT_TRUE(Download<uint8_t>(buffer, expected.size()) == expected);
  EXPECT_EQ(EnqueueCopy(raw_queue(), Mem(buffer), Mem(buffer), 0, 7, 100, 0, nullptr, nullptr),
            CL_MEM_COPY_OVERLAP);
  EXPECT_EQ(EnqueueCopy(raw_queue(), Mem(buffer), Mem(buffer), 0, 0, 200000, 0, nullptr, nullptr),
            CL_INVALID_VALUE);
}

// Sizes on both sides of the size from which a copy or fill runs as a kernel (256 KiB), within
// one span and across several.
const std::vector<size_t> kSizeClasses = {1000, size_t{64} << 10, (size_t{256} << 10) - 128,
                                          size_t{256} << 10, (size_t{1} << 20) + 384};

// Two handles on one buffer's bytes (the buffer and its view, two views, a wrapped view) whose
// ranges overlap are refused at every size as the buffer command refuses a buffer's overlapping
// ranges, and nothing is written; ranges of one buffer that lie apart are copied.
TEST_F(BufferCommandsTest, JudgesOverlapByTheBytesOfTheRootBuffer) {
  for (size_t bytes : kSizeClasses) {
    SCOPED_TRACE(MakeMessage("bytes ", bytes));
    const std::vector<uint8_t> initial = Numbered(2 * bytes + 1024, 9);
    Buffer root = Upload(initial);
    Buffer low = root.View(static_cast<int64_t>(bytes), 0, 0);
    Buffer shifted = root.View(static_cast<int64_t>(bytes), 128, 0);
    Buffer wrapped = session().WrapBuffer(shifted.UnsafeGetPtr());
    struct Pair {
      const char* what;
      Buffer src, dst;
      size_t src_offset, dst_offset;
    };
    const std::vector<Pair> overlapping = {
        {"buffer into its view", root, shifted, 0, 0},
        {"view into its buffer", shifted, root, 0, 0},
        {"view into a view", low, shifted, 0, 0},
        {"view into a view, backwards", shifted, low, 0, 0},
        {"wrapped view into a view", wrapped, low, 0, 0},
        {"the same bytes through two handles", low, shifted, 128, 0},
        {"a view into itself, ranges apart by one byte", low, low, 1, 0},
    };
    for (const Pair& p : overlapping) {
      SCOPED_TRACE(p.what);
      const size_t length = std::min(bytes, bytes - std::max(p.src_offset, p.dst_offset));
      EXPECT_EQ(EnqueueCopy(raw_queue(), Mem(p.src), Mem(p.dst), p.src_offset, p.dst_offset,
                            length, 0, nullptr, nullptr),
                CL_MEM_COPY_OVERLAP);
      EXPECT_TRUE(Download<uint8_t>(root, initial.size()) == initial);
    }
    ExpectThrowWith<std::runtime_error>(
        [&] { queue().CopyDeviceToDevice(shifted, low, static_cast<int64_t>(bytes)); },
        "CL copy device buffer to device buffer fail, reason :CL_MEM_COPY_OVERLAP");

    // Apart: the upper view starts at the first 128-byte boundary past the lower one's end.
    const size_t apart = (bytes + 127) / 128 * 128;
    Buffer high = root.View(static_cast<int64_t>(bytes), static_cast<int64_t>(apart), 0);
    queue().CopyDeviceToDevice(high, low, static_cast<int64_t>(bytes));
    Run([&](cl_event* event) {
      return EnqueueCopy(raw_queue(), Mem(root), Mem(high), 3, 1, bytes - 3, 0, nullptr, event);
    });
    std::vector<uint8_t> expected = initial;
    std::memcpy(expected.data() + apart, initial.data(), bytes);
    std::memcpy(expected.data() + apart + 1, initial.data() + 3, bytes - 3);
    EXPECT_TRUE(Download<uint8_t>(root, expected.size()) == expected);
  }
}

// A caller's block that the runtime uses in place may start at any address (malloc gives 16-byte
// alignment, an array of floats may start 4 bytes past one): fills and copies into it and out of
// it are right at every size, whether the block is a buffer made over it, a buffer made outside
// and wrapped, or a view of either; the bytes around the block are never touched.
TEST_F(BufferCommandsTest, FillsAndCopiesCallerMemoryAtAnyAddress) {
  enum class Kind { kMadeOver, kWrapped, kViewOfWrapped };
  const size_t guard = 256;
  for (Kind kind : {Kind::kMadeOver, Kind::kWrapped, Kind::kViewOfWrapped}) {
    for (size_t misalign : {0, 1, 4, 16, 68}) {
      for (size_t bytes : kSizeClasses) {
        SCOPED_TRACE(MakeMessage("kind ", static_cast<int>(kind), " misalign ", misalign,
                                 " bytes ", bytes));
        // The block starts `misalign` bytes past a 128-byte boundary, between two guards.
        const size_t view_offset = kind == Kind::kViewOfWrapped ? 128 : 0;
        std::vector<uint8_t> host = Numbered(guard + 128 + view_offset + bytes + guard, 21);
        const size_t lead =
            guard + (128 - reinterpret_cast<uintptr_t>(host.data() + guard) % 128) % 128 + misalign;
        uint8_t* block = host.data() + lead;
        Buffer buffer;
        cl_mem outside = nullptr;
        if (kind == Kind::kMadeOver) {
          buffer = session().MakeBuffer(static_cast<MemoryFlags>(kReadWrite | kUseHostPtr),
                                        static_cast<int64_t>(bytes), block);
        } else {
          cl_int status = CL_SUCCESS;
          outside = clCreateBuffer(session_impl()->context_(),
                                   CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                                   view_offset + bytes, block, &status);
          ASSERT_EQ(status, CL_SUCCESS);
          buffer = session().WrapBuffer(outside);
          if (kind == Kind::kViewOfWrapped) {
            buffer = buffer.View(static_cast<int64_t>(bytes), static_cast<int64_t>(view_offset), 0);
          }
        }
        std::vector<uint8_t> expected = host;
        uint8_t* at = expected.data() + lead + view_offset;
        // A fill of 4-byte and of 128-byte patterns, each from its own offset.
        for (size_t pattern_size : {4, 128}) {
          const std::vector<uint8_t> pattern = Numbered(pattern_size, 30 + pattern_size);
          const size_t offset = pattern_size == 4 ? 8 : 0;
          const size_t length = (bytes - offset) / pattern_size * pattern_size;
          queue().FillBuffer(buffer, pattern.data(), pattern_size, static_cast<int64_t>(offset),
                             static_cast<int64_t>(length));
          for (size_t i = 0; i < length; ++i) at[offset + i] = pattern[i % pattern_size];
        }
        // A copy in at an odd offset, then the block out to a buffer of the runtime's own.
        const std::vector<uint8_t> in = Numbered(bytes, 22);
        Buffer in_buffer = Upload(in);
        Run([&](cl_event* event) {
          return EnqueueCopy(raw_queue(), Mem(in_buffer), Mem(buffer), 0, 3, bytes - 3, 0, nullptr,
                             event);
        });
        std::memcpy(at + 3, in.data(), bytes - 3);
        Buffer out_buffer = Upload(std::vector<uint8_t>(bytes + 5, 0));
        Run([&](cl_event* event) {
          return EnqueueCopy(raw_queue(), Mem(buffer), Mem(out_buffer), 1, 5, bytes - 1, 0,
                             nullptr, event);
        });
        std::vector<uint8_t> out(bytes + 5, 0);
        std::memcpy(out.data() + 5, at + 1, bytes - 1);
        EXPECT_TRUE(Download<uint8_t>(out_buffer, out.size()) == out);
        queue().Wait();
        EXPECT_TRUE(host == expected);
        buffer = Buffer();
        if (outside != nullptr) clReleaseMemObject(outside);
      }
    }
  }
}

// Every pattern size the buffer command takes, at offsets and lengths that are odd multiples of
// it, within a span, across spans and past the streaming size: the pattern repeats from the
// fill's offset and nothing outside the range changes.
TEST_F(BufferCommandsTest, FillsExactlyTheirBytesWithEveryPatternSize) {
  for (size_t pattern_size : {1, 2, 4, 8, 16, 32, 64, 128}) {
    const std::vector<uint8_t> pattern = Numbered(pattern_size, 7 + pattern_size);
    for (size_t count : {size_t{1}, size_t{129}, (size_t{300} << 10) / pattern_size + 3,
                         (size_t{16} << 20) / pattern_size + 3}) {
      if (count * pattern_size > (size_t{1} << 20) && pattern_size != 1 && pattern_size != 128) {
        continue;  // the streaming kernel once per pattern form is enough
      }
      for (size_t first : {size_t{0}, size_t{1}, size_t{5}}) {
        const size_t offset = first * pattern_size;
        const size_t bytes = count * pattern_size;
        SCOPED_TRACE(MakeMessage("pattern ", pattern_size, " offset ", offset, " bytes ", bytes));
        std::vector<uint8_t> expected = Numbered(offset + bytes + 13, 5);
        Buffer buffer = Upload(expected);
        Run([&](cl_event* event) {
          return EnqueueFill(raw_queue(), Mem(buffer), pattern.data(), pattern_size, offset, bytes,
                             0, nullptr, event);
        });
        for (size_t i = 0; i < bytes; ++i) expected[offset + i] = pattern[i % pattern_size];
        EXPECT_TRUE(Download<uint8_t>(buffer, expected.size()) == expected);
      }
    }
  }
}

// Rows at odd offsets and pitches, many rows of a few bytes and a few of many: each row lands
// at its place and the bytes between rows stay.
TEST_F(BufferCommandsTest, CopiesRowsAtAnyOffsetAndPitch) {
  struct Case {
    size_t src_offset, dst_offset, row_bytes, rows, src_pitch, dst_pitch;
  };
  const std::vector<Case> cases = {
      {5, 3, 8191, 37, 8200, 8193}, {0, 0, 1024, 300, 4096, 1024}, {1, 2, 3, 100000, 5, 3},
      {9, 0, 300001, 2, 300011, 300001}, {3, 1, 10, 3, 16, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(MakeMessage("row_bytes ", c.row_bytes, " rows ", c.rows, " pitches ",
                             c.src_pitch, " ", c.dst_pitch));
    const std::vector<uint8_t> src = Numbered(c.src_offset + c.rows * c.src_pitch, 1);
    std::vector<uint8_t> expected = Numbered(c.dst_offset + c.rows * c.dst_pitch, 2);
    Buffer src_buffer = Upload(src);
    Buffer dst_buffer = Upload(expected);
    Run([&](cl_event* event) {
      return EnqueueCopyRows(raw_queue(), Mem(src_buffer), Mem(dst_buffer), c.src_offset,
                             c.dst_offset, c.row_bytes, c.rows, c.src_pitch, c.dst_pitch, 0,
                             nullptr, event);
    });
    for (size_t r = 0; r < c.rows; ++r) {
      std::memcpy(expected.data() + c.dst_offset + r * c.dst_pitch,
                  src.data() + c.src_offset + r * c.src_pitch, c.row_bytes);
    }
    EXPECT_TRUE(Download<uint8_t>(dst_buffer, expected.size()) == expected);
  }
}

// Rows filled in place (the columns of a matrix, a block of its rows, rows of a few elements in
// many), on the kernel's queue and, with no session to keep the kernel's program, through the
// buffer commands: each row holds the pattern from its start and the bytes between rows stay.
TEST_F(BufferCommandsTest, FillsRowsInPlace) {
  struct Case {
    size_t pattern_size, offset, row_bytes, rows, pitch;
  };
  const std::vector<Case> cases = {
      {4, 4, 4, 70001, 4004},           {2, 6, 8190, 37, 8200},     {1, 3, 3, 100000, 5},
      {16, 32, 300000, 3, 300032},      {8, 0, 4096, 300, 4096},   {128, 128, 256, 1000, 384},
      {4, 8, (size_t{16} << 20) + 4, 2, (size_t{16} << 20) + 12},
  };
  cl_int made = CL_SUCCESS;
  cl_device_id device = session_impl()->device_();
  cl_context bare = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &made);
  ASSERT_EQ(made, CL_SUCCESS);
  cl_command_queue bare_queue = clCreateCommandQueueWithProperties(bare, device, nullptr, &made);
  ASSERT_EQ(made, CL_SUCCESS);
  for (bool kept : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(MakeMessage(kept ? "kernel" : "buffer commands", " pattern ", c.pattern_size,
                               " offset ", c.offset, " row_bytes ", c.row_bytes, " rows ", c.rows,
                               " pitch ", c.pitch));
      const std::vector<uint8_t> pattern = Numbered(c.pattern_size, 40 + c.pattern_size);
      std::vector<uint8_t> expected = Numbered(c.offset + c.rows * c.pitch + 7, 6);
      for (size_t r = 0; r < c.rows; ++r) {
        for (size_t i = 0; i < c.row_bytes; ++i) {
          expected[c.offset + r * c.pitch + i] = pattern[i % c.pattern_size];
        }
      }
      std::vector<uint8_t> got = Numbered(expected.size(), 6);
      if (kept) {
        Buffer buffer = Upload(got);
        Run([&](cl_event* event) {
          return EnqueueFillRows(raw_queue(), Mem(buffer), pattern.data(), c.pattern_size,
                                 c.offset, c.row_bytes, c.rows, c.pitch, 0, nullptr, event);
        });
        got = Download<uint8_t>(buffer, got.size());
      } else {
        cl_mem mem = clCreateBuffer(bare, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, got.size(),
                                    got.data(), &made);
        ASSERT_EQ(made, CL_SUCCESS);
        cl_event event = nullptr;
        ASSERT_EQ(EnqueueFillRows(bare_queue, mem, pattern.data(), c.pattern_size, c.offset,
                                  c.row_bytes, c.rows, c.pitch, 0, nullptr, &event),
                  CL_SUCCESS);
        ASSERT_EQ(clEnqueueReadBuffer(bare_queue, mem, CL_TRUE, 0, got.size(), got.data(), 1,
                                      &event, nullptr),
                  CL_SUCCESS);
        clReleaseEvent(event);
        clReleaseMemObject(mem);
      }
      EXPECT_TRUE(got == expected);
    }
  }
  clReleaseCommandQueue(bare_queue);
  clReleaseContext(bare);

  // Rows that are no whole patterns, overlap each other, reach past the buffer or hold no bytes
  // are refused.
  Buffer buffer = session().MakeBuffer(kReadWrite, 4096, nullptr);
  const uint8_t pattern[4] = {};
  for (const Case& c : std::vector<Case>{{4, 0, 8, 10, 6},
                                         {4, 0, 8, 10, 4},
                                         {4, 2, 8, 10, 16},
                                         {4, 0, 6, 10, 16},
                                         {4, 0, 16, 300, 16},
                                         {4, 0, 0, 10, 16},
                                         {4, 0, 16, 0, 16}}) {
    SCOPED_TRACE(MakeMessage("offset ", c.offset, " row_bytes ", c.row_bytes, " rows ", c.rows,
                             " pitch ", c.pitch));
    EXPECT_EQ(EnqueueFillRows(raw_queue(), Mem(buffer), pattern, c.pattern_size, c.offset,
                              c.row_bytes, c.rows, c.pitch, 0, nullptr, nullptr),
              CL_INVALID_VALUE);
  }
}

// Requests that the buffer command refuses fail with its status.
TEST_F(BufferCommandsTest, RefusesWhatTheBufferCommandRefuses) {
  Buffer buffer = session().MakeBuffer(kReadWrite, 64, nullptr);
  const uint8_t pattern[256] = {};
  struct Case {
    size_t pattern_size, offset, bytes;
  };
  const std::vector<Case> cases = {{3, 0, 6},    {4, 2, 8},         {4, 0, 6},
                                   {4, 32, 64},  {256, 0, 256},     {4, 0, 1 << 20},
                                   {3, 0, 3 << 18}, {8, 4, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(MakeMessage("pattern ", c.pattern_size, " offset ", c.offset, " bytes ", c.bytes));
    EXPECT_EQ(EnqueueFill(raw_queue(), Mem(buffer), pattern, c.pattern_size, c.offset, c.bytes, 0,
                          nullptr, nullptr),
              CL_INVALID_VALUE);
  }
}

// The kernel joins the queue's order: it waits for the commands before it, and the ones after
// it wait for it.
TEST_F(BufferCommandsTest, KeepsTheQueueOrder) {
  const size_t bytes = (size_t{3} << 20) + 1;
  const std::vector<uint8_t> first = Numbered(bytes, 11);
  Buffer a = Upload(first);
  Buffer b = Upload(std::vector<uint8_t>(bytes, 0));
  cl_int made = CL_SUCCESS;
  cl_event gate = clCreateUserEvent(session_impl()->context_(), &made);
  ASSERT_EQ(made, CL_SUCCESS);
  const uint8_t nine = 9;
  // a -> b after the gate, then a filled with nines: b must hold a's first bytes.
  cl_event copied = nullptr;
  cl_event filled = nullptr;
  ASSERT_EQ(EnqueueCopy(raw_queue(), Mem(a), Mem(b), 0, 0, bytes, 1, &gate, &copied), CL_SUCCESS);
  Enqueued(raw_queue(), copied);
  ASSERT_EQ(EnqueueFill(raw_queue(), Mem(a), &nine, 1, 0, bytes, 0, nullptr, &filled),
            CL_SUCCESS);
  Enqueued(raw_queue(), filled);
  ReleaseHeldLaunches();
  cl_int state = CL_COMPLETE;
  ASSERT_EQ(clGetEventInfo(filled, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state,
                           nullptr),
            CL_SUCCESS);
  EXPECT_GT(state, CL_COMPLETE);
  ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &filled), CL_SUCCESS);
  EXPECT_TRUE(Download<uint8_t>(b, bytes) == first);
  EXPECT_TRUE(Download<uint8_t>(a, bytes) == std::vector<uint8_t>(bytes, 9));
  for (cl_event event : {copied, filled, gate}) clReleaseEvent(event);
}

}  // namespace
}  // namespace mira::cl
