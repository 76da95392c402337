/*
 * Joins separately encoded weight blobs into one byte buffer, sizing it in a first pass and
 * copying in a second.
 */
#include "mira/kernel/encoded_coefs.h"

#include <algorithm>
#include <cstring>

namespace mira::detail {

std::vector<int32_t> ConcatenateEncoded(const std::vector<std::shared_ptr<EncodedCoef>>& units,
                                        std::vector<char>& bytes, int32_t& largest) {
  size_t total = 0;
  for (const auto& unit : units) total += unit->data_.size();
  bytes.resize(total);
  std::vector<int32_t> offsets;
  offsets.reserve(units.size());
  size_t at = 0;
  largest = 0;
  for (const auto& unit : units) {
    // Units of 3, 5 and 2 bytes get offsets 0, 3 and 8, with largest 5.
    offsets.push_back(static_cast<int32_t>(at));
    std::memcpy(bytes.data() + at, unit->data_.data(), unit->data_.size());
    at += unit->data_.size();
    largest = std::max(largest, static_cast<int32_t>(unit->data_.size()));
  }
  return offsets;
}

}  // namespace mira::detail
