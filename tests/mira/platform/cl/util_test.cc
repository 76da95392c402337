/*
 * Pins down the text that the OpenCL utilities produce for error codes, element types and work
 * sizes. The tests share no state; each one walks a table of inputs and compares whole strings, so
 * a change of wording shows up as a failure. The tests sit inside mira::cl, which is why the
 * OpenCL C++ types are written with a leading ::cl.
 */
#include "mira/platform/cl/util.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace mira {
namespace cl {
namespace {

TEST(StrErrcodeTest, NamesCoreCodesAndPrintsOthersInDecimal) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "CL_SUCCESS"},
      {-1, "CL_DEVICE_NOT_FOUND"},
      {-13, "CL_MISALIGNED_SUB_BUFFER_OFFSET"},
      {-14, "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"},
      {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
      {-30, "CL_INVALID_VALUE"},
      {-43, "CL_INVALID_BUILD_OPTIONS"},
      {-61, "CL_INVALID_BUFFER_SIZE"},
      {-72, "CL_MAX_SIZE_RESTRICTION_EXCEEDED"},
      // The gap between the two ranges, past the last name, positive and extension codes.
      {-20, "-20"},
      {-25, "-25"},
      {-29, "-29"},
      {-73, "-73"},
      {1, "1"},
      {-1001, "-1001"},
      {INT_MIN, "-2147483648"},
      {INT_MAX, "2147483647"},
  };
  for (const auto& c : cases) EXPECT_EQ(StrErrcode(c.code), c.text) << "code " << c.code;
}

TEST(StrErrcodeTest, EveryNamedCodeHasItsOwnName) {
  std::set<std::string> names;
  for (int code = -100; code <= 100; ++code) {
    const std::string name = StrErrcode(code);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Codes printed as decimal numbers are left out of the set.
    if (name.rfind("CL_", 0) == 0) names.insert(name);
  }
  // Codes 0 to -19 give 20 names and -30 to -72 give 43, together 63. The set merges equal names,
  // so a name used twice makes the count fall short.
  EXPECT_EQ(names.size(), 63u);
}

TEST(GetDataTypeCodeTest, MapsEveryElementType) {
  const struct {
    DataType type;
    const char* text;
  } cases[] = {
      {DataType::kHalf, "half"},
      {DataType::kBFloat, "bhalf"},
      {DataType::kFloat, "float"},
      {DataType::kDouble, "double"},
      {DataType::kInt8, "char"},
      {DataType::kInt16, "short"},
      {DataType::kInt32, "int"},
      {DataType::kInt64, "long"},
      {DataType::kUInt8, "uchar"},
      {DataType::kUInt16, "ushort"},
      {DataType::kUInt32, "uint"},
      {DataType::kUInt64, "ulong"},
      {DataType::kFloat8_e4m3fn, "fp8_e4m3"},
      {DataType::kFloat8_e5m2, "fp8_e5m2"},
      {DataType::kBool, "char"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDataTypeCode(c.type), c.text) << "code " << static_cast<int>(c.type);
  }
}

TEST(GetDataTypeCodeTest, RefusesCodesOutsideTheTable) {
  for (int code : {-1, 15, -2, 100}) {
    try {
      GetDataTypeCode(static_cast<DataType>(code));
      // This records a failure without throwing, so the remaining codes are still tried.
      ADD_FAILURE() << "code " << code << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupport data_type: " + std::to_string(code));
    }
  }
}

TEST(NDRangePrintTest, WritesEverySizeOfTheRange) {
  const struct {
    ::cl::NDRange range;
    const char* text;
  } cases[] = {
      {::cl::NDRange(64, 1, 1), "cl::NDRange(64, 1, 1)"},
      {::cl::NDRange(7, 3), "cl::NDRange(7, 3)"},
      {::cl::NDRange(5), "cl::NDRange(5)"},
      {::cl::NullRange, "cl::NDRange()"},
      {::cl::NDRange(size_t{1} << 40), "cl::NDRange(1099511627776)"},
  };
  // A null range has no dimensions and prints empty brackets. The 2^40 size would be cut short if
  // a size passed through a 32-bit integer on its way to the stream.
  for (const auto& c : cases) {
    std::ostringstream os;
    os << c.range;
    EXPECT_EQ(os.str(), c.text);
  }
}

}  // namespace
}  // namespace cl
}  // namespace mira
