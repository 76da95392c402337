#pragma once

// A kernel class and a small program for the tests of the OpenCL runtime core.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/source_manager.h"

namespace mira::testing {

using cl::BuildOption;
using cl::ClEventVector;
using cl::KernelImpl;
using cl::KernelUnit;
using cl::QueueImpl;
using cl::SessionImpl;
using cl::SourceManager;

// "runtime_test.h" then "runtime_test.cl": add_step adds STEP (default 1) to every int;
// build_flags writes which definitions the session passed; use_local needs local memory;
// guarded_ids counts each work item of a launch guarded past `items` along x, with its group
// sizes along x and y.
// "runtime_test_broken.cl" does not compile; "runtime_test_warns.cl" (needs NONCE) compiles with a
// warning.
inline const std::vector<std::string> kTestSources = {"runtime_test.h", "runtime_test.cl"};

inline void RegisterTestSources() {
  static const bool registered = [] {
    SourceManager& sources = SourceManager::singleton();
    sources.AddClSource("runtime_test.h",
                        "#ifndef STEP\n#define STEP 1\n#endif\n#define STEP_OF(x) ((x) + STEP)\n");
    sources.AddClSource("runtime_test.cl",
                        "__kernel void add_step(__global const int* in, __global int* out) {\n"
                        "  const size_t i = get_global_id(0);\n"
                        "  out[i] = STEP_OF(in[i]);\n"
                        "}\n"
                        "__kernel void build_flags(__global int* out) {\n"
                        "  out[0] = 0; out[1] = 0; out[2] = 0;\n"
                        "#ifdef MIRA_OPENCL_FP16_ENABLED\n  out[0] = 1;\n#endif\n"
                        "#ifdef MIRA_OPENCL_KOR_ENABLED\n  out[1] = 1;\n#endif\n"
                        "#ifdef MIRA_OPENCL_BFLOAT16_ENABLED\n  out[2] = 1;\n#endif\n"
                        "}\n"
                        "__kernel void guarded_ids(__global int* out, int items) {\n"
                        "  const int x = get_global_id(0);\n"
                        "  if (x >= items) return;\n"
                        "  const int at = x + items * (int)get_global_id(1);\n"
                        "  out[3 * at] += 1;\n"
                        "  out[3 * at + 1] = (int)get_local_size(0);\n"
                        "  out[3 * at + 2] = (int)get_local_size(1);\n"
                        "}\n"
                        "__kernel void use_local(__local int* scratch, __global int* out) {\n"
                        "  scratch[get_local_id(0)] = 1;\n"
                        "  barrier(CLK_LOCAL_MEM_FENCE);\n"
                        "  out[get_global_id(0)] = scratch[0];\n"
                        "}\n");
    sources.AddClSource("runtime_test_broken.cl", "__kernel void broken( { }\n");
    sources.AddClSource("runtime_test_warns.cl",
                        "__kernel void warns(__global int* out) { out[0] == NONCE; }\n");
    return true;
  }();
  (void)registered;
}

// A kernel class whose Compile the test supplies. It records the wait lists its hooks receive.
class TestKernel : public KernelImpl {
 public:
  using CompileFn = std::function<void(TestKernel&, const std::shared_ptr<SessionImpl>&)>;

  explicit TestKernel(CompileFn compile = {}, bool verify = true)
      : KernelImpl("TestKernel"), compile_(std::move(compile)), verify_(verify) {
    RegisterTestSources();
  }

  using KernelImpl::Scratch;

  bool Verify() const override { return verify_; }
  void Compile(std::shared_ptr<SessionImpl> session) override {
    if (compile_) compile_(*this, session);
  }
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    before_wait_ = wait;
    return KernelImpl::BeforeEnqueue(std::move(queue), wait);
  }
  ClEventVector AfterEnqueue(std::shared_ptr<QueueImpl> queue,
                             const ClEventVector& wait) const override {
    after_wait_ = wait;
    return KernelImpl::AfterEnqueue(std::move(queue), wait);
  }

  // A unit of add_step from `in` to `out` over `count` ints, built with " -DSTEP=<step>".
  std::shared_ptr<KernelUnit> AddStep(const std::shared_ptr<SessionImpl>& session, int step,
                                      const Buffer& in, const Buffer& out, size_t count) {
    BuildOption options;
    options.AddDefinition("STEP", std::to_string(step));
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, "RuntimeTest::step", kTestSources, options, "add_step");
    unit->SetArgs(in, out);
    unit->SetGlobal({count}, {});
    return unit;
  }

  mutable ClEventVector before_wait_;
  mutable ClEventVector after_wait_;

 private:
  CompileFn compile_;
  bool verify_;
};

}  // namespace mira::testing
