/*
 * Checks the conversion of a c10::Scalar into the raw bytes of one element of a given type. A
 * table of cases drives a parameterized test that compares the word together with the element
 * size, and two further tests read the error text for targets and scalars that are refused.
 */
#include "aten/scalar_helper.h"

#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <string>

namespace at_mira::scalar_helper {
namespace {

using c10::ScalarType;

// The name becomes the suffix of the generated test, so gtest needs it to be unique and free of
// spaces. raw holds the element in its low size bytes.
struct RawCase {
  const char* name;
  c10::Scalar value;
  ScalarType type;
  uint64_t raw;
  uint64_t size;
};

class CastScalarToRaw : public ::testing::TestWithParam<RawCase> {};

TEST_P(CastScalarToRaw, GivesTheElementBytesInTheLowWord) {
  const RawCase& c = GetParam();
  EXPECT_EQ(cast_scalar_to_raw(c.value, c.type), RawElement(c.raw, c.size));
}

// Integers keep their low bits: 300 - 256 = 44 and 70000 - 65536 = 4464. Floats drop their
// fraction toward zero, so -2.7 gives -2, which is 0xFFFFFFFE in four bytes. NaN is not equal to
// zero and so becomes true.
INSTANTIATE_TEST_SUITE_P(
    Table, CastScalarToRaw,
    ::testing::Values(
        RawCase{"IntWrapsIntoByte", c10::Scalar(int64_t{300}), ScalarType::Byte, 44, 1},
        RawCase{"MinusOneIntoByte", c10::Scalar(int64_t{-1}), ScalarType::Byte, 255, 1},
        RawCase{"IntKeepsLow16Bits", c10::Scalar(int64_t{70000}), ScalarType::Short, 4464, 2},
        RawCase{"FloatTruncatesIntoInt", c10::Scalar(2.7), ScalarType::Int, 2, 4},
        // Only the low four bytes carry the element; the upper four stay zero.
        RawCase{"NegativeFloatIntoInt", c10::Scalar(-2.7), ScalarType::Int, 0xFFFFFFFEu, 4},
        RawCase{"FloatIntoLong", c10::Scalar(-3.9), ScalarType::Long, copy_raw(int64_t{-3}), 8},
        RawCase{"BoolIntoFloat", c10::Scalar(true), ScalarType::Float, copy_raw(1.0f), 4},
        RawCase{"FloatIntoHalf", c10::Scalar(1.5), ScalarType::Half, copy_raw(c10::Half(1.5f)), 2},
        RawCase{"IntIntoBFloat16", c10::Scalar(int64_t{1}), ScalarType::BFloat16,
                copy_raw(c10::BFloat16(1.0f)), 2},
        // A Double gets 0.1 itself, never the float nearest to it.
        RawCase{"DoubleKeepsItsValue", c10::Scalar(0.1), ScalarType::Double, copy_raw(0.1), 8},
        RawCase{"NanIntoBool", c10::Scalar(std::numeric_limits<double>::quiet_NaN()),
                ScalarType::Bool, 1, 1},
        RawCase{"ZeroIntoBool", c10::Scalar(int64_t{0}), ScalarType::Bool, 0, 1},
        RawCase{"LongKeepsItsValue", c10::Scalar(int64_t{-5}), ScalarType::Long,
                copy_raw(int64_t{-5}), 8}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// Returns an empty string when nothing is thrown; a search in it finds nothing, so a missing error
// fails the checks below.
std::string ErrorOf(const c10::Scalar& value, ScalarType type) {
  try {
    cast_scalar_to_raw(value, type);
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  }
  return "";
}

TEST(CastScalarToRawErrors, RefusesTypesWithoutDeviceElements) {
  for (ScalarType type : {ScalarType::ComplexFloat, ScalarType::QInt8, ScalarType::Float8_e4m3fn,
                          ScalarType::UInt16}) {
    EXPECT_NE(ErrorOf(c10::Scalar(1.0), type).find("Mira don't support type '"), std::string::npos)
        << type;
  }
}

TEST(CastScalarToRawErrors, RefusesComplexScalarsWhateverTheTarget) {
  // Float is an accepted target, so here the refusal comes from the scalar alone.
  EXPECT_NE(ErrorOf(c10::Scalar(c10::complex<double>(1.0, 2.0)), ScalarType::Float)
                .find("Not support cast 'ComplexDouble' scalar type."),
            std::string::npos);
}

}  // namespace
}  // namespace at_mira::scalar_helper
