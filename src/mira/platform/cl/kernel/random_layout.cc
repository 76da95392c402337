/*
 * Supplies what the random kernels share: seeds and stream positions, element type checks, and the
 * building of flat views and kernel units. The session holds the one piece of shared state, a seed
 * with a running offset that unseeded draws consume. Views and units are prepared separately, and
 * binding the arguments is left to the caller.
 */
#include "mira/platform/cl/kernel/random_layout.h"

#include <cmath>
#include <stdexcept>

#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Maps every float to a seed without an undefined cast. 3.7 gives 3, -1 gives 2^64 - 1, NaN gives
// 0, and values beyond either end, infinities included, stop at the nearest bound.
uint64_t SeedFromFloat(float seed) {
  if (std::isnan(seed)) return 0;
  // 2^63 and 2^64 are exact floats; the casts below are defined only inside these bounds.
  constexpr float kTwo63 = 9223372036854775808.0f;
  constexpr float kTwo64 = 18446744073709551616.0f;
  if (seed < -kTwo63) return static_cast<uint64_t>(INT64_MIN);
  // Negative seeds go through int64_t because converting a negative float straight to an unsigned
  // type is undefined.
  if (seed < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(seed));
  if (seed < kTwo64) return static_cast<uint64_t>(seed);
  return UINT64_MAX;
}

PhiloxState TakePhiloxState(SessionImpl& session, const std::optional<uint64_t>& seed,
                            uint64_t advance) {
  // An explicit seed starts at offset 0 and does not touch the session, so repeating it repeats
  // the state.
  if (seed.has_value()) return PhiloxState{*seed, 0};
  const PhiloxState state{session.seed_, session.offset_};
  // The state keeps the offset from before the step: at offset 100 with an advance of 8, this draw
  // gets 100 and the next unseeded one 108.
  session.offset_ += advance;
  return state;
}

PhiloxState TakePhiloxState(SessionImpl& session, const std::optional<float>& seed,
                            uint64_t advance) {
  std::optional<uint64_t> bits;
  if (seed.has_value()) bits = SeedFromFloat(*seed);
  return TakePhiloxState(session, bits, advance);
}

// Only bfloat16 and the two 8-bit floats are tested; other types pass without a check.
void CheckDeviceElementType(const SessionImpl& session, DataType type, const std::string& label) {
  if (type == DataType::kBFloat && !session.bf16_supported_) {
    throw std::runtime_error(
        MakeMessage(label, " is bfloat16, which needs the device extension cl_kor_bhalf"));
  }
  if ((type == DataType::kFloat8_e4m3fn || type == DataType::kFloat8_e5m2) &&
      !session.fp8_supported_) {
    throw std::runtime_error(
        MakeMessage(label, " is an 8-bit float, which needs the device extension cl_kor_fp8"));
  }
}

BuildOption VectorOptions(const FlatVector& vec) {
  BuildOption options;
  options.AddDefinitionAutoType<unsigned long>("VEC_SIZE", vec.size)
      .AddDefinitionAutoType<unsigned long>("VEC_SIZE_LEFTOVER", vec.leftover);
  return options;
}

std::vector<std::string> RandomSources(const std::string& source) {
  return {"common.h", "static_assert.h", "random.h", "elementwise.h", "random_flat.h", source};
}

// The views keep the order of the operands and share one vector width.
std::vector<ClTensor> FlatViews(const std::vector<FlatOperand>& operands, const FlatVector& vec) {
  std::vector<ClTensor> views;
  for (const FlatOperand& operand : operands) {
    views.push_back(
        MakeFlatView(operand.option.size(), operand.option.data_type_, operand.buffer, vec.size));
  }
  return views;
}

// Creates the unit and sets its range from the item count, but binds no arguments.
std::shared_ptr<KernelUnit> MakeRandomUnitOf(KernelImpl& kernel,
                                             const std::shared_ptr<SessionImpl>& session,
                                             const FlatProgram& program, const BuildOption& options,
                                             int64_t items) {
  std::shared_ptr<KernelUnit> unit =
      kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), program.tag),
                           program.sources, options, program.function);
  SetPaddedGlobal(*unit, items);
  return unit;
}

// Never returns; it turns an OpenCL status into an exception that names the unit.
void ThrowBindFailure(const KernelUnit& unit, int status) {
  throw std::runtime_error(
      MakeMessage("Set ", unit.name_, " kernel arguments fail, reason: ", StrErrcode(status)));
}

}  // namespace cl
}  // namespace mira
