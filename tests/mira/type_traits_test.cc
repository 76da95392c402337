/*
 * Pins down the data type helper: promotion of two types, then size, signedness, accumulation type
 * and limit texts, and last the codes it refuses. Expected promotions are computed from a rank
 * order, while the other properties come from a table with one row per type. Both parts loop over
 * many types, so failure messages carry the type names. A new data type has to be added to the
 * rank order, the row table and the full list for these checks to reach it.
 */
#include "mira/type_traits.h"

#include "common/expect_throw.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace mira {
namespace {

using T = DataType;
constexpr T kAll[] = {T::kHalf,  T::kBFloat, T::kFloat,  T::kDouble, T::kInt8,
                      T::kInt16, T::kInt32,  T::kInt64,  T::kUInt8,  T::kUInt16,
                      T::kUInt32, T::kUInt64, T::kFloat8_e4m3fn, T::kFloat8_e5m2, T::kBool};

using testing::ExpectThrowWith;

TEST(TypeTraits, PromotionIsSymmetricAndFollowsTheRanks) {
  // Rank order from bool to double; anything below int32's successor collapses to int32.
  const T order[] = {T::kBool,   T::kInt8,  T::kUInt8, T::kInt16,        T::kUInt16,
                     T::kInt32,  T::kUInt32, T::kInt64, T::kUInt64,      T::kFloat8_e4m3fn,
                     T::kFloat8_e5m2, T::kHalf, T::kBFloat, T::kFloat, T::kDouble};
  // Each ordered pair is tried, including a type with itself. The higher rank wins, except that
  // indexes 0 to 5 all give kInt32: kInt8 with kUInt16 has maximum index 4, so kInt32 is expected,
  // while kUInt32 at index 6 stays as it is.
  for (int i = 0; i < 15; ++i) {
    for (int j = 0; j < 15; ++j) {
      T a = order[i], b = order[j];
      T got = TypeTraitsHelper::TypePromote(a, b);
      EXPECT_EQ(got, TypeTraitsHelper::TypePromote(b, a));
      T want = std::max(i, j) < 6 ? T::kInt32 : order[std::max(i, j)];
      EXPECT_EQ(got, want) << TypeTraitsHelper::Str(a) << " with " << TypeTraitsHelper::Str(b);
    }
  }
  EXPECT_EQ(TypeTraitsHelper::TypePromote(T::kUInt32, T::kInt8), T::kUInt32);
  EXPECT_EQ(TypeTraitsHelper::TypePromote(T::kBool, T::kBool), T::kInt32);
  // Rank beats width: an 8-bit float wins over a 64-bit integer.
  EXPECT_EQ(TypeTraitsHelper::TypePromote(T::kFloat8_e4m3fn, T::kInt64), T::kFloat8_e4m3fn);
  ExpectThrowWith<std::invalid_argument>(
      [] { TypeTraitsHelper::TypePromote(T::kUnknown, T::kFloat); }, "Str unsupport data type: -1");
}

TEST(TypeTraits, TablesAndLimitTexts) {
  struct Row {
    T type;
    int64_t size;
    bool integral;
    bool is_signed;
    T accum;
    const char* max;
    const char* min;
  };
  // For the 16-bit and 8-bit floats the limit texts are encoded bits written as integers, not
  // values. The minimum is the maximum with the sign bit set: kHalf has 31743 + 32768 = 64511, and
  // kFloat8_e5m2 has 123 + 128 = 251. The 64-bit integers and kUInt32 carry a literal suffix, the
  // other integer rows none.
  const Row rows[] = {
      {T::kHalf, 2, false, true, T::kFloat, "31743", "64511"},
      {T::kBFloat, 2, false, true, T::kFloat, "32639", "65407"},
      {T::kInt8, 1, true, true, T::kInt32, "127", "-128"},
      {T::kInt32, 4, true, true, T::kInt64, "2147483647", "-2147483648"},
      {T::kInt64, 8, true, true, T::kInt64, "9223372036854775807ll", "-9223372036854775808ll"},
      {T::kUInt8, 1, true, false, T::kInt32, "255", "0"},
      {T::kUInt32, 4, true, false, T::kInt64, "4294967295u", "0u"},
      {T::kUInt64, 8, true, false, T::kUInt64, "18446744073709551615ull", "0ull"},
      {T::kFloat8_e4m3fn, 1, false, true, T::kFloat, "126", "254"},
      {T::kFloat8_e5m2, 1, false, true, T::kFloat, "123", "251"},
      {T::kBool, 1, false, true, T::kInt32, "1", "0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(TypeTraitsHelper::Str(r.type));
    EXPECT_EQ(TypeTraitsHelper::GetSize(r.type), r.size);
    EXPECT_EQ(TypeTraitsHelper::GetBits(r.type), 8 * r.size);
    // The second argument decides whether kBool counts as integral; with false it does not, which
    // is why its row says false.
    EXPECT_EQ(TypeTraitsHelper::IsIntegral(r.type, false), r.integral);
    EXPECT_EQ(TypeTraitsHelper::IsSigned(r.type), r.is_signed);
    EXPECT_EQ(TypeTraitsHelper::GetAccumType(r.type), r.accum);
    EXPECT_EQ(TypeTraitsHelper::GetMaxValueStr(r.type), r.max);
    EXPECT_EQ(TypeTraitsHelper::GetMinValueStr(r.type), r.min);
  }
  EXPECT_TRUE(TypeTraitsHelper::IsIntegral(T::kBool, true));
  EXPECT_FALSE(TypeTraitsHelper::IsFloattingPoint(T::kBool));
  EXPECT_TRUE(TypeTraitsHelper::IsFloattingPoint(T::kFloat8_e5m2));
  // kFloat is written in fixed notation with an f suffix, unlike the narrower floats in the table.
  EXPECT_EQ(TypeTraitsHelper::GetMaxValueStr(T::kFloat),
            "340282346638528859811704183484516925440.000000f");
  std::string dmax = TypeTraitsHelper::GetMaxValueStr(T::kDouble);
  EXPECT_EQ(dmax.size(), 309u + 7u);  // 309 digits, the point and six zeros, no suffix
  // The minimum is the most negative finite value, not the smallest positive one.
  EXPECT_EQ(TypeTraitsHelper::GetMinValueStr(T::kDouble), "-" + dmax);
  std::ostringstream os;
  os << T::kFloat8_e5m2;
  EXPECT_EQ(os.str(), "DataType::kFloat8_e5m2");
}

TEST(TypeTraits, RefusesCodesOutsideItsTable) {
  // kUnknown has size 0 without an exception, but a code that is no listed type throws. The other
  // queries below reject kUnknown as well, so a size of 0 does not mean they can be called.
  EXPECT_EQ(TypeTraitsHelper::GetSize(T::kUnknown), 0);
  EXPECT_EQ(TypeTraitsHelper::GetBits(T::kUnknown), 0);
  ExpectThrowWith<std::invalid_argument>([] { TypeTraitsHelper::GetSize(static_cast<T>(15)); },
                                         "Unsupport data type: 15");
  ExpectThrowWith<std::invalid_argument>([] { TypeTraitsHelper::IsSigned(T::kUnknown); },
                                         "Unsupport data type: -1");
  ExpectThrowWith<std::invalid_argument>([] { TypeTraitsHelper::GetAccumType(T::kUnknown); },
                                         "Unsupport data type: -1");
  ExpectThrowWith<std::invalid_argument>([] { TypeTraitsHelper::Str(T::kUnknown); },
                                         "Str unsupport data type: -1");
  // kInt16 and kUInt16 have no row in the table above, so this loop is what covers their maximum
  // text.
  for (T t : kAll) EXPECT_NO_THROW(TypeTraitsHelper::GetMaxValueStr(t));
}

}  // namespace
}  // namespace mira
