#include "mira/platform/cl/kernel_impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/cl_session.h"
#include "common/expect_throw.h"
#include "common/scoped_env.h"
#include "mira/platform/backends.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/program.h"
#include "runtime_test_kernel.h"

namespace mira::cl {
namespace {

using mira::testing::ClSessionTest;
using mira::testing::ExpectThrowWith;
using mira::testing::kTestSources;
using mira::testing::TestKernel;

uint64_t Builds() { return ProgramCache::singleton().builds(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class KernelImplTest : public ClSessionTest {
 protected:
  // Runs add_step built with `options` over `input` in `session`'s context.
  std::vector<int32_t> RunAddStep(const std::shared_ptr<SessionImpl>& s, const BuildOption& options,
                                  std::vector<int32_t> input) {
    Session handle(s);
    Buffer in = handle.MakeBuffer(kReadWrite, 4 * input.size(), input.data());
    Buffer out = handle.MakeBuffer(kReadWrite, 4 * input.size(), nullptr);
    auto kernel = std::make_shared<TestKernel>();
    std::shared_ptr<KernelUnit> unit =
        kernel->MakeSubKernel(s, "RuntimeTest::run", kTestSources, options, "add_step");
    unit->SetArgs(in, out);
    unit->SetGlobal({input.size()}, {});
    Queue queue = handle.MakeQueue();
    queue.Enqueue(Kernel(kernel));
    std::vector<int32_t> output(input.size());
    queue.CopyDeviceToHost(output.data(), out, 4 * output.size());
    return output;
  }
};

TEST_F(KernelImplTest, BuildsAProgramOncePerSessionAndOncePerProcess) {
  BuildOption options({"-DSTEP=2", "-DBUILD_ONCE"});
  const std::string program_key = "RuntimeTest::once( -DSTEP=2 -DBUILD_ONCE)";
  std::shared_ptr<SessionImpl> first = NewSession();
  auto kernel = std::make_shared<TestKernel>();
  const uint64_t before = Builds();

  auto a = kernel->MakeSubKernel(first, "RuntimeTest::once", kTestSources, options, "add_step");
  auto b = kernel->MakeSubKernel(first, "RuntimeTest::once", kTestSources, options, "add_step");
  EXPECT_EQ(Builds(), before + 1);
  ASSERT_EQ(first->programs_.count(program_key), 1u);
  EXPECT_EQ(first->programs_.size(), 1u);
  EXPECT_NE(a->kernel_(), b->kernel_());
  EXPECT_EQ(kernel->sub_kernels(), (std::vector<std::shared_ptr<KernelUnit>>{a, b}));

  // The same key with another source list or kernel function reuses the program.
  auto c = kernel->MakeSubKernel(first, "RuntimeTest::once", {"runtime_test.cl"}, options,
                                 "build_flags");
  EXPECT_EQ(Builds(), before + 1);
  EXPECT_EQ(c->name_, "build_flags");

  std::shared_ptr<SessionImpl> second = NewSession();
  std::make_shared<TestKernel>()->MakeSubKernel(second, "RuntimeTest::once", kTestSources, options,
                                                "add_step");
  EXPECT_EQ(Builds(), before + 1);
  ASSERT_EQ(second->programs_.count(program_key), 1u);
  EXPECT_EQ(second->programs_[program_key]->program()(),
            first->programs_[program_key]->program()());

  // Another option text is another program; an empty one reads "()".
  kernel->MakeSubKernel(first, "RuntimeTest::once", kTestSources, BuildOption(), "add_step");
  EXPECT_EQ(first->programs_.count("RuntimeTest::once()"), 1u);
  EXPECT_EQ(first->programs_.size(), 2u);
  EXPECT_EQ(RunAddStep(second, options, {1, 2, 3}), (std::vector<int32_t>{3, 4, 5}));
}

TEST_F(KernelImplTest, CachedProgramOutlivesTheSessionThatBuiltIt) {
  // The extension makes a session per operator call: the program built by a session that has
  // ended, with every kernel cut from it, must still serve the next session from the cache.
  BuildOption options({"-DSTEP=5", "-DOUTLIVES"});
  {
    std::shared_ptr<SessionImpl> builder = NewSession();
    EXPECT_EQ(RunAddStep(builder, options, {1, 2}), (std::vector<int32_t>{6, 7}));
  }
  const uint64_t before = Builds();
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<SessionImpl> user = NewSession();
    EXPECT_EQ(RunAddStep(user, options, {0, 10}), (std::vector<int32_t>{5, 15}));
  }
  EXPECT_EQ(Builds(), before);
}

TEST_F(KernelImplTest, ReportsBuildFailuresAndCachesNothingForThem) {
  std::shared_ptr<SessionImpl> s = NewSession();
  auto kernel = std::make_shared<TestKernel>();
  // A vendor option shows in the message but never reaches a compiler that does not take it.
  BuildOption options({"-cl-kor-inline-all-func", "-DSTEP=3"});
  const std::string key = "RuntimeTest::broken( -cl-kor-inline-all-func -DSTEP=3)";
  const std::vector<std::string> sources = {"runtime_test.h", "runtime_test_broken.cl"};

  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t before = Builds();
    try {
      kernel->MakeSubKernel(s, "RuntimeTest::broken", sources, options, "broken");
      FAIL() << "the broken program built";
    } catch (const std::runtime_error& e) {
      std::vector<std::string> lines = Lines(e.what());
      ASSERT_GE(lines.size(), 4u) << e.what();
      EXPECT_EQ(lines[0], "Compile CL kernel " + key + " program fail, reason:");
      EXPECT_EQ(lines[1], "errcode: CL_BUILD_PROGRAM_FAILURE");
      EXPECT_EQ(lines[2], "flags:  -cl-kor-inline-all-func -DSTEP=3");
      EXPECT_NE(std::string(e.what()).find("error"), std::string::npos) << "no build log";
    }
    EXPECT_EQ(Builds(), before + 1) << "a failed build is tried again";
  }
  EXPECT_TRUE(s->programs_.empty());
  EXPECT_TRUE(kernel->sub_kernels().empty());

  const uint64_t before = Builds();
  ExpectThrowWith<std::runtime_error>(
      [&] { kernel->MakeSubKernel(s, "RuntimeTest::missing", {"nope.cl"}, options, "k"); },
      "Source \"nope.cl\" was not found.");
  ExpectThrowWith<std::runtime_error>(
      [&] { kernel->MakeSubKernel(s, "RuntimeTest::empty", {}, BuildOption(), "k"); },
      "Create CL kernel RuntimeTest::empty() program fail, reason: CL_INVALID_VALUE");
  EXPECT_EQ(Builds(), before);
  ExpectThrowWith<std::runtime_error>(
      [&] { kernel->MakeSubKernel(s, "RuntimeTest::run", kTestSources, BuildOption(), "nope"); },
      "Create CL kernel nope program fail, reason: CL_INVALID_KERNEL_NAME");
  EXPECT_TRUE(kernel->sub_kernels().empty());
  EXPECT_EQ(s->programs_.count("RuntimeTest::run()"), 1u) << "the built program stays cached";
}

// The compiler's warnings (and the count some compilers print to the terminal themselves) stay
// quiet unless MIRA_DEBUG_BUILD_LOG asks for every build's log on standard error. Each build
// gets a NONCE of its own, so that no on-disk cache of the OpenCL runtime skips the compiler.
TEST_F(KernelImplTest, BuildsQuietlyUnlessTheBuildLogIsAsked) {
  std::shared_ptr<SessionImpl> s = NewSession();
  auto kernel = std::make_shared<TestKernel>();
  const std::string nonce =
      std::to_string(getpid()) +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::vector<std::optional<std::string>> values = {std::nullopt, "0", "1"};
  for (const std::optional<std::string>& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    mira::testing::ScopedEnv env("MIRA_DEBUG_BUILD_LOG", value);
    BuildOption options;
    options.AddDefinition("NONCE", nonce + value.value_or(""));
    const uint64_t before = Builds();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    kernel->MakeSubKernel(s, "RuntimeTest::warns", {"runtime_test_warns.cl"}, options, "warns");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Builds(), before + 1);
    if (value == "1") {
      EXPECT_NE(err.find("Build log of CL kernel RuntimeTest::warns( -DNONCE="), std::string::npos)
          << err;
      EXPECT_NE(err.find("warning"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(KernelImplTest, VendorOptionsStayInTheKeyButNotInTheBuild) {
  std::shared_ptr<SessionImpl> s = NewSession();
  if (s->vendor_compiler_) GTEST_SKIP() << "the device takes the vendor's options";
  BuildOption options({"-cl-kor-inline-all-func", "-DSTEP=5"});
  EXPECT_EQ(RunAddStep(s, options, {0, 10}), (std::vector<int32_t>{5, 15}));
  EXPECT_EQ(s->programs_.count("RuntimeTest::run( -cl-kor-inline-all-func -DSTEP=5)"), 1u);
  EXPECT_EQ(CompilerOptions(" -cl-kor-inline-all-func -DSTEP=5 -cl-kor-x", false), " -DSTEP=5");
  EXPECT_EQ(CompilerOptions(" -cl-kor-inline-all-func", true), " -cl-kor-inline-all-func");
}

TEST_F(KernelImplTest, RefusesAnElementTypeTheDeviceLacksBeforeBuilding) {
  std::shared_ptr<SessionImpl> s = NewSession();
  auto kernel = std::make_shared<TestKernel>();
  struct Case {
    const char* definition;
    bool supported;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"-DIN1_DTYPE=bhalf", s->bf16_supported_,
       "TestKernel IN1_DTYPE is bfloat16, which needs the device extension cl_kor_bhalf"},
      {"-DDTYPE=fp8_e4m3", s->fp8_supported_,
       "TestKernel DTYPE is an 8-bit float, which needs the device extension cl_kor_fp8"},
      {"-DDTYPE=fp8_e5m2", s->fp8_supported_,
       "TestKernel DTYPE is an 8-bit float, which needs the device extension cl_kor_fp8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    if (c.supported) continue;
    const uint64_t before = Builds();
    ExpectThrowWith<std::runtime_error>(
        [&] {
          kernel->MakeSubKernel(s, "RuntimeTest::typed", kTestSources,
                                BuildOption({"-DSTEP=1", c.definition}), "add_step");
        },
        c.message);
    EXPECT_EQ(Builds(), before) << "nothing is built for a refused type";
  }
  EXPECT_TRUE(kernel->sub_kernels().empty());
  // Only a definition's whole value names a type: other text that contains one builds.
  EXPECT_EQ(RunAddStep(s, BuildOption({"-DSTEP=2", "-DNAME=bhalf_vec", "-Dbhalf=1"}), {1}),
            (std::vector<int32_t>{3}));
}

TEST_F(KernelImplTest, EveryBuildGetsTheSessionsDeviceDefinitions) {
  std::shared_ptr<SessionImpl> s = session_impl();
  Buffer out = session().MakeBuffer(kReadWrite, 12, nullptr);
  auto kernel = std::make_shared<TestKernel>();
  kernel->MakeSubKernel(s, "RuntimeTest::flags", kTestSources, BuildOption(), "build_flags")
      ->SetArgs(out)
      .SetGlobal({1}, {});
  queue().Enqueue(Kernel(kernel));
  EXPECT_EQ(Download<int32_t>(out, 3),
            (std::vector<int32_t>{s->fp16_supported_, s->vendor_compiler_, s->bf16_supported_}));
}

// The process-wide program cache keeps a context's programs while a session over the context is
// open, and gives them back, and with them the context they hold, when the last one closes.
class ProgramCacheTest : public KernelImplTest {
 protected:
  static cl_uint References(cl_context context) {
    cl_uint count = 0;
    clGetContextInfo(context, CL_CONTEXT_REFERENCE_COUNT, sizeof(count), &count, nullptr);
    return count;
  }

  // The context's references once the runtime has retired the commands of the sessions gone
  // (a finished command may keep its queue, and so the context, a moment longer). Gives up after
  // a bound far beyond that, so that a reference kept for good fails instead of hanging.
  static cl_uint SettledReferences(cl_context context) {
    for (int i = 0; i < 2000 && References(context) > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return References(context);
  }

  // Resident memory of the process, in MiB.
  static double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
  }
};

TEST_F(ProgramCacheTest, SessionsOfTheirOwnContextGiveItBackWithTheirPrograms) {
  ProgramCache& cache = ProgramCache::singleton();
  const BuildOption options({"-DSTEP=7", "-DOWN_CONTEXT"});
  double before = 0;
  for (int i = 0; i < 110; ++i) {
    SCOPED_TRACE(i);
    // The first sessions warm the compiler and the allocator up; memory is measured after them.
    if (i == 10) before = ResidentMiB();
    cl_context context = nullptr;
    {
      Session own("opencl", 0);
      auto impl = std::static_pointer_cast<SessionImpl>(own.impl());
      context = impl->context_();
      ASSERT_EQ(clRetainContext(context), CL_SUCCESS);
      EXPECT_EQ(RunAddStep(impl, options, {1, 2}), (std::vector<int32_t>{8, 9}));
      EXPECT_EQ(cache.Programs(context), 1u);
    }
    EXPECT_EQ(cache.Programs(context), 0u);
    // Only the test's own reference is left.
    ASSERT_EQ(SettledReferences(context), 1u);
    ASSERT_EQ(clReleaseContext(context), CL_SUCCESS);
  }
  // Each context kept held about 1.2 MiB: 100 of them would show as 120 MiB. AddressSanitizer
  // holds freed memory back in its quarantine, so there only the counts above tell.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(ResidentMiB() - before, 40.0);
#else
  (void)before;
#endif
}

TEST_F(ProgramCacheTest, ACallersContextKeepsItsProgramsWhileOneSessionIsOpen) {
  ProgramCache& cache = ProgramCache::singleton();
  const BuildOption options({"-DSTEP=9", "-DCALLERS_CONTEXT"});
  cl_device_id device = session_impl()->device_();
  cl_int status = CL_SUCCESS;
  cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
  ASSERT_EQ(status, CL_SUCCESS);
  auto open = [&] {
    return std::static_pointer_cast<SessionImpl>(MakeSession(context, device));
  };
  {
    std::shared_ptr<SessionImpl> keeper = open();
    const uint64_t first = Builds();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(RunAddStep(open(), options, {0, 1}), (std::vector<int32_t>{9, 10}));
      EXPECT_EQ(cache.Programs(context), 1u);
    }
    EXPECT_EQ(Builds(), first + 1) << "a session over a context with an open one rebuilt";
  }
  EXPECT_EQ(cache.Programs(context), 0u);
  EXPECT_EQ(SettledReferences(context), 1u);
  // Opened again, the context builds again and its programs serve as before.
  EXPECT_EQ(RunAddStep(open(), options, {5}), (std::vector<int32_t>{14}));
  EXPECT_EQ(cache.Programs(context), 0u);
  EXPECT_EQ(SettledReferences(context), 1u);
  EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
}

}  // namespace
}  // namespace mira::cl
