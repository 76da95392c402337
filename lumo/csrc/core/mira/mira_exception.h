#pragma once

#include <c10/util/Exception.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace c10 {
namespace mira {

enum class LogLevel : int32_t {
  kDebug = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
};

// One log record: collects the message and prints one line to standard output when it goes out
// of scope, whatever the level.
class Logger {
 public:
  Logger(LogLevel level, const char* tag, const char* file, int line)
      : level_(level), tag_(tag), file_(file), line_(line) {}
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename T>
  Logger& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  static std::string logLevelToString(LogLevel level);

 private:
  LogLevel level_;
  const char* tag_;
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

// Hands the warning to the framework's base handler, bypassing any installed one.
void c10_warn_(const c10::Warning& warning);

}  // namespace mira
}  // namespace c10

#define MIRA_LOG(level, tag) ::c10::mira::Logger(level, tag, __FILE__, __LINE__)
#define MIRA_LOGE(tag) MIRA_LOG(::c10::mira::LogLevel::kError, tag)

// Raises a c10::Error when a device-layer call returns a non-zero status.
#define MIRA_CHECK_ERROR(expr)                                                          \
  do {                                                                                  \
    const int mira_check_status_ = static_cast<int>(expr);                              \
    TORCH_CHECK(mira_check_status_ == 0, __func__, ":", __FILE__, ":", __LINE__,        \
                " Mira function error ", ", error code is ", mira_check_status_, "\n"); \
  } while (0)

// A user warning emitted at most once per call site and process.
#define TORCH_MIRA_WARN_ONCE(...)                                                                 \
  do {                                                                                            \
    const char* mira_warn_function_ = __func__;                                                   \
    static const bool mira_warned_once_ = [&] {                                                   \
      ::c10::mira::c10_warn_(::c10::Warning(                                                      \
          ::c10::UserWarning(), {mira_warn_function_, __FILE__, static_cast<uint32_t>(__LINE__)}, \
          std::string(::c10::str(__VA_ARGS__)), /*verbatim=*/false));                             \
      return true;                                                                                \
    }();                                                                                          \
    (void)mira_warned_once_;                                                                      \
  } while (0)
