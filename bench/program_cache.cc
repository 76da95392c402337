// What a compiled kernel costs in a new session (the framework extension opens one per operator
// call) once its program was built in this process, against building the program the first time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mira/platform/backends.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/source_manager.h"
#include "mira/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The smallest concrete KernelImpl: Verify accepts and Compile does nothing, because the benchmark
// calls MakeSubKernel itself and times only that call.
class BenchKernel : public mira::cl::KernelImpl {
 public:
  BenchKernel() : KernelImpl("Bench") {}
  bool Verify() const override { return true; }
  void Compile(std::shared_ptr<mira::cl::SessionImpl> /*session*/) override {}
};

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it picks the
// upper middle value, index 100 of 200; the vector must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  setenv("MIRA_DEVICE_TYPE", "all", /*overwrite=*/0);
  // Registers the source under the name that `sources` lists below, so it has to come before the
  // first MakeSubKernel. SALT is left for the build options to define.
  mira::cl::SourceManager::singleton().AddClSource(
      "bench_program_cache.cl",
      "__kernel void scale(__global float* x, float a) { x[get_global_id(0)] *= a * SALT; }\n");
  const std::vector<std::string> sources = {"common.h", "bench_program_cache.cl"};
  // A salt of this run keeps the OpenCL implementation's own disk cache out of the first build.
  mira::cl::BuildOption options;
  // The suffix makes the number a float literal, for example 123456.0f. The same options object
  // serves every later request, so they all ask for the program of the first build.
  options.AddDefinition(
      "SALT",
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000) +
          ".0f");

  mira::Session base("opencl", 0);
  auto base_impl = std::static_pointer_cast<mira::cl::SessionImpl>(base.impl());
  // The clock starts once the base session is open, so the baseline holds no session cost.
  Clock::time_point start = Clock::now();
  std::make_shared<BenchKernel>()->MakeSubKernel(base_impl, "Bench::scale", sources, options,
                                                 "scale");
  const double first_build = MillisecondsSince(start);

  constexpr int kRuns = 200;
  std::vector<double> fresh;
  std::vector<double> fresh_with_session;
  for (int i = 0; i < kRuns; ++i) {
    Clock::time_point open = Clock::now();
    // The new session shares the base session's context and device. An OpenCL program belongs to
    // its context, so one built earlier could not be used from a session on another context.
    auto session = std::static_pointer_cast<mira::cl::SessionImpl>(
        mira::cl::MakeSession(base_impl->context_(), base_impl->device_()));
    Clock::time_point get = Clock::now();
    // A new kernel object each time keeps state of an earlier one from shortening the measurement.
    std::make_shared<BenchKernel>()->MakeSubKernel(session, "Bench::scale", sources, options,
                                                   "scale");
    fresh.push_back(MillisecondsSince(get));
    fresh_with_session.push_back(MillisecondsSince(open));
  }
  std::vector<double> same_session;
  for (int i = 0; i < kRuns; ++i) {
    Clock::time_point get = Clock::now();
    std::make_shared<BenchKernel>()->MakeSubKernel(base_impl, "Bench::scale", sources, options,
                                                   "scale");
    same_session.push_back(MillisecondsSince(get));
  }

  const double hit = Median(fresh);
  // Times arrive in milliseconds and print in microseconds: with a first build of 50 ms, 0.05 ms
  // prints as 50.0 us and 1/1000.
  auto row = [first_build](const char* what, double ms) {
    std::printf("  %-34s %12.1f us  (1/%.0f of the first build)\n", what, ms * 1000,
                first_build / ms);
  };
  std::printf("program_cache: a compiled kernel of a program built before (median of %d runs)\n",
              kRuns);
  std::printf("  %-34s %12.1f us  (baseline)\n", "first build", first_build * 1000);
  row("fresh session, kernel only", hit);
  row("fresh session, opening included", Median(fresh_with_session));
  row("same session", Median(same_session));
  // The exit status doubles as a check: it is 0 only if the median kernel request in a fresh
  // session stays under 1 ms.
  return hit < 1.0 ? 0 : 1;
}
