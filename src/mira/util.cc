/*
 * Out-of-line parts of the core helpers: printing a log record, combining shapes by broadcasting,
 * normalising axes and writing floats as text. The two broadcast functions apply the same
 * compatibility rule and must change together; one throws on a mismatch, the other returns false.
 */
#include "mira/util.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <stdexcept>

namespace mira {

// The message is complete only here: the temporary made by MIRA_LOG dies at the end of the full
// statement, after the last piece was streamed in.
Logger::~Logger() {
  static const char* const kLetters[] = {"D", "I", "W", "E"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  const char* letter = (level >= 0 && level <= 3) ? kLetters[level] : "UNKNOWN";
  std::cout << "[" << stamp << "] [" << letter << "] [" << tag << "] " << stream.str() << std::endl;
}

const std::string& GetDefautPlatform() {
  static const std::string default_platform = "opencl";
  return default_platform;
}

std::vector<int64_t> BroadcastSizes(ArrayRef<long> a, ArrayRef<long> b) {
  // An empty list imposes nothing, so the other one is returned unchanged.
  if (a.empty()) return std::vector<int64_t>(b.begin(), b.end());
  if (b.empty()) return std::vector<int64_t>(a.begin(), a.end());
  size_t n = std::max(a.size(), b.size());
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Dimensions are matched from the last one backwards, and missing leading ones count as 1: [2,
    // 1, 4] with [3, 4] gives [2, 3, 4].
    int64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    int64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != 1 && y != 1 && x != y) {
      throw std::runtime_error(MakeMessage("Cannot broadcast shapes ", a, " and ", b));
    }
    out[n - 1 - i] = std::max(x, y);
  }
  return out;
}

bool CanBroadcast(ArrayRef<long> a, ArrayRef<long> b) {
  if (a.empty() || b.empty()) return true;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    int64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != 1 && y != 1 && x != y) return false;
  }
  return true;
}

namespace {
[[noreturn]] void AxisOutOfRange(int32_t axis, uint64_t ndim) {
  throw std::out_of_range("index " + std::to_string(axis) + " out of range, the max dimension is " +
                          std::to_string(ndim));
}
}  // namespace

int32_t GetRealAxis(int32_t axis, uint64_t ndim) {
  // Computed in 64 bits and checked before narrowing. Axis -1 with 4 dimensions gives 3; with 0
  // dimensions no axis is accepted.
  int64_t r = axis < 0 ? int64_t{axis} + static_cast<int64_t>(ndim) : axis;
  if (r < 0 || r >= static_cast<int64_t>(ndim)) AxisOutOfRange(axis, ndim);
  return static_cast<int32_t>(r);
}

int32_t GetRealAxisWithMaxDim(int32_t axis, uint64_t ndim) {
  // The extra 1 makes -1 with 3 dimensions give 3, the position after the last.
  int64_t r = axis < 0 ? int64_t{axis} + static_cast<int64_t>(ndim) + 1 : axis;
  if (r < 0 || r > static_cast<int64_t>(ndim)) AxisOutOfRange(axis, ndim);
  return static_cast<int32_t>(r);
}

std::string FloatToString(float value, uint64_t precision, bool suffix) {
  std::ostringstream ss;
  ss << std::fixed << std::setprecision(static_cast<int>(precision)) << static_cast<double>(value);
  if (suffix) ss << "f";
  return ss.str();
}

}  // namespace mira
