#pragma once

#include <ATen/core/Generator.h>
#include <c10/core/GeneratorImpl.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace at_mira {

// Philox engine inputs of a draw: the seed and the offset into its stream.
struct PhiloxState {
  PhiloxState() = default;
  PhiloxState(uint64_t seed, uint64_t offset) : seed_(seed) { offset_.val = offset; }

  union Payload {
    uint64_t val;
    int64_t* ptr;
  };

  uint64_t seed_ = 0;
  Payload offset_{0};
  uint32_t offset_intragraph_ = 0;
  bool captured_ = false;
};

// The per-device Philox generator. It hands out (seed, offset) pairs; the random kernels
// compute the numbers. Offsets advance in multiples of 4.
struct MiraGeneratorImpl : public c10::GeneratorImpl {
  explicit MiraGeneratorImpl(c10::DeviceIndex device_index = -1);
  ~MiraGeneratorImpl() override = default;

  void set_current_seed(uint64_t seed) override;
  void set_offset(uint64_t offset) override;
  uint64_t get_offset() const override;
  uint64_t current_seed() const override;
  uint64_t seed() override;
  // The state is a CPU Byte tensor: seed in bytes 0..7, offset in bytes 8..15 (8 bytes: seed only).
  void set_state(const c10::TensorImpl& new_state) override;
  c10::intrusive_ptr<c10::TensorImpl> get_state() const override;

  void set_philox_offset_per_thread(uint64_t offset);
  uint64_t philox_offset_per_thread() const;
  // Returns (seed, offset) and advances the offset by `increment` rounded up to a multiple of 4.
  std::pair<uint64_t, uint64_t> philox_engine_inputs(uint64_t increment);

  // Graph-capture hooks; nothing captures on this device.
  PhiloxState philox_state(uint64_t increment);
  void capture_prologue(int64_t* offset_extragraph);
  uint64_t capture_epilogue();

  std::shared_ptr<MiraGeneratorImpl> clone() const;
  static c10::DeviceType device_type();

 private:
  MiraGeneratorImpl* clone_impl() const override;

  uint64_t seed_ = c10::default_rng_seed_val;
  uint64_t philox_offset_per_thread_ = 0;
  int64_t* offset_extragraph_ = nullptr;
  uint32_t offset_intragraph_ = 0;
  bool graph_expects_this_gen_ = false;
};

// The factory registered for the framework's "nyx" generators.
at::Generator make_mira_generator(c10::DeviceIndex device_index = -1);

namespace detail {

// -1 means the calling thread's current device.
const at::Generator& get_default_mira_generator(c10::DeviceIndex device_index = -1);
at::Generator create_mira_generator(c10::DeviceIndex device_index = -1);

// Seed the current device's default generator, or every device's. Before the devices are listed
// the seed is kept instead, and each default generator starts from it when it is made: listing
// the devices would leave a forked child unable to use them, and seeding needs no device.
void manual_seed(uint64_t seed);
void manual_seed_all(uint64_t seed);
// The same with a nondeterministic seed, which they answer.
uint64_t seed();
uint64_t seed_all();

}  // namespace detail
}  // namespace at_mira
