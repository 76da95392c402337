#include "mira/platform/cl/tc_coef_encoder.h"

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/tensorcore/encoded_option.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/session.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

constexpr int64_t kAlign = 4;

void AppendFloats(std::vector<uint8_t>& data, const float* values, size_t count) {
  const size_t at = data.size();
  data.resize(at + count * sizeof(float));
  if (count > 0) std::memcpy(data.data() + at, values, count * sizeof(float));
}

// One output channel's bias per channel, as float: int32 (a quantised bias) or float; none gives
// zeros.
std::vector<float> BiasValues(const std::string& name, const TensorOption& bias_option,
                              const void* bias_data, int64_t channels) {
  std::vector<float> bias(static_cast<size_t>(channels), 0.0f);
  if (bias_data == nullptr || bias_option.data_type_ == DataType::kUnknown) return bias;
  if (bias_option.shape_.size() < channels) {
    throw std::invalid_argument(
        MakeMessage(name, " needs ", channels, " bias values, got ", bias_option.shape_.size()));
  }
  for (int64_t i = 0; i < channels; ++i) {
    if (bias_option.data_type_ == DataType::kInt32) {
      bias[i] = static_cast<float>(static_cast<const int32_t*>(bias_data)[i]);
    } else if (bias_option.data_type_ == DataType::kFloat) {
      bias[i] = static_cast<const float*>(bias_data)[i];
    } else {
      throw std::invalid_argument(MakeMessage(name, " bias must be int32 or float, got ",
                                              static_cast<int>(bias_option.data_type_)));
    }
  }
  return bias;
}

void CheckPerChannel(const std::string& name, const char* what, size_t count, int64_t channels) {
  if (static_cast<int64_t>(count) != channels) {
    throw std::invalid_argument(MakeMessage(name, " needs one ", what, " per output channel (",
                                            channels, "), got ", count));
  }
}

// The form above is the portable layer's; a device with the vendor's tensor core reads its own
// encoding, which this build does not produce.
void CheckPortableDevice(const std::string& name, const std::shared_ptr<ISessionImpl>& session) {
  auto cl_session = std::dynamic_pointer_cast<SessionImpl>(session);
  if (cl_session != nullptr && cl_session->tensorcore_supported_) {
    throw std::runtime_error(name +
                             " writes the portable tensor-core encoding; the device's tensor core "
                             "(cl_kor_tensorcore) needs the vendor's encoding");
  }
}

std::shared_ptr<EncodedCoef> Encode(const std::string& name, const TensorOption& weight_option,
                                    const TensorOption& bias_option, const void* weight_data,
                                    const void* bias_data, const std::vector<float>* multipliers,
                                    const std::vector<float>* slopes,
                                    const std::vector<float>* lut) {
  if (weight_data == nullptr) throw std::invalid_argument(name + " weights are null.");
  const TcCoefLayout layout =
      MakeTcCoefLayout(weight_option, multipliers != nullptr, slopes != nullptr,
                       lut != nullptr ? static_cast<int64_t>(lut->size()) : -1);
  const int64_t channels = weight_option.shape_[0];
  if (multipliers != nullptr)
    CheckPerChannel(name, "rescale multiplier", multipliers->size(), channels);
  if (slopes != nullptr) CheckPerChannel(name, "PReLU slope", slopes->size(), channels);
  if (lut != nullptr && lut->empty())
    throw std::invalid_argument(name + " look-up table is empty.");

  std::vector<uint8_t> data(static_cast<size_t>(layout.weight_bytes));
  if (!data.empty()) std::memcpy(data.data(), weight_data, data.size());
  data.resize((data.size() + kAlign - 1) / kAlign * kAlign, 0);
  const std::vector<float> bias = BiasValues(name, bias_option, bias_data, channels);
  AppendFloats(data, bias.data(), bias.size());
  if (multipliers != nullptr) AppendFloats(data, multipliers->data(), multipliers->size());
  if (slopes != nullptr) AppendFloats(data, slopes->data(), slopes->size());
  if (lut != nullptr) {
    const int32_t entries = static_cast<int32_t>(lut->size());
    const size_t at = data.size();
    data.resize(at + sizeof(entries));
    std::memcpy(data.data() + at, &entries, sizeof(entries));
    AppendFloats(data, lut->data(), lut->size());
  }
  return std::make_shared<EncodedCoef>(name, data.data(), data.size(),
                                       static_cast<uint64_t>(layout.weight_bytes));
}

std::shared_ptr<EncodedCoef> EncodeConv2DCoef(std::shared_ptr<ISessionImpl>& session,
                                              const EncodedConv2DOption& option,
                                              const TensorOption& /*input*/,
                                              const TensorOption& weight, const TensorOption& bias,
                                              const TensorOption& /*output*/,
                                              const void*& weight_data, const void*& bias_data) {
  CheckPortableDevice("EncodeConv2DCoef", session);
  return Encode("EncodeConv2DCoef", weight, bias, weight_data, bias_data,
                option.rescale_pcq_ ? &option.rescale_pcq_->multipliers_ : nullptr,
                option.prelu_ ? &option.prelu_->slopes_ : nullptr,
                option.lut_ ? &*option.lut_ : nullptr);
}

// The encoded product applies no post-operations: its slices carry weights and bias only.
std::shared_ptr<EncodedCoef> EncodeMatMulCoef(std::shared_ptr<ISessionImpl>& session,
                                              int& /*encode_arg*/, EncodeCoefMode& /*mode*/,
                                              const EncodedMatMulOption& /*option*/,
                                              const TensorOption& /*input*/,
                                              const TensorOption& weight, const TensorOption& bias,
                                              const TensorOption& /*output*/,
                                              const void*& weight_data, const void*& bias_data) {
  CheckPortableDevice("EncodeMatMulCoef", session);
  return Encode("EncodeMatMulCoef", weight, bias, weight_data, bias_data, nullptr, nullptr,
                nullptr);
}

std::shared_ptr<EncodedCoef> EncodeGPTJCoef(std::shared_ptr<ISessionImpl>& session,
                                            EncodeCoefMode& /*mode*/, int& /*encode_arg*/,
                                            const TensorOption& /*input*/,
                                            const TensorOption& weight, const TensorOption& bias,
                                            const TensorOption& /*output*/,
                                            const void*& weight_data, const void*& bias_data) {
  CheckPortableDevice("EncodeGPTJCoef", session);
  return Encode("EncodeGPTJCoef", weight, bias, weight_data, bias_data, nullptr, nullptr, nullptr);
}

template <typename... Args>
void AddEncoder(ClModule& module, const std::string& name,
                std::shared_ptr<EncodedCoef> (*encoder)(Args...)) {
  module.AddCoefEncoderImpl(
      name, std::make_unique<FunctionWrapper<std::shared_ptr<EncodedCoef>, Args...>>(
                name, std::function<std::shared_ptr<EncodedCoef>(Args...)>(encoder)));
}

}  // namespace

TcCoefLayout MakeTcCoefLayout(const TensorOption& weight, bool per_channel_rescale, bool prelu,
                              int64_t lut_entries) {
  const Shape& shape = weight.shape_;
  // No input channels leaves the bias alone.
  if (shape.ndim() != 4 || shape[0] < 1 || shape[1] < 0 || shape[2] < 1 || shape[3] < 1) {
    throw std::invalid_argument(
        MakeMessage("Encoded coefficients need weights [O, I, KH, KW], got ", shape.Str()));
  }
  TcCoefLayout layout;
  layout.weight_bytes =
      shape[0] * shape[1] * shape[2] * shape[3] * TypeTraitsHelper::GetSize(weight.data_type_);
  int64_t bytes = (layout.weight_bytes + kAlign - 1) / kAlign * kAlign + 4 * shape[0];
  if (per_channel_rescale) bytes += 4 * shape[0];
  if (prelu) bytes += 4 * shape[0];
  if (lut_entries >= 0) bytes += 4 + 4 * lut_entries;
  layout.bytes = bytes;
  return layout;
}

void RegisterTCCoefEncoder(ClModule& module) {
  AddEncoder(module, "EncodeConv2DCoef", &EncodeConv2DCoef);
  AddEncoder(module, "EncodeMatMulCoef", &EncodeMatMulCoef);
  AddEncoder(module, "EncodeGPTJCoef", &EncodeGPTJCoef);
}

}  // namespace cl
}  // namespace mira
