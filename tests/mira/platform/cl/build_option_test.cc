/*
 * Checks the text that is handed to the OpenCL compiler: build options, float literals, vector
 * widths, joined keys and messages. The first tests compare strings on the host, and the
 * round-trip test parses the float text again to compare bits. The device tests then close the
 * loop: they generate a kernel whose body has one assignment per value or type, build it with the
 * options under test, run it, and compare the output buffer with the host's own values. Each
 * output slot is tied to its input by index, so the generating and checking loops must keep the
 * same order.
 */
#include "mira/platform/cl/build_option.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "mira/platform/cl/cl_header_test.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"

namespace mira::cl {
namespace {

using mira::testing::ExpectThrowWith;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(BuildOptionTest, OptionsKeepTheirOrderAfterOneBlankEach) {
  EXPECT_EQ(BuildOption().str(), "");
  EXPECT_EQ(BuildOption(std::vector<std::string>{}).str(), "");
  BuildOption options({"-DOP=ADD"});
  options.AddDefinition("DTYPE", "float")
      .AddOptionIf(true, "-DFOLDED_BATCH")
      .AddOptionIf(false, "-DNEVER");
  EXPECT_EQ(options.str(), " -DOP=ADD -DDTYPE=float -DFOLDED_BATCH");
  // An empty option still gets its leading blank, hence two blanks at the start, and a repeated
  // option is kept twice.
  EXPECT_EQ(BuildOption().AddOption("").AddOption("-DX").AddOption("-DX").str(), "  -DX -DX");
  // Nothing is quoted: a blank in a value splits it for the compiler.
  EXPECT_EQ(BuildOption().AddDefinition("V", "a b").str(), " -DV=a b");
}

TEST(BuildOptionTest, TypedDefinitions) {
  // The option is held by value because each case is built from a temporary that is gone once the
  // array is initialized.
  struct Case {
    BuildOption option;
    const char* text;
  } cases[] = {
      {BuildOption().AddDefinitionAutoType("N", -3), " -DN=-3"},
      {BuildOption().AddDefinitionAutoType("L", std::numeric_limits<long>::min()),
       " -DL=-9223372036854775808"},
      {BuildOption().AddDefinitionAutoType("X", 0ul), " -DX=0"},
      {BuildOption().AddDefinitionAutoType("U", std::numeric_limits<unsigned long>::max()),
       " -DU=18446744073709551615"},
      {BuildOption().AddDefinitionAutoType("T", true), " -DT=1"},
      {BuildOption().AddDefinitionAutoType("F", false), " -DF=0"},
      {BuildOption().AddDefinitionAutoType("A", 0.1f), " -DA=0.100000001"},
      {BuildOption().AddDefinitionAutoType("A", 0.5f), " -DA=0.500000000"},
      {BuildOption().AddDefinitionAutoType("A", 1e-12f), " -DA=1e-12"},
      {BuildOption().AddDefinitionAutoType("A", kInf), " -DA=INFINITY"},
      {BuildOption().AddDefinitionAutoType("A", -kInf), " -DA=-INFINITY"},
      {BuildOption().AddDefinitionAutoType("A", kNaN), " -DA=NAN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.option.str(), c.text);
}

TEST(MakeFloatStrTest, LiteralsThatBuildAndKeepTheValue) {
  // Fixed notation is used where it keeps the value: 0.1f with nine decimals is 0.100000001. At
  // -4e-10f nine decimals would leave only zeros, so the exponent form takes over. The precision
  // is thus not binding: with 0 decimals 1.5f would round to 2, yet 1.5f is expected. NaN loses
  // its sign, infinity keeps it, and neither takes the suffix.
  struct Case {
    float value;
    int precision;
    const char* text;
  } cases[] = {
      {1.0f, 9, "1.000000000f"},
      {0.1f, 9, "0.100000001f"},
      {0.00001f, 9, "0.000010000f"},
      {-2.5f, 9, "-2.500000000f"},
      {-0.0f, 9, "-0.000000000f"},
      // Fixed notation would turn these into zero.
      {1e-12f, 9, "1e-12f"},
      {-4e-10f, 9, "-4e-10f"},
      {std::numeric_limits<float>::denorm_min(), 9, "1e-45f"},
      {kInf, 9, "INFINITY"},
      {-kInf, 9, "-INFINITY"},
      {kNaN, 9, "NAN"},
      {-kNaN, 9, "NAN"},
      // "1f" would not build.
      {1.0f, 0, "1.0f"},
      {1.5f, 0, "1.5f"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeFloatStr(c.value, c.precision), c.text) << c.value;
}

// Every finite float, small or large, reads back bit for bit.
TEST(MakeFloatStrTest, EveryMagnitudeRoundTrips) {
  // Runs from the smallest subnormal, 2^-149, to the top power of two, 2^127. The mantissas stay
  // below 2, so the largest value is the maximum float and does not overflow. Near the bottom
  // ldexp rounds the mantissa away, and 1.1f at -149 becomes 2^-149 itself.
  for (int exponent = -149; exponent <= 127; ++exponent) {
    for (float mantissa : {1.0f, 1.1f, 1.3333334f, 1.9999999f}) {
      float value = std::ldexp(mantissa, exponent);
      if (!std::isfinite(value)) continue;
      std::string text = MakeFloatStr(value, 9);
      ASSERT_EQ(text.back(), 'f');
      // The suffix belongs to OpenCL C and not to the number; from_chars would stop in front of it
      // and the end-pointer check below would fail.
      std::string body = text.substr(0, text.size() - 1);
      float back = 0;
      std::chars_format format = std::chars_format::general;
      const char* begin = body.c_str();
      // In hex format from_chars takes no 0x prefix: it would read the 0 and stop at the x.
      // Erasing just those two characters keeps a leading minus, and the pointer is fetched again
      // because erase invalidates the old one.
      if (body.find("0x") != std::string::npos) {
        format = std::chars_format::hex;
        body.erase(body.find("0x"), 2);
        begin = body.c_str();
      }
      auto r = std::from_chars(begin, begin + body.size(), back, format);
      // Without this a text that parses only in part could still pass with the value of its first
      // digits.
      ASSERT_EQ(r.ptr, begin + body.size()) << text;
      EXPECT_EQ(std::memcmp(&back, &value, sizeof(float)), 0) << text << " for " << value;
    }
  }
}

// An extent at least as large as the width keeps the width, and a smaller one picks a narrower
// vector: width 16 over 12 elements gives 8, and over 3 gives 3. Width 3 over 2 elements falls to
// 1, while width 4 over 2 gives 2. A zero width or extent gives 0.
TEST(AdjustVecSizeTest, WidthForExtent) {
  struct Case {
    unsigned int width;
    long extent;
    long expected;
  } cases[] = {{4, 3, 3}, {4, 1, 1}, {4, 2, 2}, {4, 7, 4}, {16, 3, 3},    {16, 12, 8}, {3, 2, 1},
               {3, 5, 3}, {2, 3, 2}, {4, 0, 0}, {0, 5, 0}, {16, 100, 16}, {1, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(AdjustVecSize(c.width, c.extent), c.expected) << c.width << ", " << c.extent;
  }
  // A width of 17 is refused even though the extent would hold it, and a negative extent is
  // refused even with a valid width.
  ExpectThrowWith<std::invalid_argument>([] { AdjustVecSize(17, 100); },
                                         "Adjust invalid vec_size=17");
  ExpectThrowWith<std::invalid_argument>([] { AdjustVecSize(4, -1); }, "Adjust invalid extent=-1");
}

// The separator goes between pieces, so a single piece comes back unchanged. A char is written as
// its character, not as its number.
TEST(ConcatenateStringsTest, ProgramKeys) {
  EXPECT_EQ(ConcatenateStrings("::", std::string("Binary"), "test"), "Binary::test");
  EXPECT_EQ(ConcatenateStrings("::", "x"), "x");
  EXPECT_EQ(ConcatenateStrings("::", "a", 2, std::string("c")), "a::2::c");
  EXPECT_EQ(ConcatenateStrings("_", 'v', -7L, 8u, 0.5f), "v_-7_8_0.5");
}

// Text and integers are appended without a stream; they read exactly as a stream writes them.
TEST(MakeMessageTest, WritesEachPieceAsAStreamWould) {
  auto streamed = [](const auto&... pieces) {
    std::ostringstream out;
    (out << ... << pieces);
    return out.str();
  };
  // Array, pointer and std::string are different argument types with the same expected reading.
  // The array has 7 elements counting its terminator, and the terminator must not reach the
  // message.
  const char array[] = "-DVEC=";
  const char* pointer = "ptr";
  const std::string text = "text";
  const short small = -3;
  // The limits catch wrong conversions: 65535 read as a signed short would print -1, and the
  // smallest int cannot be negated within int before its digits are written.
  const unsigned short usmall = 65535;
  const int int_min = std::numeric_limits<int>::min();
  const long long_max = std::numeric_limits<long>::max();
  const unsigned long ulong_max = std::numeric_limits<unsigned long>::max();
  const int64_t negative = -1234567890123;
  const size_t size = 42;
  const char letter = 'c';
  EXPECT_EQ(MakeMessage(array, small, pointer, usmall, text, int_min, letter),
            streamed(array, small, pointer, usmall, text, int_min, letter));
  EXPECT_EQ(MakeMessage(long_max, " ", ulong_max, " ", negative, " ", size),
            streamed(long_max, " ", ulong_max, " ", negative, " ", size));
  // Other pieces go through a stream.
  EXPECT_EQ(MakeMessage("f=", 0.25f, " b=", true, " n=", 3), "f=0.25 b=1 n=3");
}

using BuildOptionDeviceTest = mira::test::ClHeaderTest;

// The device compiler reads each float back as the same float, from a definition (no suffix)
// and from a literal (suffix), including values that fixed notation would turn into zero.
TEST_F(BuildOptionDeviceTest, FloatsKeepTheirValueOnTheDevice) {
  // OpenCL lets a device flush subnormal floats to zero, so a subnormal added here could fail
  // without any fault in the text; the smallest normal float is the lower bound.
  const std::vector<float> values = {0.1f,
                                     1e-12f,
                                     -4e-10f,
                                     1.0f / 3.0f,
                                     -0.0f,
                                     std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::min(),
                                     kInf,
                                     -kInf,
                                     kNaN};
  BuildOption options;
  std::string body;
  for (size_t i = 0; i < values.size(); ++i) {
    std::string name = "V" + std::to_string(i);
    // Each value fills two slots, the even one from the definition and the odd one from the
    // literal. For i = 1 the kernel gets out[2] = V1 and out[3] = 1e-12f.
    options.AddDefinitionAutoType(name, values[i]);
    body += "  out[" + std::to_string(2 * i) + "] = " + name + ";\n";
    body += "  out[" + std::to_string(2 * i + 1) + "] = " + MakeFloatStr(values[i], 9) + ";\n";
  }
  ::cl::Program program =
      Build({}, "__kernel void floats(__global float* out) {\n" + body + "}\n", options.str());
  // One work item is enough, since the kernel body writes each slot by a constant index.
  std::vector<float> got =
      RunOnBuffer(program, "floats", std::vector<float>(2 * values.size()), ::cl::NDRange(1));
  ASSERT_EQ(got.size(), 2 * values.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Halving the index undoes the pairing: slots 4 and 5 both belong to values[2].
    float expected = values[i / 2];
    SCOPED_TRACE(options.str());
    // NaN has many bit patterns and the device may choose another, so only its kind is compared.
    // The other values are compared by bits, because == would accept 0.0f for -0.0f.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(std::memcmp(&got[i], &expected, sizeof(float)), 0)
          << i << ": " << got[i] << " vs " << expected;
    }
  }
}

// A type definition made from each element type's OpenCL name builds, and the device type has
// the element size of the host's type table.
TEST_F(BuildOptionDeviceTest, TypeDefinitionsMatchElementSizes) {
  std::vector<DataType> types = {DataType::kHalf,   DataType::kFloat,  DataType::kDouble,
                                 DataType::kInt8,   DataType::kInt16,  DataType::kInt32,
                                 DataType::kInt64,  DataType::kUInt8,  DataType::kUInt16,
                                 DataType::kUInt32, DataType::kUInt64, DataType::kBool};
  // These types depend on device extensions, and naming one on a device without it could break the
  // build for the whole list.
  if (cl().HasExtension("cl_kor_bhalf")) types.push_back(DataType::kBFloat);
  if (cl().HasExtension("cl_kor_fp8")) {
    types.push_back(DataType::kFloat8_e4m3fn);
    types.push_back(DataType::kFloat8_e5m2);
  }
  BuildOption options;
  // The macros use the same extension checks as the list, so an optional type and its macro enter
  // the program together.
  options.AddOptionIf(cl().HasExtension("cl_kor_bhalf"), "-DMIRA_OPENCL_BFLOAT16_ENABLED")
      .AddOptionIf(cl().HasExtension("cl_kor_fp8"), "-DMIRA_OPENCL_FP8_ENABLED");
  std::string body;
  for (size_t i = 0; i < types.size(); ++i) {
    std::string name = "T" + std::to_string(i);
    // The type reaches the kernel as a macro, so sizeof is evaluated by the device compiler on the
    // very name the host table supplies.
    options.AddDefinition(name, GetDataTypeCode(types[i]));
    body += "  out[" + std::to_string(i) + "] = sizeof(" + name + ");\n";
  }
  ::cl::Program program = Build(
      {"common.h"}, "__kernel void sizes(__global int* out) {\n" + body + "}\n", options.str());
  std::vector<int> got =
      RunOnBuffer(program, "sizes", std::vector<int>(types.size()), ::cl::NDRange(1));
  ASSERT_EQ(got.size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(got[i], TypeTraitsHelper::GetSize(types[i])) << TypeTraitsHelper::Str(types[i]);
  }
}

}  // namespace
}  // namespace mira::cl
