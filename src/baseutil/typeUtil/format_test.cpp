/*
 * Checks the formatting helpers against tables of exact expected texts: Sprintf for verbs, flags,
 * widths, precision, nested containers and the markers it writes for missing, extra and unsuitable
 * arguments; FormatValue and AppendFloat for float layouts; NarrowToFloat for rounding and
 * saturation. Each loop sets SCOPED_TRACE to its row's format or expected text, so a failed
 * comparison names the row.
 */
#include "baseutil/typeUtil/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace keel::baseutil::typeUtil {
namespace {

// One Sprintf row; a null Want marks a row whose output is only bounded in size and not compared,
// since a cut width has no single exact text.
struct FormatCase {
  const char* Format;
  std::vector<AnyValue> Args;
  const char* Want;
};

TEST(Sprintf, VerbsAndMarkers) {
  // The markers work like this: a missing argument leaves %!verb(MISSING) in its place, arguments
  // left over are listed after the whole output in one %!(EXTRA type=value, ...) group, and a verb
  // that does not suit its argument gives %!verb(type=value). A width on a list pads each element,
  // so [%3d] of 1 and 22 gives [[  1  22]].
  const FormatCase cases[] = {
      {"plain text", {}, "plain text"},
      {"", {}, ""},
      {"a%sb", {"X"}, "aXb"},
      {"%d|%d|%d",
       {PlainInt{-5}, std::uint8_t{200}, std::uint64_t{18446744073709551615u}},
       "-5|200|18446744073709551615"},
      {"%v %v %v", {true, false, AnyValue()}, "true false <nil>"},
      {"100%%", {}, "100%"},
      {"%%%d", {PlainInt{3}}, "%3"},
      // missing and extra arguments
      {"%s and %d", {"one"}, "one and %!d(MISSING)"},
      {"%v", {}, "%!v(MISSING)"},
      {"x", {PlainInt{5}, "a", AnyValue()}, "x%!(EXTRA int=5, string=a, <nil>)"},
      {"%s", {"a", std::int8_t{-1}}, "a%!(EXTRA int8=-1)"},
      // verbs that do not suit their argument
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {PlainInt{5}}, "%!s(int=5)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%d", {AnyValue()}, "%!d(<nil>)"},
      {"%x", {std::int32_t{7}}, "%!x(int32=7)"},
      {"%\xE4\xB8\xAD", {PlainInt{1}}, "%!\xE4\xB8\xAD(int=1)"},
      // a "%" at the end, with or without flags
      {"abc%", {}, "abc%!(NOVERB)"},
      {"abc%-5", {}, "abc%!(NOVERB)"},
      // containers apply the verb to their elements
      {"%v", {List{PlainInt{1}, "a", List{true}}}, "[1 a [true]]"},
      {"%d", {List{PlainInt{1}, PlainInt{2}}}, "[1 2]"},
      {"%d", {List{"a"}}, "[%!d(string=a)]"},
      {"%v", {MapData{{"k2", 2.5}, {"k", AnyValue()}}}, "map[k:<nil> k2:2.5]"},
      {"%v", {List{}}, "[]"},
      {"%v", {MapData{}}, "map[]"},
      {"%v",
       {Record{"Resp", {{"Code", std::int64_t{-7}}, {"Message", "x y"}, {"Value", AnyValue()}}}},
       "{-7 x y <nil>}"},
      {"%v", {Record{"Outer", {{"In", Record{"In", {{"A", PlainInt{1}}}}}, {"L", List{1.0}}}}}, "{{1} [1]}"},
      {"x", {Record{"Resp", {}}}, "x%!(EXTRA Resp={})"},
      {"x", {List{PlainInt{1}}}, "x%!(EXTRA []interface {}=[1])"},
      // widths, flags and precision
      {"[%5d]", {PlainInt{42}}, "[   42]"},
      {"[%-5d]", {PlainInt{42}}, "[42   ]"},
      {"[%05d]", {PlainInt{-42}}, "[-0042]"},
      {"[%+d]", {PlainInt{42}}, "[+42]"},
      {"[%4s]", {"\xE4\xB8\xAD"}, "[   \xE4\xB8\xAD]"},
      {"[%.2s]", {"中文abc"}, "[中文]"},
      {"[%3d]", {List{PlainInt{1}, PlainInt{22}}}, "[[  1  22]]"},
      // a width that would need gigabytes is cut
      {"%99999999999999999999d", {PlainInt{1}}, nullptr},
      // Chinese formats with full-width punctuation pass through untouched
      {"url:%s,读取数据出错，错误信息为：%s", {"/a?b=1", "EOF"}, "url:/a?b=1,读取数据出错，错误信息为：EOF"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.Format);
    std::string got = Sprintf(c.Format, std::span<const AnyValue>(c.Args));
    // For the huge width, only a bound of 70000 bytes and the argument's digit as the last byte
    // are checked, so the cut padding still comes before a right-aligned value.
    if (c.Want == nullptr) {
      EXPECT_LE(got.size(), 70000u);
      EXPECT_EQ(got.back(), '1');
    } else {
      EXPECT_EQ(got, c.Want);
    }
  }
}

// Each value prints as the shortest text that reads back as the same value. Positional form runs
// from 1e-4 up to below 1e21, and exponent form with at least two exponent digits is used outside
// that range (0.00001 gives 1e-05, 1e21 gives 1e+21). Float values use float32 digits, so the
// largest float prints 3.4028235e+38.
TEST(FormatValue, Floats) {
  struct Case {
    AnyValue Value;
    const char* Want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-100, "1e-100"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {3.4028234663852886e38f, "3.4028235e+38"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(FormatValue(c.Value), c.Want);
  }
}

// Both layouts print the same digits and differ only in the exponent. Json switches to an exponent
// below 1e-6 and from 1e21, with no padding (1e-7), while Positional never uses one. Is32 selects
// float32 digits, so the same bits of 0.1f print 0.1 with it and 0.10000000149011612 without.
TEST(AppendFloat, LayoutsDifferOnlyInExponentRules) {
  struct Case {
    double Value;
    bool Is32;
    const char* Json;
    const char* Positional;
  };
  const Case cases[] = {
      {1e-7, false, "1e-7", "0.0000001"},
      {0.000001, false, "0.000001", "0.000001"},
      {1e21, false, "1e+21", "1000000000000000000000"},
      {1e20, false, "100000000000000000000", "100000000000000000000"},
      {-1.25e-10, false, "-1.25e-10", "-0.000000000125"},
      {static_cast<double>(0.1f), true, "0.1", "0.1"},
      {static_cast<double>(0.1f), false, "0.10000000149011612", "0.10000000149011612"},
      {static_cast<double>(1e21f), true, "1e+21", "1000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Positional);
    std::string json, pos;
    AppendFloat(json, c.Value, c.Is32, FloatForm::Json);
    AppendFloat(pos, c.Value, c.Is32, FloatForm::Positional);
    EXPECT_EQ(json, c.Json);
    EXPECT_EQ(pos, c.Positional);
  }
}

// Narrowing rounds to the nearest float, turns values past the float range into an infinity of the
// same sign, and keeps NaN as NaN.
TEST(NarrowToFloat, RoundsAndSaturatesToInfinity) {
  EXPECT_EQ(NarrowToFloat(0.1), 0.1f);
  EXPECT_EQ(NarrowToFloat(3.4028235e38), std::numeric_limits<float>::max());  // below the midpoint
  EXPECT_TRUE(std::isinf(NarrowToFloat(3.41e38)));
  EXPECT_TRUE(std::isinf(NarrowToFloat(-1e300)));
  EXPECT_LT(NarrowToFloat(-1e300), 0.0f);
  EXPECT_TRUE(std::isnan(NarrowToFloat(std::nan(""))));
}

}  // namespace
}  // namespace keel::baseutil::typeUtil
