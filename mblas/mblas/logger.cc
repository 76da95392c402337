/*
 * Collects a message through << and prints it from the destructor, so a whole chain on a temporary
 * comes out as one flushed line.
 */
#include "mblas/logger.h"

#include <ctime>
#include <iomanip>
#include <iostream>

namespace mblas {

Logger::Logger(int level, const char* tag, const char* file, int line)
    : level_(level), tag_(tag), file_(file), line_(line) {}

Logger::~Logger() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = *std::localtime(&now);
  static const char* const kLetters[] = {"D", "I", "W", "E"};
  // Levels outside 0 to 3 print UNKNOWN instead of indexing past the table.
  const char* letter = level_ >= 0 && level_ <= 3 ? kLetters[level_] : "UNKNOWN";
  std::cout << "[" << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << "] "
            << "[" << letter << "] "
            << "[" << tag_ << "] " << message_.str() << std::endl;
}

}  // namespace mblas
