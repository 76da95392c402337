#pragma once

#include <CL/opencl.hpp>
#include <cstdint>
#include <memory>

#include "mira/buffer.h"

namespace mira {
namespace cl {

class SessionImpl;

// One OpenCL memory object of a session. The session is held weakly: a buffer never keeps its
// session alive, and once the session is gone only handing out the memory object fails.
class BufferImpl : public IBufferImpl {
 public:
  // A new buffer of `size` bytes in the session's context (see MemoryFlags for `flags`).
  BufferImpl(std::weak_ptr<SessionImpl> session, unsigned long flags, long size, void* host_ptr);
  // Takes an existing memory object: the sub-buffer of a view, made from `root` at `offset`.
  BufferImpl(std::weak_ptr<SessionImpl> session, long size, ::cl::Buffer mem, ::cl::Buffer root,
             int64_t offset);
  // Wraps a memory object made outside, which may be a sub-buffer; the caller keeps its own
  // reference.
  BufferImpl(std::shared_ptr<SessionImpl> session, cl_mem mem);
  ~BufferImpl() override;

  int64_t size() const override;
  void* UnsafeGetPtr() const override;
  // OpenCL makes no sub-buffer of a sub-buffer: a view of a view is made from the root memory
  // object, its offset composed onto the parent's.
  std::shared_ptr<IBufferImpl> View(int64_t size, int64_t offset, uint64_t flags) const override;
  const void* root() const override { return root_(); }
  int64_t root_offset() const override { return offset_; }
  // The context the memory object lives in; it outlives the session as long as the buffer does.
  cl_context context() const;

 private:
  std::weak_ptr<SessionImpl> session_;
  int64_t size_ = 0;
  ::cl::Buffer mem_;
  // The memory object that is no sub-buffer, and where mem_ starts in it.
  ::cl::Buffer root_;
  int64_t offset_ = 0;
};

}  // namespace cl
}  // namespace mira
