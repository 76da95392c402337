#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

// Shared helpers of the device operator tests: the device, error texts and comparisons with the
// framework's CPU results.
namespace at_mira {
namespace testing {

inline const c10::Device kNyx(c10::DeviceType::PrivateUse1, 0);

// The message of what f throws (without the framework's backtrace), or "" when it returns.
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The device result equals the CPU reference in dtype, sizes and values (within the tolerances,
// NaN equal to NaN).
inline void ExpectMatches(const at::Tensor& device, const at::Tensor& reference, double rtol,
                          double atol, const std::string& what) {
  ASSERT_TRUE(device.defined()) << what;
  EXPECT_EQ(device.device(), kNyx) << what;
  ASSERT_EQ(device.scalar_type(), reference.scalar_type()) << what;
  ASSERT_EQ(device.sizes(), reference.sizes()) << what;
  at::Tensor got = device.cpu();
  // Compared in double, which also holds every integer and bool value of the tests.
  EXPECT_TRUE(got.to(at::kDouble)
                  .allclose(reference.to(at::kDouble), rtol, atol,
                            /*equal_nan=*/true))
      << what << "\ngot\n"
      << got << "\nexpected\n"
      << reference;
}

}  // namespace testing
}  // namespace at_mira
