/*
 * Checks the operands of copies and fills before passing them to the backend queue that the handle
 * shares. Null pointers and empty buffers are refused first, then an empty handle, then buffers
 * the backend says it cannot reach. Byte ranges and fill patterns are left to the backend, and an
 * enqueue checks only the handle.
 */
#include "mira/queue.h"

#include <stdexcept>

#include "mira/util.h"

namespace mira {
namespace {

// Refuses a buffer that the queue's backend cannot reach: it would read another backend's handle
// as its own memory.
void CheckOwned(const IQueueImpl& queue, const char* op, const char* role, const Buffer& buffer) {
  // The backend's text completes the sentence, as in "Fill buffer fail, the dest buffer is not a
  // CPU buffer (it belongs to another backend)".
  std::string why = queue.ExplainForeign(buffer);
  if (!why.empty()) throw std::invalid_argument(MakeMessage(op, " fail, the ", role, " ", why));
}

}  // namespace

// The operation's name opens the message, so a failure tells which call met the empty handle. The
// reference returned is kept alive by this handle's share of the queue.
IQueueImpl& Queue::Checked(const char* op) const {
  if (impl_ == nullptr) throw std::invalid_argument(MakeMessage(op, " fail, the queue is empty!"));
  return *impl_;
}

Event Queue::Enqueue(const Kernel& kernel) const {
  // The kernel goes on unchecked; the CPU queue refuses an empty one itself.
  return Checked("Enqueue").Enqueue(kernel);
}

Event Queue::Enqueue(const Kernel& kernel, const std::vector<Event>& wait_list) const {
  return Checked("Enqueue").Enqueue(kernel, wait_list);
}

Event Queue::CopyDeviceToHost(void* dst, const Buffer& src, int64_t bytes) const {
  if (dst == nullptr) {
    throw std::invalid_argument("Copy device to host fail, unexpected null dest buffer!");
  }
  if (src.IsEmpty()) {
    throw std::invalid_argument("Copy device to host fail, unexpected null src buffer!");
  }
  // The handle has to be checked before ownership, since the backend queue itself answers that
  // question.
  IQueueImpl& queue = Checked("Copy device to host");
  CheckOwned(queue, "Copy device to host", "src buffer", src);
  return queue.CopyDeviceToHost(dst, src, bytes);
}

Event Queue::CopyHostToDevice(Buffer dst, const void* src, int64_t bytes) const {
  if (dst.IsEmpty()) {
    throw std::invalid_argument("Copy host to device fail, unexpected null dest buffer!");
  }
  if (src == nullptr) {
    throw std::invalid_argument("Copy host to device fail, unexpected null src buffer!");
  }
  IQueueImpl& queue = Checked("Copy host to device");
  CheckOwned(queue, "Copy host to device", "dest buffer", dst);
  // The destination is moved only after the ownership check has read it; moving it earlier would
  // leave that check a moved-from handle.
  return queue.CopyHostToDevice(std::move(dst), src, bytes);
}

Event Queue::CopyDeviceToDevice(Buffer dst, const Buffer& src, int64_t bytes) const {
  if (dst.IsEmpty()) {
    throw std::invalid_argument("Copy device to device fail, unexpected null dest buffer!");
  }
  if (src.IsEmpty()) {
    throw std::invalid_argument("Copy device to device fail, unexpected null src buffer!");
  }
  IQueueImpl& queue = Checked("Copy device to device");
  CheckOwned(queue, "Copy device to device", "dest buffer", dst);
  // Both ends are checked separately, so the message names the one at fault; with two foreign
  // buffers the destination is reported.
  CheckOwned(queue, "Copy device to device", "src buffer", src);
  return queue.CopyDeviceToDevice(std::move(dst), src, bytes);
}

Event Queue::FillBuffer(Buffer dst, const void* pattern, size_t pattern_size, int64_t offset,
                        int64_t size) const {
  if (dst.IsEmpty()) throw std::invalid_argument("Fill buffer fail, unexpected null dest buffer!");
  IQueueImpl& queue = Checked("Fill buffer");
  CheckOwned(queue, "Fill buffer", "dest buffer", dst);
  return queue.FillBuffer(std::move(dst), pattern, pattern_size, offset, size);
}

}  // namespace mira
