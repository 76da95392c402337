#pragma once

// The OpenCL device session that all OpenCL tests of one binary share: device 0, opened once on
// first use. Outside ctest, MIRA_DEVICE_TYPE defaults to "all" here so that a CPU device serves.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "mira/platform/backends.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/queue.h"
#include "mira/session.h"

namespace mira::testing {

// Never closed: programs built by one test serve the next, and the OpenCL runtime may be torn
// down before static destructors run.
inline Session& ClSession() {
  static Session* session = [] {
    setenv("MIRA_DEVICE_TYPE", "all", /*overwrite=*/0);
    return new Session("opencl", 0);
  }();
  return *session;
}

inline std::shared_ptr<cl::SessionImpl> ClSessionImpl() {
  return std::static_pointer_cast<cl::SessionImpl>(ClSession().impl());
}

// A queue of the shared session (the session keeps it).
inline const Queue& ClQueue() {
  static const Queue queue = ClSession().MakeQueue();
  return queue;
}

// Base of OpenCL test fixtures, with host round trips through the shared queue.
class ClSessionTest : public ::testing::Test {
 protected:
  static Session& session() { return ClSession(); }
  static std::shared_ptr<cl::SessionImpl> session_impl() { return ClSessionImpl(); }
  static const Queue& queue() { return ClQueue(); }

  // A new session over the shared session's context and device, as the framework extension
  // opens one per operator call.
  static std::shared_ptr<cl::SessionImpl> NewSession() {
    return std::static_pointer_cast<cl::SessionImpl>(
        cl::MakeSession(ClSessionImpl()->context_(), ClSessionImpl()->device_()));
  }

  // A read-write device buffer holding `data`.
  template <typename T>
  static Buffer Upload(const std::vector<T>& data) {
    return session().MakeBuffer(kReadWrite, static_cast<int64_t>(data.size() * sizeof(T)),
                                const_cast<T*>(data.data()));
  }

  // The first `count` elements of `buffer`, after the queue's work so far.
  template <typename T>
  static std::vector<T> Download(const Buffer& buffer, size_t count) {
    std::vector<T> data(count);
    queue().CopyDeviceToHost(data.data(), buffer, static_cast<int64_t>(count * sizeof(T)));
    return data;
  }
};

}  // namespace mira::testing
