#pragma once

#include <cstdint>

#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class ClModule;

// The encoded-coefficient form of the portable tensor-core layer (tensorcore/tc_common.h): the
// weights [O, I, KH, KW] as given, then, from the next multiple of 4 bytes, one float bias per
// output channel, one float multiplier per channel for a per-channel rescale, one float slope per
// channel for PReLU, and for a look-up table its entry count (int32) and entries (float).
struct TcCoefLayout {
  int64_t weight_bytes = 0;
  int64_t bytes = 0;
};

// Throws std::invalid_argument unless `weight` is [O, I, KH, KW] with O, KH and KW positive.
TcCoefLayout MakeTcCoefLayout(const TensorOption& weight, bool per_channel_rescale, bool prelu,
                              int64_t lut_entries);

// Registers the coefficient encoders "EncodeConv2DCoef", "EncodeMatMulCoef" and
// "EncodeGPTJCoef", which all write this form.
void RegisterTCCoefEncoder(ClModule& module);

}  // namespace cl
}  // namespace mira
