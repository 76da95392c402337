#pragma once

// A minimal OpenCL harness for tests of device code that do not go through a session: the first
// device of the first platform (any device type), one context and one in-order queue.

#include <CL/opencl.hpp>
#include <string>
#include <vector>

namespace mira {
namespace test {

class RawCl {
 public:
  // The process-wide harness; check ok() before use (error() says why not).
  static RawCl& Get() {
    static RawCl instance;
    return instance;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  bool HasExtension(const std::string& name) const {
    const std::string list = " " + device.getInfo<CL_DEVICE_EXTENSIONS>() + " ";
    return list.find(" " + name + " ") != std::string::npos;
  }

  // Builds a program from the texts joined in order. On failure returns false and puts the status
  // and the build log into *log.
  bool Build(const std::vector<const char*>& texts, const std::string& options,
             ::cl::Program* program, std::string* log) {
    ::cl::Program::Sources sources(texts.begin(), texts.end());
    cl_int status = CL_SUCCESS;
    *program = ::cl::Program(context, sources, &status);
    if (status == CL_SUCCESS) status = program->build({device}, options.c_str());
    if (status == CL_SUCCESS) return true;
    *log = "status " + std::to_string(status) + "\n" +
           program->getBuildInfo<CL_PROGRAM_BUILD_LOG>(device);
    return false;
  }

  template <typename T>
  ::cl::Buffer Upload(const std::vector<T>& data) {
    return ::cl::Buffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, data.size() * sizeof(T),
                        const_cast<T*>(data.data()));
  }

  template <typename T>
  std::vector<T> Download(const ::cl::Buffer& buffer, size_t count) {
    std::vector<T> data(count);
    queue.enqueueReadBuffer(buffer, CL_TRUE, 0, count * sizeof(T), data.data());
    return data;
  }

  // Runs the kernel and waits; returns the OpenCL status.
  cl_int Run(const ::cl::Kernel& kernel, const ::cl::NDRange& global,
             const ::cl::NDRange& local = ::cl::NullRange) {
    cl_int status = queue.enqueueNDRangeKernel(kernel, ::cl::NullRange, global, local);
    return status == CL_SUCCESS ? queue.finish() : status;
  }

  ::cl::Context context;
  ::cl::Device device;
  ::cl::CommandQueue queue;

 private:
  RawCl() {
    std::vector<::cl::Platform> platforms;
    ::cl::Platform::get(&platforms);
    if (platforms.empty()) {
      error_ = "no OpenCL platform";
      return;
    }
    std::vector<::cl::Device> devices;
    platforms[0].getDevices(CL_DEVICE_TYPE_ALL, &devices);
    // getDevices reports CL_DEVICE_NOT_FOUND as success with an empty list.
    if (devices.empty()) {
      error_ = "no OpenCL device on the first platform";
      return;
    }
    device = devices[0];
    context = ::cl::Context(device);
    queue = ::cl::CommandQueue(context, device);
  }

  std::string error_;
};

}  // namespace test
}  // namespace mira
