#pragma once

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "mira/kernel/operator.h"
#include "mira/kernel/tensorcore/encoded_option.h"
#include "mira/session.h"

namespace mira {

// Aliasing: the input and the coefficients are read across windows or rows, so no output may
// share a byte with them.

class Shape;

// Quantised convolution on the tensor core with weights encoded ahead of time by the session's
// coefficient encoder "EncodeConv2DCoef".
struct EncodedConv2D {
  // new_bias[i] -= zp * (bias[i] - K + sum of output channel i's K int8 weights), modulo 2^32.
  // new_bias may be bias.
  static void FuseInputZpToBias(int zp, const int8_t* weights, const Shape& weight_shape,
                                const int32_t* bias, int32_t* new_bias);
  static std::shared_ptr<EncodedCoef> EncodeCoefficient(
      const Session& session, const EncodedConv2DOption& option, const TensorOption& input_option,
      const TensorOption& weight_option, const TensorOption& bias_option,
      const TensorOption& output_option, const void* weight_data, const void* bias_data);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EncodedConv2DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& coef_option, const Buffer& coef,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EncodedConv2DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& coef_option, const Buffer& coef,
                       const TensorOption& second_input_option, const Buffer& second_input,
                       const TensorOption& output_option, Buffer& output);
};

// Encoded coefficients of one matrix multiply: the slices' bytes one after another, and where
// each slice starts.
struct EncodedMatMulCoef {
  std::vector<char> coef_;
  std::vector<int32_t> offsets_;
  int32_t size_ = 0;
};

// Tiles the product of an M x K and a K x N matrix against a byte budget of on-chip memory: the
// M tile, the N split and whether no tiling fits, so that input 0 and the output must be given
// transposed.
std::tuple<int64_t, int64_t, bool> NeedInsertTransposeForIn0AndOut(int64_t m, int64_t n, int64_t k,
                                                                   int64_t budget,
                                                                   uint32_t element_size);

// out = in0 x W on the tensor core, W (K x N) encoded ahead of time in slices of the N dimension.
struct EncodedMatMul {
  // Plans the tiles into `option` and encodes W's slices through the session's encoder
  // "EncodeMatMulCoef". Every call refills one record shared by all callers and returns it.
  static std::shared_ptr<EncodedMatMulCoef> EncodeMatMulCoef(const Session& session, int encode_arg,
                                                             EncodeCoefMode mode,
                                                             EncodedMatMulOption& option, int64_t m,
                                                             int64_t n, int64_t k, DataType dtype,
                                                             const void* weight_data,
                                                             const void* bias_data);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EncodedMatMulOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& coef_option, const Buffer& coef,
                       const TensorOption& coef_offsets_option, const Buffer& coef_offsets,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
