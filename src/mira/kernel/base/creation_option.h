#pragma once

#include <cstdint>
#include <optional>

#include "mira/kernel/kernel_option.h"

namespace mira {

// An empty seed_ in the random records draws from the session's Philox seed and offset.

struct ARangeOption : KernelOption {
  ARangeOption(float start, float end, float step) : start_(start), end_(end), step_(step) {}

  float start_;
  float end_;
  float step_;
};

struct LinspaceOption : KernelOption {
  float start_ = 0.0f;
  float end_ = 0.0f;
  int32_t steps_ = 0;
};

// An empty m_ means n_ columns.
struct EyeOption : KernelOption {
  EyeOption(int32_t n, std::optional<int32_t> m) : n_(n), m_(m) {}

  int32_t n_;
  std::optional<int32_t> m_;
};

// The bounds and the normal parameters are doubles, so that double output keeps them unrounded;
// other output takes them as floats.
struct RandOption : KernelOption {
  RandOption(double low, double high, std::optional<float> seed = std::nullopt)
      : low_(low), high_(high), seed_(seed) {}

  double low_;
  double high_;
  std::optional<float> seed_;
};

struct RandIntOption : KernelOption {
  int64_t low_ = 0;
  int64_t high_ = 0;
  std::optional<int64_t> seed_;
};

struct RandNOption : KernelOption {
  RandNOption(double mean, double stddev, std::optional<float> seed = std::nullopt)
      : mean_(mean), stddev_(stddev), seed_(seed) {}

  double mean_;
  double stddev_;
  std::optional<float> seed_;
};

struct LogNormalOption : KernelOption {
  float mean_ = 0.0f;
  float stddev_ = 0.0f;
  std::optional<float> seed_;
};

struct ExponentialOption : KernelOption {
  explicit ExponentialOption(float lambda, std::optional<float> seed = std::nullopt)
      : lambda_(lambda), seed_(seed) {}

  float lambda_;
  std::optional<float> seed_;
};

struct BernoulliOption : KernelOption {
  std::optional<float> seed_;
};

}  // namespace mira
