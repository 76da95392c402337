#pragma once

#include <sstream>
#include <stdexcept>

namespace mblas {

// One log record; its destructor prints one line on standard output:
// "[<local time>] [<level letter>] [<tag>] <message>".
class Logger {
 public:
  Logger(int level, const char* tag, const char* file, int line);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename T>
  Logger& operator<<(const T& value) {
    message_ << value;
    return *this;
  }

 private:
  int level_;
  const char* tag_;
  const char* file_;
  int line_;
  std::ostringstream message_;
};

}  // namespace mblas

// Non-fatal precondition: a false condition logs one error line and execution goes on.
#define MBLAS_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ::mblas::Logger(3, "MBLAS", __FILE__, __LINE__) << "Check '" #cond "' fail!"; \
    }                                                                               \
  } while (0)

// For preconditions whose violation would read or write outside a matrix: logs the same line as
// MBLAS_CHECK, then throws std::invalid_argument so that no memory is touched.
#define MBLAS_CHECK_OR_THROW(cond)                                                  \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ::mblas::Logger(3, "MBLAS", __FILE__, __LINE__) << "Check '" #cond "' fail!"; \
      throw std::invalid_argument("Check '" #cond "' fail!");                       \
    }                                                                               \
  } while (0)
