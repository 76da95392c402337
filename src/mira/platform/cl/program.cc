/*
 * Turns OpenCL source into a built program and hands out kernels from it. The ClSourceProgram
 * constructor does the whole job: it takes a kept program from the process-wide cache, or else
 * compiles one and offers it to the cache. A failed build leaves as an exception, so CreateKernel
 * works on a program that was built, and the kernels of one Program share its pool.
 */
#include "mira/platform/cl/program.h"

#include <iostream>
#include <stdexcept>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/source_manager.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

Program::Program(const std::string& name) : name_(name), kernels_(std::make_shared<KernelPool>()) {}

std::shared_ptr<KernelUnit> Program::CreateKernel(const std::string& kernel_name) const {
  if (program_() == nullptr) {
    throw std::runtime_error(
        MakeMessage("Create kernel " + kernel_name + ", program " + name_ + " is invalid"));
  }
  return std::make_shared<KernelUnit>(kernel_name, program_(), kernels_);
}

ClSourceProgram::ClSourceProgram(std::shared_ptr<SessionImpl> session, const std::string& key,
                                 std::vector<std::string> sources, const BuildOption& options)
    : Program(key) {
  std::vector<const char*> texts = SourceManager::singleton().Load(sources);
  cl_context context = session->context_();
  cl_device_id device = session->device_();
  // float64 is never narrowed: a device without it refuses such a program in words.
  if (!session->fp64_supported_ && options.str().find("=double") != std::string::npos) {
    // The substring test matches an option such as -DT=double, and -DT=double4 as well.
    throw std::runtime_error(MakeMessage("CL kernel ", key,
                                         " works on float64 (double), which needs the device "
                                         "extension cl_khr_fp64; this device lacks it"));
  }
  ProgramCache& cache = ProgramCache::singleton();
  // The options are not passed to the cache, so `key` must already carry their full text: two
  // option sets under one key and source list would share the first build.
  if (cl_program built = cache.Find(context, device, key, sources)) {
    // The cache lends its handle, so this object takes a reference of its own.
    program_ = ::cl::Program(built, /*retainObject=*/true);
    return;
  }

  // The local wrapper owns the created reference, so a throw below releases the program.
  cl_int status = CL_SUCCESS;
  ::cl::Program program(clCreateProgramWithSource(context, static_cast<cl_uint>(texts.size()),
                                                  texts.data(), nullptr, &status));
  if (status != CL_SUCCESS) {
    throw std::runtime_error(
        MakeMessage("Create CL kernel " + key + " program fail, reason: " + StrErrcode(status)));
  }
  // A successful build prints nothing: warnings are off ("-w"; some compilers print their count
  // to the terminal themselves) unless MIRA_DEBUG_BUILD_LOG asks for every build's log on
  // standard error. A failing build's log goes out with its error.
  const bool show_log = EnvVar("MIRA_DEBUG_BUILD_LOG").IsTrue();
  std::string build_options = CompilerOptions(options.str(), session->vendor_compiler_) +
                              session->BuildExtensionOptions() + (show_log ? "" : " -w");
  status = clBuildProgram(program(), 1, &device, build_options.c_str(), nullptr, nullptr);
  // Both calls come before the status check, so a failed compilation is counted and renews the
  // exit handler too.
  cache.CountBuild();
  RenewExitHandler();
  if (status != CL_SUCCESS) {
    throw std::runtime_error(MakeMessage(
        "Compile CL kernel " + key + " program fail, reason:\nerrcode: " + StrErrcode(status) +
        "\nflags: " + options.str() + "\n" + session->GetBuildLog(program())));
  }
  if (show_log) {
    std::cerr << "Build log of CL kernel " << key << " (flags: " << build_options << "):\n"
              << session->GetBuildLog(program()) << std::endl;
  }
  // If another thread has meanwhile kept the same program, Insert returns that one and this build
  // is dropped with the local wrapper. Retaining is needed either way, as that wrapper releases
  // its reference on return.
  program_ = ::cl::Program(cache.Insert(context, device, key, sources, program()),
                           /*retainObject=*/true);
}

}  // namespace cl
}  // namespace mira
