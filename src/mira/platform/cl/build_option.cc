#include "mira/platform/cl/build_option.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Whether `text` means `value` to the device compiler, read either as a float literal or as a
// double literal that is then narrowed to float.
bool ReadsBackAs(const std::string& text, float value, std::chars_format format) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  float as_float = 0;
  double as_double = 0;
  auto f = std::from_chars(begin, end, as_float, format);
  auto d = std::from_chars(begin, end, as_double, format);
  return f.ec == std::errc() && f.ptr == end && d.ec == std::errc() && d.ptr == end &&
         SameFloat(as_float, value) && SameFloat(static_cast<float>(as_double), value);
}

// Locale-free formatting: the decimal point is always ".".
template <typename T, typename... Format>
std::string ToChars(T value, Format... format) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof(buf), value, format...);
  return std::string(buf, r.ptr);
}

// The text of a finite float, without suffix, that reads back as the same float.
std::string FiniteFloatText(float value, int precision) {
  // A float widened to double needs at most 39 integer digits and 149 decimals to be exact.
  int digits = precision < 0 ? 0 : (precision > 160 ? 160 : precision);
  std::string fixed = ToChars(static_cast<double>(value), std::chars_format::fixed, digits);
  if (ReadsBackAs(fixed, value, std::chars_format::fixed)) return fixed;
  std::string shortest = ToChars(value);
  if (ReadsBackAs(shortest, value, std::chars_format::general)) return shortest;
  // Hex is exact whichever way the compiler reads it.
  std::string hex = ToChars(value, std::chars_format::hex);
  hex.insert(hex[0] == '-' ? 1 : 0, "0x");
  return hex;
}

// NaN and the infinities as the OpenCL C macros; empty for a finite value.
std::string NonFiniteText(float value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INFINITY" : "INFINITY";
  return "";
}

}  // namespace

BuildOption::BuildOption(const std::vector<std::string>& options) {
  for (const std::string& option : options) AddOption(option);
}

BuildOption& BuildOption::AddOption(const std::string& option) {
  options_ += ' ';
  options_ += option;
  return *this;
}

BuildOption& BuildOption::AddOptionIf(bool condition, const std::string& option) {
  return condition ? AddOption(option) : *this;
}

BuildOption& BuildOption::AddDefinition(const std::string& name, const std::string& value) {
  return AddOption("-D" + name + "=" + value);
}

std::string BuildOption::DefinitionText(bool value) { return value ? "1" : "0"; }
std::string BuildOption::DefinitionText(int value) { return std::to_string(value); }
std::string BuildOption::DefinitionText(long value) { return std::to_string(value); }
std::string BuildOption::DefinitionText(unsigned long value) { return std::to_string(value); }

std::string BuildOption::DefinitionText(float value) {
  std::string special = NonFiniteText(value);
  return special.empty() ? FiniteFloatText(value, 9) : special;
}

std::string MakeFloatStr(float value, int precision) {
  std::string special = NonFiniteText(value);
  if (!special.empty()) return special;
  std::string text = FiniteFloatText(value, precision);
  // A suffix needs a floating literal: "1f" does not build, "1.0f" does.
  if (text.find_first_of(".eEpP") == std::string::npos) text += ".0";
  return text + "f";
}

long AdjustVecSize(unsigned int vec_size, long extent) {
  if (vec_size > 16) throw std::invalid_argument(MakeMessage("Adjust invalid vec_size=", vec_size));
  // Halving towards a negative extent would never end.
  if (extent < 0) throw std::invalid_argument(MakeMessage("Adjust invalid extent=", extent));
  long width = vec_size;
  if (width >= 3 && extent == 3) return 3;
  while (width > extent) width /= 2;
  return width;
}

}  // namespace cl
}  // namespace mira
