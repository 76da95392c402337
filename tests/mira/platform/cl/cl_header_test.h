#pragma once

// Fixture for tests of the shared OpenCL C headers: programs are built from registered headers
// followed by a test kernel, as the program builder joins them, and run on the raw harness.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/raw_cl.h"
#include "mira/platform/cl/source_manager.h"

namespace mira {
namespace test {

class ClHeaderTest : public ::testing::Test {
 public:
  static RawCl& cl() { return RawCl::Get(); }

  // The headers' texts followed by the kernel source.
  static std::vector<const char*> Texts(const std::vector<std::string>& headers,
                                        const std::string& kernel_source) {
    std::vector<const char*> texts = ::mira::cl::SourceManager::singleton().Load(headers);
    texts.push_back(kernel_source.c_str());
    return texts;
  }

  // Builds or fails the test with the build log.
  ::cl::Program Build(const std::vector<std::string>& headers, const std::string& kernel_source,
                      const std::string& options = "") {
    ::cl::Program program;
    std::string log;
    EXPECT_TRUE(cl().Build(Texts(headers, kernel_source), options, &program, &log))
        << "options: " << options << "\n"
        << log;
    return program;
  }

  // The build log of a program that must not build; empty when it built.
  std::string BuildFailure(const std::vector<std::string>& headers,
                           const std::string& kernel_source, const std::string& options = "") {
    ::cl::Program program;
    std::string log;
    if (cl().Build(Texts(headers, kernel_source), options, &program, &log)) return "";
    return log.empty() ? "(no log)" : log;
  }

  // Runs `kernel_name` of the program over `global` with the buffer as its first argument and
  // returns the buffer's contents afterwards.
  template <typename T>
  std::vector<T> RunOnBuffer(const ::cl::Program& program, const std::string& kernel_name,
                             std::vector<T> data, const ::cl::NDRange& global,
                             const ::cl::NDRange& local = ::cl::NullRange) {
    cl_int status = CL_SUCCESS;
    ::cl::Kernel kernel(program, kernel_name.c_str(), &status);
    EXPECT_EQ(status, CL_SUCCESS) << kernel_name;
    if (status != CL_SUCCESS) return {};
    ::cl::Buffer buffer = cl().Upload(data);
    kernel.setArg(0, buffer);
    EXPECT_EQ(cl().Run(kernel, global, local), CL_SUCCESS) << kernel_name;
    return cl().Download<T>(buffer, data.size());
  }

 protected:
  void SetUp() override { ASSERT_TRUE(cl().ok()) << cl().error(); }
};

}  // namespace test
}  // namespace mira
