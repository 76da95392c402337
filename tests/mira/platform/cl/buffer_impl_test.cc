/*
 * Checks OpenCL buffers against a live session, comparing what the wrapper reports with what the
 * OpenCL object itself says. Data goes in through a host block, Upload or CopyHostToDevice and
 * comes back through Download, so a wrong offset shows up as wrong bytes. Views are followed from
 * parent to child, down to the root memory object and the offset within it. The later tests cover
 * lifetime: a buffer does not keep its session alive, and a wrapped object holds a reference of
 * its own.
 */
#include "mira/platform/cl/buffer_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"

namespace mira::cl {
namespace {

using mira::testing::ClSessionTest;
using mira::testing::ExpectThrowWith;

const char kReleased[] = "Get CL buffer pointer fail, the session has been released!";

class BufferImplTest : public ClSessionTest {
 protected:
  // Asks OpenCL for the flags the object was created with, then masks them down to access and
  // host-pointer bits, so that a flag outside this set cannot upset a comparison.
  static cl_mem_flags AccessOf(const Buffer& buffer) {
    cl_mem_flags flags = 0;
    clGetMemObjectInfo(static_cast<cl_mem>(buffer.UnsafeGetPtr()), CL_MEM_FLAGS, sizeof(flags),
                       &flags, nullptr);
    return flags & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR |
                    CL_MEM_COPY_HOST_PTR);
  }
};

// The two access bits trade places on the way to OpenCL; a host block is copied unless bit 2
// asks to use it in place.
TEST_F(BufferImplTest, TranslatesMemoryFlags) {
  std::vector<int32_t> host = {1, 2, 3, 4};
  struct Case {
    uint64_t flags;
    bool with_host;
    cl_mem_flags expected;
  };
  // In-place use requested without a host block has to be dropped: OpenCL refuses
  // CL_MEM_USE_HOST_PTR with a null pointer, so that case expects plain read-write access.
  const std::vector<Case> cases = {
      {0, false, CL_MEM_READ_WRITE},  // OpenCL's default access
      {kWriteOnly, false, CL_MEM_WRITE_ONLY},
      {kReadWrite, false, CL_MEM_READ_WRITE},
      {kUseHostPtr, false, CL_MEM_READ_WRITE},
      {0, true, CL_MEM_COPY_HOST_PTR},
      {kUseHostPtr, true, CL_MEM_USE_HOST_PTR},
      {kReadWrite | kUseHostPtr, true, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Declared before the buffer so that it is destroyed after it: with CL_MEM_USE_HOST_PTR the
    // buffer keeps working on this memory for as long as it exists.
    std::vector<int32_t> block = host;
    Buffer buffer = session().MakeBuffer(static_cast<MemoryFlags>(c.flags), 16,
                                         c.with_host ? block.data() : nullptr);
    EXPECT_EQ(buffer.size(), 16);
    EXPECT_EQ(AccessOf(buffer), c.expected);
    if (c.with_host) EXPECT_EQ(Download<int32_t>(buffer, 4), host);
  }
}

TEST_F(BufferImplTest, ReportsRefusedBuffersAndViewsWithTheOpenClReason) {
  ExpectThrowWith<std::runtime_error>([&] { session().MakeBuffer(kDefault, 0, nullptr); },
                                      "Create CL buffer fail, reason :CL_INVALID_BUFFER_SIZE");
  // The value 3 sets both low bits, which asks for two access modes at once; OpenCL accepts one at
  // most and answers CL_INVALID_VALUE.
  ExpectThrowWith<std::runtime_error>(
      [&] { session().MakeBuffer(static_cast<MemoryFlags>(3), 16, nullptr); },
      "Create CL buffer fail, reason :CL_INVALID_VALUE");

  Buffer parent = session().MakeBuffer(kReadWrite, 1024, nullptr);
  // OpenCL gives this alignment in bits, while view offsets are in bytes: 1024 bits means an
  // offset must be a multiple of 128.
  cl_uint align_bits = session_impl()->device_.getInfo<CL_DEVICE_MEM_BASE_ADDR_ALIGN>();
  const int64_t align = align_bits / 8;
  struct Case {
    int64_t size;
    int64_t offset;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {16, 4, "CL_MISALIGNED_SUB_BUFFER_OFFSET"},
      {0, 0, "CL_INVALID_BUFFER_SIZE"},
  };
  // The misaligned case uses offset 4, which is only misaligned if the device needs more than 4
  // bytes.
  ASSERT_GT(align, 4);
  for (const Case& c : cases) {
    ExpectThrowWith<std::runtime_error>([&] { parent.View(c.size, c.offset, 0); },
                                        "Create CL sub buffer fail, reason :" + c.reason);
  }
  // Refused before OpenCL, which took a negative figure as a huge size_t (the view read past
  // its buffer, and a write through it corrupted the heap), and would take a view of a view
  // that reaches past its parent but not past the root.
  const std::vector<Case> refused = {
      {16, 1024, "the offset + size > total size: 1024 + 16 > 1024"},
      {2048, 0, "the offset + size > total size: 0 + 2048 > 1024"},
      {-align, align, "negative offset or size: " + std::to_string(align) + ", " +
                          std::to_string(-align)},
      {align, -align, "negative offset or size: " + std::to_string(-align) + ", " +
                          std::to_string(align)},
  };
  // In the two negative cases offset and size add up to 0, which a check of the sum against 1024
  // would let through, so the signs need a check of their own. The message names the offset first,
  // the reverse of the argument order.
  for (const Case& c : refused) {
    ExpectThrowWith<std::invalid_argument>([&] { parent.View(c.size, c.offset, 0); },
                                           "Create CL view fail, " + c.reason);
  }
  // Needs 2 * align bytes, so the 1024-byte parent is large enough for alignments up to 512.
  Buffer view = parent.View(align, align, 0);
  EXPECT_EQ(view.size(), align);
  EXPECT_EQ(AccessOf(view) & CL_MEM_READ_WRITE, CL_MEM_READ_WRITE);  // inherited
}

TEST_F(BufferImplTest, ViewSharesTheParentsBytesFromItsOffset) {
  const int64_t align = session_impl()->device_.getInfo<CL_DEVICE_MEM_BASE_ADDR_ALIGN>() / 8;
  std::vector<uint8_t> bytes(2 * align);
  // With an alignment of 128 the second half holds 128 to 255, so a view that ignored its offset
  // would return 0 to 127 and fail.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  Buffer parent = Upload(bytes);
  Buffer view = parent.View(align, align, 0);
  std::vector<uint8_t> second_half(bytes.begin() + align, bytes.end());
  EXPECT_EQ(Download<uint8_t>(view, align), second_half);
}

// OpenCL makes no sub-buffer of a sub-buffer: the view of a view is made from the root with
// the offsets composed, and sees and writes the root's bytes there. A wrapped sub-buffer, as
// the framework's allocator hands out, names its root too.
TEST_F(BufferImplTest, ViewOfAViewSharesTheRootsBytes) {
  const int64_t align = session_impl()->device_.getInfo<CL_DEVICE_MEM_BASE_ADDR_ALIGN>() / 8;
  std::vector<uint8_t> bytes(4 * align);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  Buffer root = Upload(bytes);
  // With an alignment of 128, root has 512 bytes, view covers bytes 128 to 511 of it, and inner
  // covers 256 to 383.
  Buffer view = root.View(3 * align, align, 0);
  Buffer inner = view.View(align, align, 0);
  EXPECT_EQ(Download<uint8_t>(inner, align),
            std::vector<uint8_t>(bytes.begin() + 2 * align, bytes.begin() + 3 * align));
  const std::vector<uint8_t> ones(align, 1);
  queue().CopyHostToDevice(inner, ones.data(), align);
  std::copy(ones.begin(), ones.end(), bytes.begin() + 2 * align);
  EXPECT_EQ(Download<uint8_t>(root, bytes.size()), bytes);

  // Wrapping starts from the bare memory object, so root and offset have to be recovered from
  // OpenCL and not from the Buffer that made the view.
  Buffer wrapped = session().WrapBuffer(view.UnsafeGetPtr());
  for (const Buffer* b : {&view, &inner, &wrapped}) {
    EXPECT_EQ(b->impl()->root(), root.impl()->root());
  }
  EXPECT_EQ(view.impl()->root_offset(), align);
  EXPECT_EQ(inner.impl()->root_offset(), 2 * align);
  EXPECT_EQ(wrapped.impl()->root_offset(), align);
  EXPECT_EQ(Download<uint8_t>(wrapped.View(align, align, 0), align), ones);
  // Limits are counted in the view's own bytes. With an alignment of 128 the message reads 384 +
  // 128 > 384, without the view's own offset in the root.
  ExpectThrowWith<std::invalid_argument>(
      [&] { view.View(align, 3 * align, 0); },
      "Create CL view fail, the offset + size > total size: " + std::to_string(3 * align) + " + " +
          std::to_string(align) + " > " + std::to_string(3 * align));
}

TEST_F(BufferImplTest, OnlyTheMemoryObjectIsRefusedOnceTheSessionHasGone) {
  std::shared_ptr<SessionImpl> owner = NewSession();
  Buffer buffer = Session(owner).MakeBuffer(kReadWrite, 1024, nullptr);
  Buffer early_view = buffer.View(128, 0, 0);
  std::weak_ptr<SessionImpl> gone = owner;
  // Drops the test's strong reference; the weak pointer has to be taken before this, and both
  // buffers must not hold the session back.
  owner.reset();
  ExpectThrowWith<std::runtime_error>(
      [&] { mira::MakeBuffer<BufferImpl>(gone, kReadWrite, 16L, nullptr); },
      "Create CL buffer fail, the session has been released!");
  ExpectThrowWith<std::runtime_error>([&] { buffer.UnsafeGetPtr(); }, kReleased);
  ExpectThrowWith<std::runtime_error>([&] { early_view.UnsafeGetPtr(); }, kReleased);
  EXPECT_EQ(buffer.size(), 1024);
  // A view can still be made here because its size and offset are checked without the session; the
  // refusal comes when the memory object is asked for.
  Buffer late_view = buffer.View(128, 128, 0);
  EXPECT_EQ(late_view.size(), 128);
  ExpectThrowWith<std::runtime_error>([&] { late_view.UnsafeGetPtr(); }, kReleased);
}

TEST_F(BufferImplTest, WrapsAnOutsideBufferWithItsOwnReference) {
  std::vector<int32_t> host = {5, 6, 7};
  cl_int status = CL_SUCCESS;
  cl_mem outside = clCreateBuffer(session_impl()->context_(), CL_MEM_COPY_HOST_PTR,
                                  sizeof(int32_t) * host.size(), host.data(), &status);
  ASSERT_EQ(status, CL_SUCCESS);
  {
    // The inner scope destroys the wrapper before the references are counted. A count of 1 then
    // shows that it took one reference and gave one back; the remaining one belongs to the test,
    // which releases it.
    Buffer wrapped = session().WrapBuffer(outside);
    EXPECT_EQ(wrapped.size(), static_cast<int64_t>(sizeof(int32_t) * host.size()));
    EXPECT_EQ(wrapped.UnsafeGetPtr(), outside);
    EXPECT_EQ(Download<int32_t>(wrapped, 3), host);
  }
  cl_uint references = 0;
  clGetMemObjectInfo(outside, CL_MEM_REFERENCE_COUNT, sizeof(references), &references, nullptr);
  EXPECT_EQ(references, 1u);
  EXPECT_EQ(clReleaseMemObject(outside), CL_SUCCESS);
}

}  // namespace
}  // namespace mira::cl
