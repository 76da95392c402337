#pragma once

// Helpers shared by the kernel tests: host values of every element type (as double), half
// conversion, and round trips of typed tensors through the shared OpenCL session.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/cl_session.h"
#include "mira/buffer.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"
#include "mira/type_traits.h"

namespace mira::testing {

// IEEE binary16 bits of a float, rounded to nearest even (what vstore_half_rte stores).
inline uint16_t FloatToHalf(float value) {
  uint32_t f;
  std::memcpy(&f, &value, 4);
  uint32_t sign = (f >> 16) & 0x8000u;
  uint32_t exp = (f >> 23) & 0xffu;
  uint32_t mant = f & 0x7fffffu;
  if (exp == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  uint32_t full = mant | 0x800000u;
  int shift = e <= 0 ? 14 - e : 13;  // Subnormal halves lose further bits.
  if (shift > 24) return static_cast<uint16_t>(sign);
  uint32_t kept = full >> shift;
  uint32_t rest = full & ((1u << shift) - 1);
  uint32_t half_way = 1u << (shift - 1);
  if (rest > half_way || (rest == half_way && (kept & 1u))) ++kept;
  if (e <= 0) return static_cast<uint16_t>(sign | kept);
  // A carry out of the mantissa moves into the exponent, up to infinity.
  return static_cast<uint16_t>(sign | ((static_cast<uint32_t>(e) << 10) + (kept - 0x400u)));
}

inline float HalfToFloat(uint16_t bits) {
  uint32_t sign = (bits & 0x8000u) << 16;
  int exp = (bits >> 10) & 0x1f;
  uint32_t mant = bits & 0x3ffu;
  float magnitude;
  if (exp == 0x1f) {
    magnitude =
        mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else if (exp == 0) {
    magnitude = std::ldexp(static_cast<float>(mant), -24);
  } else {
    magnitude = std::ldexp(static_cast<float>(mant | 0x400u), exp - 25);
  }
  uint32_t out;
  std::memcpy(&out, &magnitude, 4);
  out |= sign;
  float result;
  std::memcpy(&result, &out, 4);
  return result;
}

// `value` as OpenCL's default conversion leaves it in `type`: floating types round to nearest,
// integer types truncate toward zero and wrap to their width, bool is a char.
inline double CastTo(DataType type, double value) {
  auto wrap = [value](auto zero) {
    using T = decltype(zero);
    if (std::isnan(value)) return 0.0;
    return static_cast<double>(static_cast<T>(static_cast<int64_t>(std::trunc(value))));
  };
  switch (type) {
    case DataType::kHalf:
      return HalfToFloat(FloatToHalf(static_cast<float>(value)));
    case DataType::kFloat:
      return static_cast<float>(value);
    case DataType::kDouble:
      return value;
    case DataType::kInt8:
    case DataType::kBool:
      return wrap(int8_t{0});
    case DataType::kInt16:
      return wrap(int16_t{0});
    case DataType::kInt32:
      return wrap(int32_t{0});
    case DataType::kInt64:
      return wrap(int64_t{0});
    case DataType::kUInt8:
      return wrap(uint8_t{0});
    case DataType::kUInt16:
      return wrap(uint16_t{0});
    case DataType::kUInt32:
      return wrap(uint32_t{0});
    case DataType::kUInt64:
      return wrap(uint64_t{0});
    default:
      ADD_FAILURE() << "no host form for " << type;
      return 0;
  }
}

// The bytes of `values` stored as elements of `type` (each value cast as CastTo does).
inline std::vector<uint8_t> EncodeAs(DataType type, const std::vector<double>& values) {
  const size_t size = static_cast<size_t>(TypeTraitsHelper::GetSize(type));
  std::vector<uint8_t> bytes(values.size() * size);
  for (size_t i = 0; i < values.size(); ++i) {
    double v = CastTo(type, values[i]);
    uint8_t* at = bytes.data() + i * size;
    auto put = [at](auto element) { std::memcpy(at, &element, sizeof(element)); };
    switch (type) {
      case DataType::kHalf:
        put(FloatToHalf(static_cast<float>(v)));
        break;
      case DataType::kFloat:
        put(static_cast<float>(v));
        break;
      case DataType::kDouble:
        put(v);
        break;
      case DataType::kInt8:
      case DataType::kBool:
        put(static_cast<int8_t>(v));
        break;
      case DataType::kInt16:
        put(static_cast<int16_t>(v));
        break;
      case DataType::kInt32:
        put(static_cast<int32_t>(v));
        break;
      case DataType::kInt64:
        put(static_cast<int64_t>(v));
        break;
      case DataType::kUInt8:
        put(static_cast<uint8_t>(v));
        break;
      case DataType::kUInt16:
        put(static_cast<uint16_t>(v));
        break;
      case DataType::kUInt32:
        put(static_cast<uint32_t>(v));
        break;
      case DataType::kUInt64:
        put(static_cast<uint64_t>(v));
        break;
      default:
        ADD_FAILURE() << "no host form for " << type;
    }
  }
  return bytes;
}

inline std::vector<double> DecodeAs(DataType type, const std::vector<uint8_t>& bytes) {
  const size_t size = static_cast<size_t>(TypeTraitsHelper::GetSize(type));
  std::vector<double> values(bytes.size() / size);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t* at = bytes.data() + i * size;
    auto get = [at](auto element) {
      std::memcpy(&element, at, sizeof(element));
      return element;
    };
    switch (type) {
      case DataType::kHalf:
        values[i] = HalfToFloat(get(uint16_t{0}));
        break;
      case DataType::kFloat:
        values[i] = get(0.0f);
        break;
      case DataType::kDouble:
        values[i] = get(0.0);
        break;
      case DataType::kInt8:
      case DataType::kBool:
        values[i] = get(int8_t{0});
        break;
      case DataType::kInt16:
        values[i] = get(int16_t{0});
        break;
      case DataType::kInt32:
        values[i] = get(int32_t{0});
        break;
      case DataType::kInt64:
        values[i] = static_cast<double>(get(int64_t{0}));
        break;
      case DataType::kUInt8:
        values[i] = get(uint8_t{0});
        break;
      case DataType::kUInt16:
        values[i] = get(uint16_t{0});
        break;
      case DataType::kUInt32:
        values[i] = get(uint32_t{0});
        break;
      case DataType::kUInt64:
        values[i] = static_cast<double>(get(uint64_t{0}));
        break;
      default:
        ADD_FAILURE() << "no host form for " << type;
    }
  }
  return values;
}

// The bytes every element of a Scratch buffer of `type` holds, as a value.
inline double ScratchValue(DataType type) {
  return DecodeAs(type, std::vector<uint8_t>(TypeTraitsHelper::GetSize(type), 0xab))[0];
}

// A tensor on the host: element type, extents (outermost first) and values.
struct HostTensor {
  DataType type;
  std::vector<long> dims;
  std::vector<double> values;

  TensorOption option() const { return TensorOption(Shape(dims), type); }
};

// The element count of `dims` (1 for no dimensions).
inline size_t Numel(const std::vector<long>& dims) {
  size_t n = 1;
  for (long d : dims) n *= static_cast<size_t>(d);
  return n;
}

// The flat index into an input of `in_dims` that output element `flat` of `out_dims` reads when
// the input is broadcast (right-aligned, extents of 1 repeated).
inline size_t BroadcastIndex(const std::vector<long>& out_dims, const std::vector<long>& in_dims,
                             size_t flat) {
  size_t index = 0;
  size_t in_stride = 1;
  for (size_t j = 0; j < in_dims.size() && j < out_dims.size(); ++j) {
    long out_extent = out_dims[out_dims.size() - 1 - j];
    long in_extent = in_dims[in_dims.size() - 1 - j];
    size_t coordinate = flat % static_cast<size_t>(out_extent);
    flat /= static_cast<size_t>(out_extent);
    if (in_extent != 1) index += coordinate * in_stride;
    in_stride *= static_cast<size_t>(in_extent);
  }
  return index;
}

// Base of kernel test fixtures: typed tensors to and from the shared session. The helpers are
// public so that free functions of a test can use them too.
class KernelTest : public ClSessionTest {
 public:
  using ClSessionTest::Upload;

  // A device buffer holding `values` as elements of `type`.
  static Buffer UploadAs(DataType type, const std::vector<double>& values) {
    return Upload(EncodeAs(type, values));
  }

  // The first `count` elements of `buffer` read as `type`, after the queue's work so far.
  static std::vector<double> DownloadAs(DataType type, const Buffer& buffer, size_t count) {
    const size_t size = static_cast<size_t>(TypeTraitsHelper::GetSize(type));
    return DecodeAs(type, Download<uint8_t>(buffer, count * size));
  }

  static Buffer Upload(const HostTensor& tensor) { return UploadAs(tensor.type, tensor.values); }

  // A device buffer of `count` elements of `type`, every byte 0xab so that unwritten elements
  // show.
  static Buffer Scratch(DataType type, size_t count) {
    const size_t size = static_cast<size_t>(TypeTraitsHelper::GetSize(type));
    return Upload(std::vector<uint8_t>(count * size, 0xab));
  }
};

}  // namespace mira::testing

#include <algorithm>

namespace mira::testing {

// One unit in the last place of `value` in the floating type that holds a kernel's result: half
// for half, float otherwise (kernels compute float and half data in float).
inline double UlpOf(DataType type, double value) {
  const int mantissa = type == DataType::kHalf ? 10 : 23;
  const int min_exponent = type == DataType::kHalf ? -14 : -126;
  int exponent = std::max(std::ilogb(value == 0 ? 1e-300 : value), min_exponent);
  return std::ldexp(1.0, exponent - mantissa);
}

// Checks results of a floating type against a reference: NaN where it is NaN, the same
// infinities, otherwise within `ulps` units in the last place plus `abs`. Integer types exactly.
inline void ExpectNearAs(DataType type, const std::vector<double>& got,
                         const std::vector<double>& want, double ulps, double abs = 0) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (!TypeTraitsHelper::IsFloattingPoint(type)) {
      EXPECT_EQ(got[i], want[i]) << "at " << i;
    } else if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
    } else if (std::isinf(want[i])) {
      EXPECT_EQ(got[i], want[i]) << "at " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], ulps * UlpOf(type, want[i]) + abs) << "at " << i;
    }
  }
}

}  // namespace mira::testing

namespace mira::testing {

// Lowers the shared session's local-memory figure for one scope, so that kernels take their
// paths for devices with little local memory (launches above the figure are refused).
class LocalMemoryLimit {
 public:
  explicit LocalMemoryLimit(uint64_t bytes) : saved_(ClSessionImpl()->local_mem_size_) {
    ClSessionImpl()->SetLocalMemSizeForTesting(bytes);
  }
  ~LocalMemoryLimit() { ClSessionImpl()->SetLocalMemSizeForTesting(saved_); }
  LocalMemoryLimit(const LocalMemoryLimit&) = delete;
  LocalMemoryLimit& operator=(const LocalMemoryLimit&) = delete;

 private:
  uint64_t saved_;
};

// For one scope, kernels on the shared session take the forms they take on devices other than
// CPUs (work-groups that combine through local memory), so that those forms run here too.
class GroupKernels {
 public:
  GroupKernels() : saved_(ClSessionImpl()->cpu_device_) { ClSessionImpl()->cpu_device_ = false; }
  ~GroupKernels() { ClSessionImpl()->cpu_device_ = saved_; }
  GroupKernels(const GroupKernels&) = delete;
  GroupKernels& operator=(const GroupKernels&) = delete;

 private:
  bool saved_;
};

}  // namespace mira::testing

#include <stdexcept>
#include <string>

namespace mira::testing {

// Expects `what` to throw std::runtime_error whose message contains `text`.
template <typename F>
void ExpectRuntimeErrorWith(F what, const std::string& text) {
  try {
    what();
    ADD_FAILURE() << "not refused: " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

}  // namespace mira::testing

namespace mira::testing {

// `n` deterministic values in [-4, 4) times `scale` plus `offset`, as `type` holds them.
inline std::vector<double> SampleValues(DataType type, size_t n, unsigned seed, double offset = 0,
                                        double scale = 1) {
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    values[i] = CastTo(type, (((seed >> 8) % 8192) / 1024.0 - 4.0) * scale + offset);
  }
  return values;
}

// Values offset + [-4, 4) * scale whose mean is large beside their spread, for the normalisation
// kernels: E[x^2] - E[x]^2 loses the whole variance of these to rounding.
struct LargeMeanCase {
  DataType type;
  double offset, scale;
};
inline const std::vector<LargeMeanCase>& LargeMeanCases() {
  static const std::vector<LargeMeanCase> cases = {
      {DataType::kFloat, 1e6, 0.025}, {DataType::kFloat, 1e4, 0.0025},
      {DataType::kHalf, 1000, 0.125}, {DataType::kDouble, 1e6, 0.025},
      {DataType::kDouble, 1e9, 2.5e-4}};
  return cases;
}

// A local-memory limit with room for a normalisation kernel's reduction arrays of the compute
// type of `type` and no row cache, or none when not `little`.
inline std::unique_ptr<LocalMemoryLimit> NoRowCache(DataType type, bool little) {
  if (!little) return nullptr;
  return std::make_unique<LocalMemoryLimit>(type == DataType::kDouble ? 4096 : 2048);
}

// The mean and biased variance of `values` in long double, taken about the first value: values
// near a large mean differ from it exactly, so a reference keeps the spread that summing the
// values, or rounding their mean, would lose. Centre(x) is x minus the mean.
struct RefMoments {
  explicit RefMoments(const std::vector<double>& values) {
    if (values.empty()) return;
    first = values[0];
    for (double v : values) offset += v - first;
    offset /= static_cast<long double>(values.size());
    for (double v : values) var += Centre(v) * Centre(v);
    var /= static_cast<long double>(values.size());
  }
  long double Centre(double x) const { return (x - first) - offset; }
  double Mean() const { return static_cast<double>(first + offset); }

  long double first = 0, offset = 0, var = 0;
};

}  // namespace mira::testing

#include <functional>
#include <initializer_list>

#include "mira/platform/cl/platform_layer.h"

namespace mira::testing {

// Runs `run` for each extent of `seen`, which builds the programs, then for each of `fresh`,
// which must build none: a new extent reuses the programs of the extents before it.
inline void ExpectNoProgramBuilt(const std::function<void(long)>& run,
                                 std::initializer_list<long> seen,
                                 std::initializer_list<long> fresh) {
  for (long extent : seen) run(extent);
  const uint64_t built = cl::ProgramCache::singleton().builds();
  for (long extent : fresh) {
    SCOPED_TRACE(::testing::Message() << "extent " << extent);
    run(extent);
    EXPECT_EQ(cl::ProgramCache::singleton().builds(), built);
  }
}

}  // namespace mira::testing
