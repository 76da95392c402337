/*
 * Creates, wraps and subdivides OpenCL memory objects behind the buffer interface. Three
 * constructors feed the same state: a fresh allocation, a view's sub-buffer, or a handle made
 * outside. Each sets the object itself together with its root and the byte offset in that root,
 * and View relies on that pair to place further views. The session is held weakly and is locked
 * only to allocate; handing out the handle just checks that the session still exists.
 */
#include "mira/platform/cl/buffer_impl.h"

#include <stdexcept>

#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// The two access bits trade places on the way to OpenCL.
cl_mem_flags AccessFlags(uint64_t flags) {
  // With neither bit set the result is 0: OpenCL then makes a new buffer read-write and lets a
  // sub-buffer inherit the access of its parent.
  cl_mem_flags cl_flags = 0;
  if (flags & kWriteOnly) cl_flags |= CL_MEM_WRITE_ONLY;
  if (flags & kReadWrite) cl_flags |= CL_MEM_READ_WRITE;
  return cl_flags;
}

}  // namespace

BufferImpl::BufferImpl(std::weak_ptr<SessionImpl> session, unsigned long flags, long size,
                       void* host_ptr)
    : session_(std::move(session)), size_(size) {
  // The locked pointer keeps the session, and so its context, alive until the constructor ends.
  std::shared_ptr<SessionImpl> owner = session_.lock();
  if (owner == nullptr) {
    throw std::runtime_error("Create CL buffer fail, the session has been released!");
  }
  // Must come before the cast to size_t, which would turn -1 into the largest size there is.
  if (size < 0) {
    throw std::length_error(MakeMessage("Create CL buffer fail, negative size: ", size));
  }
  cl_mem_flags cl_flags = AccessFlags(flags);
  // The host pointer flags are added only with a pointer, since OpenCL refuses either of them when
  // host_ptr is null.
  if (host_ptr != nullptr) {
    cl_flags |= (flags & kUseHostPtr) ? CL_MEM_USE_HOST_PTR : CL_MEM_COPY_HOST_PTR;
  }
  cl_int status = CL_SUCCESS;
  mem_ = ::cl::Buffer(owner->context_, cl_flags, static_cast<size_t>(size), host_ptr, &status);
  if (status != CL_SUCCESS) {
    throw std::runtime_error(MakeMessage("Create CL buffer fail, reason :" + StrErrcode(status)));
  }
  // A new allocation is its own root, at the default offset 0.
  root_ = mem_;
}

BufferImpl::BufferImpl(std::weak_ptr<SessionImpl> session, long size, ::cl::Buffer mem,
                       ::cl::Buffer root, int64_t offset)
    : session_(std::move(session)),
      size_(size),
      mem_(std::move(mem)),
      root_(std::move(root)),
      offset_(offset) {}

// Retaining adds a reference that this object releases when destroyed, so the caller's own
// reference is untouched. If the size query fails, size_ stays 0.
BufferImpl::BufferImpl(std::shared_ptr<SessionImpl> session, cl_mem mem)
    : session_(session), mem_(mem, /*retainObject=*/true) {
  size_t bytes = 0;
  if (clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(bytes), &bytes, nullptr) == CL_SUCCESS) {
    size_ = static_cast<int64_t>(bytes);
  }
  cl_mem parent = nullptr;
  size_t offset = 0;
  // OpenCL reports a parent only for an object made from another one. Root and offset are set
  // together or not at all; otherwise the object counts as its own root.
  if (clGetMemObjectInfo(mem, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr) ==
          CL_SUCCESS &&
      parent != nullptr &&
      clGetMemObjectInfo(mem, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr) == CL_SUCCESS) {
    root_ = ::cl::Buffer(parent, /*retainObject=*/true);
    offset_ = static_cast<int64_t>(offset);
  } else {
    root_ = mem_;
  }
}

BufferImpl::~BufferImpl() = default;

int64_t BufferImpl::size() const { return size_; }

void* BufferImpl::UnsafeGetPtr() const {
  if (session_.expired()) {
    throw std::runtime_error("Get CL buffer pointer fail, the session has been released!");
  }
  // The handle is borrowed: no reference is added for the caller.
  return mem_();
}

cl_context BufferImpl::context() const {
  cl_context context = nullptr;
  if (mem_() != nullptr) {
    clGetMemObjectInfo(mem_(), CL_MEM_CONTEXT, sizeof(context), &context, nullptr);
  }
  return context;
}

// Offsets add up to the root: a view at 256 of a view that starts at 1024 asks for a region at
// 1280. OpenCL refuses an origin that is not aligned to the device's base address alignment, which
// ends here as a runtime_error.
std::shared_ptr<IBufferImpl> BufferImpl::View(int64_t size, int64_t offset, uint64_t flags) const {
  detail::CheckViewRange("CL", size_, size, offset);
  const int64_t start = offset_ + offset;
  cl_buffer_region region{static_cast<size_t>(start), static_cast<size_t>(size)};
  cl_int status = CL_SUCCESS;
  ::cl::Buffer sub(clCreateSubBuffer(root_(), AccessFlags(flags), CL_BUFFER_CREATE_TYPE_REGION,
                                     &region, &status));
  if (status != CL_SUCCESS) {
    throw std::runtime_error(
        MakeMessage("Create CL sub buffer fail, reason :" + StrErrcode(status)));
  }
  return std::make_shared<BufferImpl>(session_, size, std::move(sub), root_, start);
}

}  // namespace cl
}  // namespace mira
