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
  // Takes an existing memory object (the sub-buffer of a view).
  BufferImpl(std::weak_ptr<SessionImpl> session, long size, ::cl::Buffer mem);
  // Wraps a memory object made outside; the caller keeps its own reference.
  BufferImpl(std::shared_ptr<SessionImpl> session, cl_mem mem);
  ~BufferImpl() override;

  int64_t size() const override;
  void* UnsafeGetPtr() const override;
  std::shared_ptr<IBufferImpl> View(int64_t size, int64_t offset, uint64_t flags) const override;
  // The context the memory object lives in; it outlives the session as long as the buffer does.
  cl_context context() const;

 private:
  std::weak_ptr<SessionImpl> session_;
  int64_t size_ = 0;
  ::cl::Buffer mem_;
};

}  // namespace cl
}  // namespace mira
