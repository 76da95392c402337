/*
 * Keeps a seed and an offset per random generator and manages one default generator for each
 * device. A random operator takes its seed and starting offset from philox_engine_inputs, which
 * moves the offset on so that later draws use a fresh range. Default generators are made on first
 * use, after the device list is known; seeds set before then are kept aside and applied when each
 * one is made. The default-generator lookup and the manual seeding calls refuse to run in a forked
 * child.
 */
#include "aten/mira_generator_impl.h"

#include <ATen/EmptyTensor.h>
#include <ATen/core/GeneratorForPrivateuseone.h>
#include <c10/util/CallOnce.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_functions.h"
#include "mira/platform/cl/platform_layer.h"

namespace at_mira {
namespace {

constexpr size_t kSeedSize = sizeof(uint64_t);
constexpr size_t kOffsetSize = sizeof(uint64_t);
constexpr size_t kStateSize = kSeedSize + kOffsetSize;

// 5 becomes 8, while 8 stays 8 and 0 stays 0.
uint64_t RoundUpToFour(uint64_t value) { return ((value + 3) / 4) * 4; }

// With is_cuda set, the helper draws from std::random_device and keeps 53 bits, which a double can
// hold exactly.
uint64_t NondeterministicSeed() { return c10::detail::getNonDeterministicRandom(/*is_cuda=*/true); }

// The default generators, one per device, created on first use of each.
c10::once_flag num_devices_init_flag;
// -1 until InitNumDevicesOnce has run; range checks against it must come after that call.
int64_t s_num_devices = -1;
std::unique_ptr<c10::once_flag[]> device_flags;
std::vector<at::Generator> default_gens;

// Seeds set before the devices were listed. Until then every thread's current device is device
// 0, since choosing a device lists them. The lock orders a kept seed against the making of a
// default generator, which always follows the listing.
struct KeptSeeds {
  std::mutex mutex;
  std::optional<uint64_t> all;
  std::optional<uint64_t> first;
};

// Allocated once and not deleted, so it stays usable while other statics are destroyed at exit.
KeptSeeds& kept_seeds() {
  static auto* seeds = new KeptSeeds();
  return *seeds;
}

// Keeps the seed for the generators still to be made when the devices are not listed yet.
bool KeepSeed(uint64_t seed, bool all) {
  KeptSeeds& kept = kept_seeds();
  std::lock_guard<std::mutex> lock(kept.mutex);
  // Tested under the lock: the seed is either stored before a default generator reads it, or
  // refused so that the caller seeds the generator directly.
  if (c10::mira::cl::ClDevicesListed()) return false;
  if (all) {
    kept.all = seed;
    // A later seed for all devices replaces an earlier one for device 0. After manual_seed(1) then
    // manual_seed_all(7), device 0 gets 7; in the reverse order it gets 1 and the others get 7.
    kept.first.reset();
  } else {
    kept.first = seed;
  }
  return true;
}

// Device 0 prefers its own kept seed, then the one for all devices; without either the seed is
// random. Kept seeds are not cleared, so generators made much later still receive them.
void SeedNewDefault(at::Generator& gen, c10::DeviceIndex index) {
  KeptSeeds& kept = kept_seeds();
  std::lock_guard<std::mutex> lock(kept.mutex);
  if (index == 0 && kept.first) {
    gen.set_current_seed(*kept.first);
  } else if (kept.all) {
    gen.set_current_seed(*kept.all);
  } else {
    gen.seed();
  }
}

void SeedDefault(c10::DeviceIndex index, uint64_t seed) {
  // Copies the handle, not the state, so the default generator itself is seeded. If this call
  // creates it, the seed chosen at creation is overwritten below.
  at::Generator gen = detail::get_default_mira_generator(index);
  std::lock_guard<std::mutex> lock(gen.mutex());
  gen.set_current_seed(seed);
}

// The vector is sized once and not resized afterwards, which keeps the references returned by
// get_default_mira_generator valid.
void InitNumDevicesOnce() {
  c10::call_once(num_devices_init_flag, [] {
    s_num_devices = c10::mira::device_count();
    device_flags = std::make_unique<c10::once_flag[]>(s_num_devices);
    default_gens.resize(s_num_devices);
  });
}

}  // namespace

MiraGeneratorImpl::MiraGeneratorImpl(c10::DeviceIndex device_index)
    : c10::GeneratorImpl{c10::Device(c10::DeviceType::PrivateUse1, device_index),
                         c10::DispatchKeySet(c10::DispatchKey::PrivateUse1)} {}

// Also restarts the offset, so code that restores both values must set the seed first.
void MiraGeneratorImpl::set_current_seed(uint64_t seed) {
  seed_ = seed;
  philox_offset_per_thread_ = 0;
}

void MiraGeneratorImpl::set_offset(uint64_t offset) { philox_offset_per_thread_ = offset; }

uint64_t MiraGeneratorImpl::get_offset() const { return philox_offset_per_thread_; }

uint64_t MiraGeneratorImpl::current_seed() const { return seed_; }

uint64_t MiraGeneratorImpl::seed() {
  const uint64_t random = NondeterministicSeed();
  set_current_seed(random);
  return random;
}

// Accepts 8 bytes, a seed alone with the offset taken as 0, or 16 bytes, the seed followed by the
// offset.
void MiraGeneratorImpl::set_state(const c10::TensorImpl& new_state) {
  at::detail::check_rng_state(new_state);
  const size_t size = new_state.numel();
  TORCH_CHECK(size == kSeedSize || size == kStateSize, "RNG state is wrong size");
  const auto* bytes = static_cast<const uint8_t*>(new_state.data());
  uint64_t seed = 0;
  std::memcpy(&seed, bytes, kSeedSize);
  uint64_t offset = 0;
  if (size == kStateSize) std::memcpy(&offset, bytes + kSeedSize, kOffsetSize);
  // Checked before anything changes, so that a refused state leaves the generator as it was.
  TORCH_CHECK(offset % 4 == 0, "offset must be a multiple of 4");
  // The order matters: setting the seed zeroes the offset, which the next call then restores.
  set_current_seed(seed);
  set_philox_offset_per_thread(offset);
}

// Writes the 16-byte layout that set_state reads, in the host's byte order.
c10::intrusive_ptr<c10::TensorImpl> MiraGeneratorImpl::get_state() const {
  at::TensorBase state =
      at::detail::empty_cpu({static_cast<int64_t>(kStateSize)}, c10::ScalarType::Byte);
  auto* bytes = static_cast<uint8_t*>(state.data_ptr());
  const uint64_t seed = current_seed();
  const uint64_t offset = philox_offset_per_thread();
  std::memcpy(bytes, &seed, kSeedSize);
  std::memcpy(bytes + kSeedSize, &offset, kOffsetSize);
  return state.getIntrusivePtr();
}

void MiraGeneratorImpl::set_philox_offset_per_thread(uint64_t offset) {
  TORCH_CHECK(offset % 4 == 0, "offset must be a multiple of 4");
  philox_offset_per_thread_ = offset;
}

uint64_t MiraGeneratorImpl::philox_offset_per_thread() const { return philox_offset_per_thread_; }

// Returns the offset from before the advance. From offset 0, a request for 5 returns 0 and leaves
// 8, so the next request starts at 8. No lock is taken here, so callers sharing a generator must
// hold its mutex.
std::pair<uint64_t, uint64_t> MiraGeneratorImpl::philox_engine_inputs(uint64_t increment) {
  increment = RoundUpToFour(increment);
  TORCH_INTERNAL_ASSERT(this->philox_offset_per_thread_ % 4 == 0);
  const uint64_t offset = philox_offset_per_thread_;
  philox_offset_per_thread_ += increment;
  return {seed_, offset};
}

PhiloxState MiraGeneratorImpl::philox_state(uint64_t increment) { return PhiloxState(seed_, 0); }

void MiraGeneratorImpl::capture_prologue(int64_t* offset_extragraph) {
  offset_extragraph_ = offset_extragraph;
  offset_intragraph_ = 0;
  graph_expects_this_gen_ = true;
}

uint64_t MiraGeneratorImpl::capture_epilogue() {
  graph_expects_this_gen_ = false;
  return offset_intragraph_;
}

std::shared_ptr<MiraGeneratorImpl> MiraGeneratorImpl::clone() const {
  return std::shared_ptr<MiraGeneratorImpl>(this->clone_impl());
}

c10::DeviceType MiraGeneratorImpl::device_type() { return c10::DeviceType::PrivateUse1; }

// The copy continues from the same seed and offset but then advances independently. The graph
// capture fields are not copied.
MiraGeneratorImpl* MiraGeneratorImpl::clone_impl() const {
  auto* gen = new MiraGeneratorImpl(this->device().index());
  gen->set_current_seed(seed_);
  gen->set_philox_offset_per_thread(philox_offset_per_thread_);
  return gen;
}

// Makes a separate generator on each call and does not seed it; both callers below do that. An
// index of -1 means the current device.
at::Generator make_mira_generator(c10::DeviceIndex device_index) {
  if (device_index == -1) device_index = c10::mira::current_device();
  // Refused as a tensor on a missing device is: such a generator would draw on another device.
  InitNumDevicesOnce();
  TORCH_CHECK(s_num_devices > 0, ::mira::cl::NoDeviceOfTypeMessage());
  TORCH_CHECK(device_index >= 0 && device_index < s_num_devices, "device id is invalid !",
              static_cast<int>(device_index));
  return at::make_generator<MiraGeneratorImpl>(device_index);
}

namespace detail {

const at::Generator& get_default_mira_generator(c10::DeviceIndex device_index) {
  // A default generator was made before a fork, and its lock may have been held at it.
  c10::mira::cl::ClCheckNotInBadFork();
  InitNumDevicesOnce();
  c10::DeviceIndex index = device_index;
  if (index == -1) {
    index = c10::mira::current_device();
  } else {
    TORCH_CHECK(index >= 0 && index < s_num_devices);
  }
  // One flag per device, so creation on one device does not block another. If creation throws, the
  // flag stays unset and the next call tries again.
  c10::call_once(device_flags[index], [index] {
    default_gens[index] = make_mira_generator(index);
    SeedNewDefault(default_gens[index], index);
  });
  return default_gens[index];
}

// Unlike a default generator, this one starts from the library's fixed default seed, so its draws
// repeat from run to run.
at::Generator create_mira_generator(c10::DeviceIndex device_index) {
  InitNumDevicesOnce();
  c10::DeviceIndex index = device_index;
  if (index == -1) {
    index = c10::mira::current_device();
  } else {
    TORCH_CHECK(index >= 0 && index < s_num_devices, "The device_index is invalid.");
  }
  at::Generator gen = make_mira_generator(index);
  auto* impl = gen.get<MiraGeneratorImpl>();
  impl->set_current_seed(c10::default_rng_seed_val);
  impl->set_philox_offset_per_thread(0);
  return gen;
}

void manual_seed(uint64_t seed) {
  c10::mira::cl::ClCheckNotInBadFork();
  // Before the devices are listed the seed is kept for device 0; afterwards -1 selects the
  // thread's current device.
  if (!KeepSeed(seed, /*all=*/false)) SeedDefault(-1, seed);
}

// Once the devices are listed, this also creates any default generator that does not exist yet.
void manual_seed_all(uint64_t seed) {
  c10::mira::cl::ClCheckNotInBadFork();
  if (KeepSeed(seed, /*all=*/true)) return;
  const int count = c10::mira::device_count();
  for (c10::DeviceIndex index = 0; index < count; ++index) SeedDefault(index, seed);
}

uint64_t seed() {
  const uint64_t chosen = NondeterministicSeed();
  manual_seed(chosen);
  return chosen;
}

// One value is drawn for all devices, so they share a seed, and returning it lets the caller
// repeat the run.
uint64_t seed_all() {
  const uint64_t chosen = NondeterministicSeed();
  manual_seed_all(chosen);
  return chosen;
}

}  // namespace detail
}  // namespace at_mira
