#pragma once

#include <c10/core/Device.h>

namespace torch {
namespace mira {
namespace utils {

// Imports "lumo.mira" and calls its `_lazy_init` once per process, under the interpreter lock.
// A failure raises the pending Python error and leaves the next call to try again.
void mira_lazy_init();

// `mira_lazy_init` for a "nyx" device; nothing for any other device.
void maybe_initialize_mira(const c10::Device& device);

}  // namespace utils
}  // namespace mira
}  // namespace torch
