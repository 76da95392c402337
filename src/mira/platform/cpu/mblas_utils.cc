/*
 * Translates element types by reusing their numeric code, so both enumerations must number the
 * accepted types alike.
 */
#include "mira/platform/cpu/mblas_utils.h"

#include <stdexcept>
#include <string>

namespace mira {

mblas::DataType ConvertMiraTypeToMblas(DataType type) {
  const int32_t code = static_cast<int32_t>(type);
  // As unsigned, a negative code becomes huge, so one comparison refuses both ends.
  if (static_cast<uint32_t>(code) >= static_cast<uint32_t>(mblas::kNumDataTypes)) {
    throw std::invalid_argument("Convert to mblas type fail, unsupport mira type" +
                                std::to_string(code));
  }
  return static_cast<mblas::DataType>(code);
}

}  // namespace mira
