#pragma once

// Entry points of the two backends, chosen by platform name in mira::Session.

#include <memory>

namespace mira {
class ISessionImpl;

namespace cl {
std::shared_ptr<ISessionImpl> MakeSession(int device);
std::shared_ptr<ISessionImpl> MakeSession(void* context, void* device);
}  // namespace cl

namespace cpu {
std::shared_ptr<ISessionImpl> MakeSession(int device);
}  // namespace cpu

}  // namespace mira
