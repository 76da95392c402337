/*
 * Sets up uniform random fills for floating and integer tensors from one class template, whose
 * flag selects the branch at compile time. Verify ties the flag to the output's element type and
 * refuses an empty integer range before Compile derives a modulus from it. Compile then takes a
 * generator state and binds the bounds in the form its device program expects.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/kernel/random_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Uniform values: floating ones over [low, high) (kIsFloat, RandOption), or integers
// low + (w mod (high - low)) from 32-bit random words (RandIntOption).
template <bool kIsFloat, typename Option>
class RandUniformKernel : public RandomOutputKernel<Option> {
  using Base = RandomOutputKernel<Option>;
  using Base::option_;
  using Base::output_option_;

 public:
  RandUniformKernel(const Option& option, const TensorOption& output_option, Buffer& output)
      : Base("RandUniform", option, output_option, output) {}
  ~RandUniformKernel() override = default;

  bool Verify() const override {
    if (TypeTraitsHelper::IsFloattingPoint(output_option_.data_type_) != kIsFloat) {
      throw std::runtime_error(
          "Rand uniform data type mismatch: Rand dtype must be float point type and RandInt must "
          "be the integer type.");
    }
    if constexpr (!kIsFloat) {
      // The device takes the words modulo the range: an empty range would divide by zero.
      if (option_.high_ <= option_.low_) {
        throw std::runtime_error(MakeMessage("RandInt high must be greater than low, got low ",
                                             option_.low_, " and high ", option_.high_));
      }
    }
    return Base::Verify();
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    BuildOption options;
    const FlatVector vec = Base::StartOptions(*session, "DTYPE", options);
    const std::vector<FlatOperand> operands = {Base::Operand()};
    if constexpr (kIsFloat) {
      // The unit range needs neither the define nor the three extra arguments; the define and the
      // arguments must be switched together.
      const bool update_range = option_.low_ != 0.0 || option_.high_ != 1.0;
      if (update_range) options.AddDefinitionAutoType<bool>("UPDATE_RANGE", true);
      const PhiloxState state = TakePhiloxState(*session, option_.seed_, Base::Advance(vec));
      const FlatProgram program{"generic", RandomSources("random_uniform.cl"),
                                "random_uniform_philox"};
      if (!update_range) {
        MakeRandomUnit(*this, session, program, options, operands, vec, state);
      } else if (Base::DoubleDraws()) {
        MakeRandomUnit(*this, session, program, options, operands, vec, state, option_.low_,
                       option_.high_ - option_.low_, option_.high_);
      } else {
        // The bounds are narrowed before the subtraction, so the width matches the float bounds
        // that the device receives.
        const auto low = static_cast<float>(option_.low_);
        const auto high = static_cast<float>(option_.high_);
        MakeRandomUnit(*this, session, program, options, operands, vec, state, low, high - low,
                       high);
      }
    } else {
      // Set unconditionally, because the integer program is given low and step on every path.
      options.AddDefinitionAutoType<bool>("UPDATE_RANGE", true);
      std::optional<uint64_t> seed;
      // Converting a present seed to uint64_t selects the integer overload of TakePhiloxState, so
      // the value does not pass through SeedFromFloat.
      if (option_.seed_.has_value()) seed = static_cast<uint64_t>(*option_.seed_);
      const PhiloxState state = TakePhiloxState(*session, seed, BlockAdvance(vec));
      // The words are below 2^32, so a wider range draws the same values; capping it keeps the
      // difference of the bounds from overflowing.
      const uint64_t range =
          static_cast<uint64_t>(option_.high_) - static_cast<uint64_t>(option_.low_);
      // Unsigned subtraction gives the right width across zero: low -5 and high 10 yield 15, and a
      // word of 17 then becomes -5 + 17 mod 15 = -3. A width above 2^32 is cut to 4294967296,
      // which leaves each 32-bit word unchanged by the modulo.
      const long step = static_cast<long>(std::min<uint64_t>(range, uint64_t{1} << 32));
      MakeRandomUnit(
          *this, session,
          {"generic", RandomSources("random_int_uniform.cl"), "random_int_uniform_philox"}, options,
          operands, vec, state, static_cast<long>(option_.low_), step);
    }
  }
};

namespace {

// Both instances carry the kernel name "RandUniform"; the registry key is what separates the
// floating kernel from the integer one.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "RandUniform",
      WrapKernelCreator<KernelImpl, RandUniformKernel<true, RandOption>>(&Rand::Create));
  RegisterKernelCreator(
      ClModule::singleton(), "RandIntUniform",
      WrapKernelCreator<KernelImpl, RandUniformKernel<false, RandIntOption>>(&RandInt::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
