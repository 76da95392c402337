#pragma once

namespace c10 {
namespace mira {

// Installs the framework's PrivateUse1 hooks (the generator factory, pinned memory, accelerator
// queries); runs once at load time.
void registerMiraHooks();

}  // namespace mira
}  // namespace c10
