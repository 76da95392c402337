/*
 * Turns a finished log record into one timestamped line on standard output, and sends warnings
 * through a handler of its own.
 */
#include "core/mira/mira_exception.h"

#include <ctime>
#include <iostream>

namespace c10 {
namespace mira {

Logger::~Logger() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, so threads logging at once do not share a static
  // result.
  localtime_r(&now, &local);
  // The format gives 19 characters for a four-digit year, 20 bytes with the terminator.
  char time_text[32];
  std::strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local);
  std::cout << "[" << time_text << "] "
            << "[" << logLevelToString(level_) << "] "
            << "[" << tag_ << "] "
            << "[" << file_ << ":" << line_ << "] " << stream_.str() << std::endl;
}

std::string Logger::logLevelToString(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "D";
    case LogLevel::kInfo:
      return "I";
    case LogLevel::kWarning:
      return "W";
    case LogLevel::kError:
      return "E";
  }
  return "UNKNOWN";
}

void c10_warn_(const c10::Warning& warning) {
  static c10::WarningHandler handler;
  handler.process(warning);
}

}  // namespace mira
}  // namespace c10
