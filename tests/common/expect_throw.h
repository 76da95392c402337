#pragma once

#include <gtest/gtest.h>

#include <string>

namespace mira::testing {

// Runs f and checks that it throws E with exactly the given message.
template <typename E, typename F>
void ExpectThrowWith(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected an exception with: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace mira::testing
