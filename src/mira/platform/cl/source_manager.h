#pragma once

#include <map>
#include <string>
#include <vector>

namespace mira {
namespace cl {

// Process-wide registry of the embedded OpenCL C texts by source name ("binary.cl", "common.h",
// "tensorcore/tc_common.h"). Filled once on first use; afterwards only read. The texts are the
// library's constant data: the registry points at them and never copies them.
class SourceManager {
 public:
  // The one instance, built by the first call. A failing construction leaves no instance, and the
  // next call tries again.
  static SourceManager& singleton();

  // Starts empty and registers every embedded text.
  SourceManager();
  ~SourceManager() = default;
  SourceManager(const SourceManager&) = delete;
  SourceManager& operator=(const SourceManager&) = delete;

  // Throws std::runtime_error when the name is registered already; the first text stays.
  void AddClSource(const std::string& name, const char* text);

  // The texts of the names, in list order; throws std::runtime_error naming the first name that
  // is not registered. Names are exact and case-sensitive.
  std::vector<const char*> Load(const std::vector<std::string>& names) const;

 private:
  std::map<std::string, const char*> sources_;
};

}  // namespace cl
}  // namespace mira
