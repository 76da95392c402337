/*
 * Gives the OpenCL kernel classes their common parts: making kernel units from programs, borrowing
 * scratch memory, and the default hooks around an enqueue. MakeSubKernel checks the element types
 * in the options, gets the program through the session and appends the new unit to the kernel's
 * list. Scratch records a loan for each pooled buffer, and the later calls about waits, use and
 * abandonment go over those same loans. The pool therefore has to be set before Scratch is called,
 * or the buffer is made outside it.
 */
#include "mira/platform/cl/kernel_impl.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "mira/platform/cl/buffer_impl.h"
#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/program.h"
#include "mira/platform/cl/scratch_pool.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// Refuses a program whose definitions name an element type that the device cannot compile
// (bfloat16 or an 8-bit float without the vendor's extension), before the compiler would fail
// with its whole log. Every kernel class passes its element types to its program this way.
void CheckDefinedTypes(const SessionImpl& session, const std::string& kernel,
                       const BuildOption& options) {
  std::istringstream words(options.str());
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    // Words without a value, such as -DFAST, name no type and are passed over. In -DT=half the
    // equals sign is at 3, so the value is half and the name is the one character from position 2,
    // T.
    if (word.compare(0, 2, "-D") != 0 || equals == std::string::npos) continue;
    const std::string value = word.substr(equals + 1);
    for (DataType type : {DataType::kBFloat, DataType::kFloat8_e4m3fn, DataType::kFloat8_e5m2}) {
      DataType query = type;
      if (value != GetDataTypeCode(type) ||
          session.GetInfo(PlatformInfo::kSupportDataType, sizeof(query), &query, nullptr)) {
        continue;
      }
      const std::string name = word.substr(2, equals - 2);
      throw std::runtime_error(
          type == DataType::kBFloat
              ? MakeMessage(kernel, " ", name, " is bfloat16, which needs the device extension "
                                               "cl_kor_bhalf")
              : MakeMessage(kernel, " ", name, " is an 8-bit float, which needs the device "
                                               "extension cl_kor_fp8"));
    }
  }
}

}  // namespace

KernelImpl::KernelImpl(const std::string& name) : name_(name) {}

KernelImpl::~KernelImpl() {
  // Members are destroyed in reverse order of declaration, which would end the scratch loans
  // before the units go. Resetting here drops this object's hold on the units first.
  for (std::shared_ptr<KernelUnit>& unit : sub_kernels_) unit.reset();
}

void KernelImpl::SetScratchPool(std::shared_ptr<ScratchPool> pool) {
  scratch_pool_ = std::move(pool);
}

Buffer KernelImpl::Scratch(const std::shared_ptr<SessionImpl>& session, size_t bytes) {
  // OpenCL refuses to create a buffer of size zero.
  bytes = std::max<size_t>(bytes, 1);
  if (scratch_pool_ == nullptr) {
    return MakeBuffer<BufferImpl>(std::weak_ptr<SessionImpl>(session),
                                  static_cast<unsigned long>(kReadWrite), static_cast<long>(bytes),
                                  nullptr);
  }
  // The loan stays in the list as long as the kernel lives. It keeps its own reference to the
  // memory object, so the wrapper below must retain one to release later.
  loans_.push_back(ScratchPool::Lend(scratch_pool_, bytes));
  // The buffer's size is what was asked for, however large the pooled one is.
  ::cl::Buffer mem(loans_.back()->mem(), /*retainObject=*/true);
  return MakeBuffer<BufferImpl>(std::weak_ptr<SessionImpl>(session), static_cast<long>(bytes), mem,
                                mem, 0);
}

void KernelImpl::AddScratchWaits(cl_command_queue queue, ClEventVector& wait) const {
  for (const std::unique_ptr<ScratchLoan>& loan : loans_) loan->AddWait(queue, wait);
}

void KernelImpl::ScratchUsed(cl_command_queue queue, const ::cl::Event& event) {
  for (std::unique_ptr<ScratchLoan>& loan : loans_) loan->Used(queue, event);
}

void KernelImpl::AbandonScratch() {
  for (std::unique_ptr<ScratchLoan>& loan : loans_) loan->Abandon();
}

const std::string& KernelImpl::name() const { return name_; }

ClEventVector KernelImpl::BeforeEnqueue(std::shared_ptr<QueueImpl> /*queue*/,
                                        const ClEventVector& wait) const {
  return wait;
}

ClEventVector KernelImpl::AfterEnqueue(std::shared_ptr<QueueImpl> /*queue*/,
                                       const ClEventVector& wait) const {
  return wait;
}

namespace {

// Key "add" with option text "-DT=int" gives "add(-DT=int)". ProgramBuilt and MakeSubKernel must
// both form the key here, or the first would look for programs under names the second does not
// use.
std::string ProgramKey(const std::string& key, const BuildOption& options) {
  return key + "(" + options.str() + ")";
}

}  // namespace

bool KernelImpl::ProgramBuilt(const SessionImpl& session, const std::string& key,
                              const std::vector<std::string>& sources,
                              const BuildOption& options) {
  const std::string program_key = ProgramKey(key, options);
  // The session is asked first, and the process-wide cache only if it has nothing. That cache also
  // matches on context, device and the full sources. Neither lookup starts a build.
  return session.TryLoadCachedProgram(program_key) != nullptr ||
         ProgramCache::singleton().Find(session.context_(), session.device_(), program_key,
                                        sources) != nullptr;
}

std::shared_ptr<KernelUnit> KernelImpl::MakeSubKernel(std::shared_ptr<SessionImpl> session,
                                                      const std::string& key,
                                                      const std::vector<std::string>& sources,
                                                      const BuildOption& options,
                                                      const std::string& kernel_name) {
  CheckDefinedTypes(*session, name_, options);
  std::string program_key = ProgramKey(key, options);
  std::shared_ptr<Program> program =
      session->LoadOrBuildProgram<ClSourceProgram>(program_key, sources, options);
  std::shared_ptr<KernelUnit> unit = program->CreateKernel(kernel_name);
  // The list and the caller share the unit, so arguments and ranges set through the returned
  // pointer are the ones the queue sees.
  sub_kernels_.push_back(unit);
  return unit;
}

}  // namespace cl
}  // namespace mira
