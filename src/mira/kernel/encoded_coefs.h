#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mira/session.h"

namespace mira::detail {

// Concatenates the encoded units into `bytes`, in order, and returns each unit's byte offset
// within them; `largest` receives the largest unit's size (0 without units).
std::vector<int32_t> ConcatenateEncoded(const std::vector<std::shared_ptr<EncodedCoef>>& units,
                                        std::vector<char>& bytes, int32_t& largest);

}  // namespace mira::detail
