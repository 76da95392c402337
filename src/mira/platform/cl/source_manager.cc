/*
 * Keeps a name-to-pointer table that the constructor fills and Load reads back.
 */
#include "mira/platform/cl/source_manager.h"

#include <stdexcept>

#include "mira/platform/cl/cl_kernel_sources.h"
#include "mira/util.h"

namespace mira {
namespace cl {

SourceManager& SourceManager::singleton() {
  // C++ initialises a local static once, even when several threads make the first call together.
  static SourceManager instance;
  return instance;
}

SourceManager::SourceManager() { RegisterClKernelSource(*this); }

void SourceManager::AddClSource(const std::string& name, const char* text) {
  // emplace does not overwrite: for a taken name it reports false.
  if (!sources_.emplace(name, text).second) {
    throw std::runtime_error(MakeMessage("Source \"", name, "\" has been added."));
  }
}

std::vector<const char*> SourceManager::Load(const std::vector<std::string>& names) const {
  std::vector<const char*> texts;
  texts.reserve(names.size());
  // A name listed twice yields its text twice; one unknown name discards the whole result.
  for (const auto& name : names) {
    auto it = sources_.find(name);
    if (it == sources_.end()) {
      throw std::runtime_error(MakeMessage("Source \"", name, "\" was not found."));
    }
    texts.push_back(it->second);
  }
  return texts;
}

}  // namespace cl
}  // namespace mira
