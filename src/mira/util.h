#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "mira/array_ref.h"
#include "mira/type_traits.h"

namespace mira {

// ---- message builder ------------------------------------------------------------------------
// Pieces are written back to back; lists as "[a, b]", element types as "DataType::kX".
namespace detail {
template <typename T>
void WritePiece(std::ostream& os, const T& piece) {
  os << piece;
}
template <typename T>
void WriteList(std::ostream& os, const T* data, size_t n) {
  os << "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) os << ", ";
    os << data[i];
  }
  os << "]";
}
template <typename T>
void WritePiece(std::ostream& os, const ArrayRef<T>& list) {
  WriteList(os, list.data(), list.size());
}
template <typename T, typename A>
void WritePiece(std::ostream& os, const std::vector<T, A>& list) {
  WriteList(os, list.data(), list.size());
}
}  // namespace detail

inline std::ostream& _str(std::ostream& os) { return os; }

template <typename T, typename... Rest>
std::ostream& _str(std::ostream& os, const T& first, const Rest&... rest) {
  detail::WritePiece(os, first);
  return _str(os, rest...);
}

namespace detail {
// Pieces that append to a string as a stream would write them, without making a stream: kernel
// and program keys are made of them on every launch.
template <typename T>
inline constexpr bool kAppendsAsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    std::is_same_v<T, char> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
template <typename T>
inline constexpr bool kAppendsAsNumber =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) >= sizeof(short) &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <typename T>
inline constexpr bool kAppendsDirectly = kAppendsAsText<T> || kAppendsAsNumber<T>;

template <typename T>
void AppendPiece(std::string& out, const T& piece) {
  if constexpr (kAppendsAsNumber<T>) {
    if constexpr (std::is_signed_v<T>) {
      out += std::to_string(static_cast<long long>(piece));
    } else {
      out += std::to_string(static_cast<unsigned long long>(piece));
    }
  } else {
    out += piece;
  }
}
}  // namespace detail

template <typename... Args>
struct _str_wrapper {
  static std::string call(const Args&... args) {
    if constexpr ((detail::kAppendsDirectly<Args> && ...)) {
      std::string out;
      (detail::AppendPiece(out, args), ...);
      return out;
    } else {
      std::ostringstream ss;
      _str(ss, args...);
      return ss.str();
    }
  }
};

// Convenience front for _str_wrapper with the piece types deduced.
template <typename... Args>
std::string MakeMessage(const Args&... args) {
  return _str_wrapper<Args...>::call(args...);
}

// ---- logging --------------------------------------------------------------------------------
enum LogLevel : int32_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// One log record: collects a message and prints one line to stdout when it goes out of scope.
class Logger {
 public:
  Logger(int32_t level, const char* tag, const char* file, int32_t line)
      : level(level), tag(tag), file(file), line(line) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  int32_t level;
  const char* tag;
  const char* file;
  int32_t line;
  std::ostringstream stream;
};

#define MIRA_LOG(level) ::mira::Logger((level), "MIRA", __FILE__, __LINE__).stream
#define MIRA_LOGW MIRA_LOG(::mira::kWarning)

// ---- core utilities -------------------------------------------------------------------------
const std::string& GetDefautPlatform();

std::vector<int64_t> BroadcastSizes(ArrayRef<long> a, ArrayRef<long> b);
bool CanBroadcast(ArrayRef<long> a, ArrayRef<long> b);

// Axis normalisation: negative axes count from the end; out of range -> std::out_of_range.
int32_t GetRealAxis(int32_t axis, uint64_t ndim);
// As GetRealAxis, but one position past the last dimension is allowed (-1 means it).
int32_t GetRealAxisWithMaxDim(int32_t axis, uint64_t ndim);

std::string FloatToString(float value, uint64_t precision, bool suffix);

}  // namespace mira
