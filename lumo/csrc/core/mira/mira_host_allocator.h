#pragma once

#include <c10/core/Allocator.h>

namespace c10 {
namespace mira {

// Host memory for pinned tensors. The OpenCL buffers of this runtime live in host-visible memory
// and every host transfer stages through the device queue, so plain host memory serves; the
// allocator remembers its blocks so that pinned pointers can be recognised.
c10::Allocator* getPinnedHostAllocator();

// True for a pointer into a block of the pinned host allocator.
bool isPinnedHostPtr(const void* ptr);

}  // namespace mira
}  // namespace c10
