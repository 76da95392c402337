#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "mira/util.h"

namespace mira {
namespace cl {

// The compiler option text of one program: each option as one blank followed by the option.
class BuildOption {
 public:
  BuildOption() = default;
  explicit BuildOption(const std::vector<std::string>& options);

  BuildOption& AddOption(const std::string& option);
  BuildOption& AddOptionIf(bool condition, const std::string& option);
  // Appends "-D<name>=<value>".
  BuildOption& AddDefinition(const std::string& name, const std::string& value);

  // As AddDefinition with the value written as OpenCL C reads it: integers in decimal, a bool as
  // 1 or 0, a float as a literal that means exactly the same float (see MakeFloatStr).
  template <typename T>
  BuildOption& AddDefinitionAutoType(const std::string& name, T value) {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, long> ||
                      std::is_same_v<T, unsigned long> || std::is_same_v<T, float>,
                  "AddDefinitionAutoType takes bool, int, long, unsigned long or float");
    return AddDefinition(name, DefinitionText(value));
  }

  const std::string& str() const { return options_; }

 private:
  static std::string DefinitionText(bool value);
  static std::string DefinitionText(int value);
  static std::string DefinitionText(long value);
  static std::string DefinitionText(unsigned long value);
  static std::string DefinitionText(float value);

  std::string options_;
};

// A float as an OpenCL C float literal. The fixed form with `precision` decimals is used when it
// reads back as the same float; otherwise the shortest text that does (or a hex literal), so
// that tiny values never collapse to zero. NaN gives "NAN", infinities "INFINITY"/"-INFINITY".
std::string MakeFloatStr(float value, int precision);

// The vector width to use along an extent, starting from `vec_size` (at most 16).
long AdjustVecSize(unsigned int vec_size, long extent);

// The pieces written one after another with `separator` between them ("Binary::test").
template <typename T, typename... Ts>
std::string ConcatenateStrings(const std::string& separator, const T& first, const Ts&... rest) {
  if constexpr (::mira::detail::kAppendsDirectly<T> &&
                (::mira::detail::kAppendsDirectly<Ts> && ...)) {
    std::string out;
    ::mira::detail::AppendPiece(out, first);
    ((out += separator, ::mira::detail::AppendPiece(out, rest)), ...);
    return out;
  } else {
    std::ostringstream ss;
    ss << first;
    ((ss << separator << rest), ...);
    return ss.str();
  }
}

}  // namespace cl
}  // namespace mira
