#pragma once

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "mira/queue.h"

namespace mira::testing {

// A queue backend that creates nothing: it records each kernel request (the name, the packed
// signature text and the packed references) and returns an empty kernel.
class RecordingQueue : public IQueueImpl {
 public:
  struct Request {
    std::string name;
    std::string signature;
    // The tuple of references; valid while the caller's arguments live.
    std::any args;
  };

  Event Enqueue(const Kernel&) override { return Event(); }
  Event Enqueue(const Kernel&, const std::vector<Event>&) override { return Event(); }
  Event CopyDeviceToHost(void*, const Buffer&, int64_t) override { return Event(); }
  Event CopyHostToDevice(Buffer, const void*, int64_t) override { return Event(); }
  Event CopyDeviceToDevice(Buffer, const Buffer&, int64_t) override { return Event(); }
  Event FillBuffer(Buffer, const void*, size_t, int64_t, int64_t) override { return Event(); }
  void Wait() const override {}
  void WaitFor(const std::vector<Event>&) const override {}
  const std::string& GetPlatform() const override {
    static const std::string kPlatform = "recording";
    return kPlatform;
  }
  Kernel CreateKernelImpl(const std::string& name, FunctionParameters& params) override {
    requests.push_back({name, params.pretty_signature(), params.args_});
    if (inspect) inspect(params);
    return Kernel();
  }

  std::vector<Request> requests;
  // Runs while the pack is alive, for arguments that are temporaries of the request.
  std::function<void(FunctionParameters&)> inspect;
};

}  // namespace mira::testing
