// Load-time registration of the "nyx" backend with the framework. No device is touched here.

#include <c10/core/DeviceType.h>
#include <c10/core/StorageImpl.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/mira_caching_allocator.h"
#include "core/mira/mira_hooks.h"
#include "core/mira_storage_impl.h"

namespace c10 {
namespace mira {
namespace impl {

int rename_privateuse1_backend() {
  c10::register_privateuse1_backend("nyx");
  c10::SetStorageImplCreate(c10::DeviceType::PrivateUse1, &torch::mira::make_storage_impl);
  return 0;
}

}  // namespace impl
}  // namespace mira
}  // namespace c10

namespace {

// The steps run in one fixed order, whatever order the linker gives the library's files.
struct BackendRegistration {
  BackendRegistration() {
    // The hooks carry the generator factory: the framework has deprecated registering it alone.
    c10::mira::registerMiraHooks();
    c10::impl::DeviceGuardImplRegistrar guard(c10::DeviceType::PrivateUse1,
                                              new c10::mira::impl::MiraGuardImpl());
    rename_result = c10::mira::impl::rename_privateuse1_backend();
    c10::mira::CachingAllocator::registerAllocator();
  }

  int rename_result = 0;
};

// Before the library's default-priority initialisers, among them the dispatcher registrars,
// so that the backend exists, named and with its allocator, before any kernel is bound to it.
__attribute__((init_priority(1000))) BackendRegistration registration;

}  // namespace
