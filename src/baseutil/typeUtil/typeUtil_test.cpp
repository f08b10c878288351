/*
 * Checks the loose conversions, the number parsers and the numbers core beneath them. show turns
 * each conversion result into either its value or "error: " plus the message, so rows for every
 * target type compare as strings through check. The core readers use showReading, which writes the
 * status and then the value. truncations sets the three float-to-integer truncations of one value
 * side by side. The tables list edge values with the exact text expected.
 */
#include "baseutil/typeUtil/typeUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "baseutil/typeUtil/numbers.h"

namespace keel::baseutil::typeUtil {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One conversion result written as text: "value" or "error: message",
// so that tables of every target type read alike.
template <class T>
std::string show(const Expected<T>& r) {
  // Errors are printed first, as "error: " and the message. Floats print in the Value form with
  // the float32 flag set for float results, and integers are widened so that one to_string
  // overload serves every width.
  if (!r) return "error: " + r.error().Message;
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    std::string s;
    AppendFloat(s, *r, std::is_same_v<T, float>, FloatForm::Value);
    return s;
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(*r));
  } else {
    return std::to_string(static_cast<unsigned long long>(*r));
  }
}

// Got is computed while the initializer list is built, so every conversion of a table runs before
// check compares anything; Name labels a mismatch.
struct Case {
  const char* Name;
  std::string Got;
  const char* Want;
};

void check(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
}

// Casts keep the low bits: 300 - 256 = 44, 70000 - 65536 = 4464, and uint64 2^63 read as int64 is
// -2^63. Widening, as uint8 255 to Int, keeps the value.
TEST(Integers, FromIntegersWrapAround) {
  check({
      {"Int8(300)", show(Int8(PlainInt{300})), "44"},
      {"Uint8(-1)", show(Uint8(PlainInt{-1})), "255"},
      {"Uint(-1)", show(Uint(PlainInt{-1})), "18446744073709551615"},
      {"Uint16(70000)", show(Uint16(std::int32_t{70000})), "4464"},
      {"Int64(uint64 2^63)", show(Int64(std::uint64_t{1} << 63)), "-9223372036854775808"},
      {"Int(uint8 255)", show(Int(std::uint8_t{255})), "255"},
      {"Int32(int64 2^32+5)", show(Int32(std::int64_t{(1LL << 32) + 5})), "5"},
      {"Uint64(int8 -2)", show(Uint64(std::int8_t{-2})), "18446744073709551614"},
      {"Int16(uint 65535)", show(Int16(PlainUint{65535})), "-1"},
  });
}

// Truncation saturates at the intermediate width before the cut. Int8 of 300.5 is 300 and then 44.
// Int16 of +Inf saturates at 2^31-1 in int32, whose low 16 bits read as -1. Uint32 of -1.0 passes
// through int64 -1 and wraps to 4294967295. Uint of -1.5 passes through int64 -1 to 2^64-1.
TEST(Integers, FromFloatsTruncateThenCut) {
  check({
      {"Int(-2.7)", show(Int(-2.7)), "-2"},
      {"Int(2.7)", show(Int(2.7)), "2"},
      {"Int8(300.5)", show(Int8(300.5)), "44"},
      {"Uint8(-1.0)", show(Uint8(-1.0)), "255"},
      {"Uint32(-1.0)", show(Uint32(-1.0)), "4294967295"},
      {"Uint(2^63)", show(Uint(0x1p63)), "9223372036854775808"},
      {"Uint64(1.5*2^63)", show(Uint64(0x1.8p63)), "13835058055282163712"},
      {"Uint(-1.5)", show(Uint(-1.5)), "18446744073709551615"},
      {"Int(float32 1.5)", show(Int(1.5f)), "1"},
      // Values beyond the intermediate integer saturate; NaN gives 0.
      {"Int(1e300)", show(Int(1e300)), "9223372036854775807"},
      {"Int(-1e300)", show(Int(-1e300)), "-9223372036854775808"},
      {"Int32(1e10)", show(Int32(1e10)), "2147483647"},
      {"Int32(-1e10)", show(Int32(-1e10)), "-2147483648"},
      {"Uint64(1e30)", show(Uint64(1e30)), "18446744073709551615"},
      {"Int(NaN)", show(Int(kNaN)), "0"},
      {"Uint(NaN)", show(Uint(kNaN)), "0"},
      {"Int16(+Inf)", show(Int16(kInf)), "-1"},
      {"Int64(-Inf)", show(Int64(-kInf)), "-9223372036854775808"},
  });
}

// Only digits with one leading sign parse; a blank, a point, 0x and _ are syntax errors.
// Out-of-range texts fail rather than wrap, while a parsed value is still cut: 200 as int8 is -56.
// The quoted row shows the quote, the newline and an invalid byte escaped in the message.
TEST(Integers, FromTexts) {
  check({
      {"Int(12)", show(Int("12")), "12"},
      {"Int(+12)", show(Int("+12")), "12"},
      {"Int(-12)", show(Int("-12")), "-12"},
      {"Int( 12)", show(Int(" 12")), "error: strconv.ParseInt: parsing \" 12\": invalid syntax"},
      {"Int(12.0)", show(Int("12.0")), "error: strconv.ParseInt: parsing \"12.0\": invalid syntax"},
      {"Int(2^63)", show(Int("9223372036854775808")),
       "error: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"Int(-2^63)", show(Int("-9223372036854775808")), "-9223372036854775808"},
      {"Int(-2^63-1)", show(Int("-9223372036854775809")),
       "error: strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"Int()", show(Int("")), "error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"Int(-)", show(Int("-")), "error: strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"Int(0x10)", show(Int("0x10")), "error: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"Int(1_000)", show(Int("1_000")), "error: strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"Int(quoted)", show(Int("a\"\n\xff")), "error: strconv.ParseInt: parsing \"a\\\"\\n\\xff\": invalid syntax"},
      {"Int8(200)", show(Int8("200")), "-56"},
      {"Int8(300)", show(Int8("300")), "44"},
      {"Uint(-1)", show(Uint("-1")), "error: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"Uint(+1)", show(Uint("+1")), "error: strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"Uint64(max)", show(Uint64("18446744073709551615")), "18446744073709551615"},
      {"Uint64(max+1)", show(Uint64("18446744073709551616")),
       "error: strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"Uint16(70000)", show(Uint16("70000")), "4464"},
  });
}

// uint64 max rounds to the double 2^64, printed 18446744073709552000, and 2^24+1 rounds once to
// 16777216. 1e-400 underflows to 0 with no error while 1e400 fails. Every text failure, signed nan
// and hex without p included, gives the same string convert error.
TEST(Floats, Conversions) {
  check({
      {"Float64(int -3)", show(Float64(PlainInt{-3})), "-3"},
      {"Float64(uint64 max)", show(Float64(std::numeric_limits<std::uint64_t>::max())), "18446744073709552000"},
      {"Float32(2^24+1)", show(Float32(PlainInt{16777217})), "16777216"},
      {"Float32(float64 0.1)", show(Float32(0.1)), "0.1"},
      {"Float32(1e300)", show(Float32(1e300)), "+Inf"},
      {"Float64(float32 0.1)", show(Float64(0.1f)), "0.10000000149011612"},
      {"Float64(text)", show(Float64("1.5")), "1.5"},
      {"Float64(-.5e-3)", show(Float64("-.5e-3")), "-0.0005"},
      {"Float64(5.)", show(Float64("5.")), "5"},
      {"Float64(hex)", show(Float64("0x1.8p3")), "12"},
      {"Float64(HEX)", show(Float64("-0X1P-2")), "-0.25"},
      {"Float64(inf)", show(Float64("inf")), "+Inf"},
      {"Float64(-Infinity)", show(Float64("-Infinity")), "-Inf"},
      {"Float64(NaN)", show(Float64("NaN")), "NaN"},
      {"Float64(1e-400)", show(Float64("1e-400")), "0"},
      {"Float32(text)", show(Float32("3.4e38")), "3.4e+38"},
      {"Float32(text 1e39)", show(Float32("1e39")), "+Inf"},
      {"Float64(abc)", show(Float64("abc")), "error: string convert error"},
      {"Float64(1e400)", show(Float64("1e400")), "error: string convert error"},
      {"Float64(hex without p)", show(Float64("0x1.8")), "error: string convert error"},
      {"Float64(nan(1))", show(Float64("nan(1)")), "error: string convert error"},
      {"Float64(+nan)", show(Float64("+nan")), "error: string convert error"},
      {"Float64(infin)", show(Float64("infin")), "error: string convert error"},
      {"Float64(1e)", show(Float64("1e")), "error: string convert error"},
      {"Float64( 1)", show(Float64(" 1")), "error: string convert error"},
      {"Float64(++1)", show(Float64("++1")), "error: string convert error"},
      {"Float64()", show(Float64("")), "error: string convert error"},
      {"Float32(bool)", show(Float32(true)), "error: val is not base type"},
  });
}

// Signed values must be above 0, so -5 and "-1" are false. Floats are truncated first, so 0.9 and
// "0.5" are false and 1.5 is true. "3" is not a listed text, so it is read as a float. tRuE and
// yes match neither the lists nor float syntax.
TEST(Bool, Conversions) {
  check({
      {"Bool(true)", show(Bool(true)), "true"},
      {"Bool(uint 5)", show(Bool(PlainUint{5})), "true"},
      {"Bool(uint8 0)", show(Bool(std::uint8_t{0})), "false"},
      {"Bool(int -5)", show(Bool(PlainInt{-5})), "false"},
      {"Bool(int 1)", show(Bool(std::int16_t{1})), "true"},
      {"Bool(0.9)", show(Bool(0.9)), "false"},
      {"Bool(1.5)", show(Bool(1.5)), "true"},
      {"Bool(-2.0)", show(Bool(-2.0)), "false"},
      {"Bool(NaN)", show(Bool(kNaN)), "false"},
      {"Bool(T)", show(Bool("T")), "true"},
      {"Bool(True)", show(Bool("True")), "true"},
      {"Bool(TRUE)", show(Bool("TRUE")), "true"},
      {"Bool(1)", show(Bool("1")), "true"},
      {"Bool(f)", show(Bool("f")), "false"},
      {"Bool(False)", show(Bool("False")), "false"},
      {"Bool(3)", show(Bool("3")), "true"},
      {"Bool(0.5)", show(Bool("0.5")), "false"},
      {"Bool(-1)", show(Bool("-1")), "false"},
      {"Bool(tRuE)", show(Bool("tRuE")), "error: string convert error"},
      {"Bool(yes)", show(Bool("yes")), "error: string convert error"},
      {"Bool(list)", show(Bool(List{})), "error: val is not base type"},
  });
}

// Floats never use an exponent here: 1e21 prints 22 digits and 1e-7 prints 0.0000001. Texts come
// back untouched, blanks included, and bools and maps are refused.
TEST(String, Conversions) {
  check({
      {"String(int -12)", show(String(PlainInt{-12})), "-12"},
      {"String(uint64 max)", show(String(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615"},
      {"String(float32 0.1)", show(String(0.1f)), "0.1"},
      {"String(1e21)", show(String(1e21)), "1000000000000000000000"},
      {"String(1e-7)", show(String(1e-7)), "0.0000001"},
      {"String(NaN)", show(String(kNaN)), "NaN"},
      {"String(-Inf)", show(String(-kInf)), "-Inf"},
      {"String(+Inf float32)", show(String(std::numeric_limits<float>::infinity())), "+Inf"},
      {"String(text)", show(String("  as is ")), "  as is "},
      {"String(true)", show(String(true)), "error: val is not base type"},
      {"String(map)", show(String(MapData{})), "error: val is not base type"},
  });
}

TEST(Conversions, EmptyAndForeignValues) {
  const AnyValue nil;
  const AnyValue record = Record{"R", {{"A", PlainInt{1}}}};
  // These are all the numbers Convert accepts. For each, an empty value fails with val is nil and
  // a record with val is not base type, and the failed value still carries the target kind.
  for (int kind : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 24}) {
    SCOPED_TRACE(kind);
    Converted r = Convert(nil, kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "val is nil");
    Converted f = Convert(record, kind);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message, "val is not base type");
    EXPECT_EQ(static_cast<int>(f->kind()), kind);  // the zero, wrapped in the target kind
  }
  // bool is taken by Bool only
  EXPECT_EQ(show(Int(true)), "error: val is not base type");
  EXPECT_EQ(show(Float64(false)), "error: val is not base type");
}

TEST(Convert, WrapsTheResultInTheTargetKind) {
  // Kind numbers used below are 1 Bool, 2 Int, 6 Int64, 7 Uint, 11 Uint64, 13 Float32 and 24
  // String. Failures hold the zero of the target: 0.0f for Float32, uint16 0 for Uint16, and an
  // empty text for String.
  Converted ok = Convert("200", Kind::Int8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, AnyValue(std::int8_t{-56}));

  EXPECT_EQ(*Convert("7", 2), AnyValue(PlainInt{7}));
  EXPECT_EQ(*Convert("7", 6), AnyValue(std::int64_t{7}));
  EXPECT_EQ(*Convert("7", 7), AnyValue(PlainUint{7}));
  EXPECT_EQ(*Convert("7", 11), AnyValue(std::uint64_t{7}));
  EXPECT_EQ(*Convert("0.1", 13), AnyValue(0.1f));
  EXPECT_EQ(*Convert("true", 1), AnyValue(true));
  EXPECT_EQ(*Convert(PlainInt{5}, 24), AnyValue("5"));

  Converted bad = Convert("abc", Kind::Float32);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "string convert error");
  EXPECT_EQ(*bad, AnyValue(0.0f));

  Converted badInt = Convert("x", Kind::Uint16);
  EXPECT_EQ(badInt.error().Message, "strconv.ParseUint: parsing \"x\": invalid syntax");
  EXPECT_EQ(*badInt, AnyValue(std::uint16_t{0}));
  EXPECT_EQ(*Convert(AnyValue(), Kind::String), AnyValue(std::string()));
}

TEST(Convert, RefusesOtherKinds) {
  struct KindCase {
    int Kind;
    const char* Want;
  };
  // Numbers outside the accepted list fail with the kind name or kind<n> and hold an empty value.
  // This covers numbers in the enum (0, 12, 23, 25) and numbers outside it (99, -1).
  for (const KindCase& c : {KindCase{25, "Unknown DataType:struct"}, KindCase{99, "Unknown DataType:kind99"},
                            KindCase{0, "Unknown DataType:invalid"}, KindCase{12, "Unknown DataType:uintptr"},
                            KindCase{23, "Unknown DataType:slice"}, KindCase{-1, "Unknown DataType:kind-1"}}) {
    Converted r = Convert("1", c.Kind);
    ASSERT_FALSE(r) << c.Kind;
    EXPECT_EQ(r.error().Message, c.Want);
    EXPECT_TRUE(r->IsEmpty());
  }
}

TEST(MapInt, LooksUpAndConverts) {
  // 42.9 is truncated to 42 by Int, a text under a key reports ParseInt's error, and a missing key
  // is named in its message.
  MapData m{{"n", 42.9}, {"s", "x"}};
  EXPECT_EQ(show(Int(m, "n")), "42");
  EXPECT_EQ(show(Int(m, "s")), "error: strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(show(Int(m, "absent")), "error: key not found: absent");
}

// ---- the numbers core

// A reading written as text: "<status> <value>", the value in hexadecimal
// float form for doubles so that every bit (and the sign of zero) shows.
std::string showReading(const NumberReading<double>& r) {
  // The names follow the order of NumberStatus and are indexed by its value. %a shows every bit
  // and the sign of zero, and prints infinity as inf.
  static constexpr const char* kNames[] = {"Ok", "Syntax", "Underflow", "Overflow"};
  char v[64];
  std::snprintf(v, sizeof v, "%a", r.Value);
  return std::string(kNames[static_cast<int>(r.Status)]) + " " + v;
}

template <class T>
std::string showReading(const NumberReading<T>& r) {
  // Integer readings print in decimal. The double overload is a non-template exact match, so it is
  // the one chosen for double readings.
  static constexpr const char* kNames[] = {"Ok", "Syntax", "Underflow", "Overflow"};
  return std::string(kNames[static_cast<int>(r.Status)]) + " " + std::to_string(r.Value);
}

TEST(Numbers, ReadFloat) {
  struct FloatCase {
    const char* Text;
    FloatBase Base;
    const char* Want;
  };
  constexpr FloatBase D = FloatBase::Decimal, H = FloatBase::Hex;
  // Notable rows: 2^53+1 lies halfway between two doubles and rounds to the even 2^53. A zero
  // mantissa stays Ok whatever its exponent. 1000e306 and 0.001e312 both land past the range once
  // the position of the first nonzero digit is counted. Hex aB is 171, printed 0x1.56p+7. 2^-1074
  // is the smallest subnormal, while 2^-1080 underflows.
  const FloatCase cases[] = {
      {"0", D, "Ok 0x0p+0"},
      {"1.5", D, "Ok 0x1.8p+0"},
      {".5", D, "Ok 0x1p-1"},
      {"5.", D, "Ok 0x1.4p+2"},
      {"1e3", D, "Ok 0x1.f4p+9"},
      {"1E+3", D, "Ok 0x1.f4p+9"},
      {"2.5e-1", D, "Ok 0x1p-2"},
      {"0.1", D, "Ok 0x1.999999999999ap-4"},
      // Beyond the short path: 2^53+1 rounds to even; long mantissas and
      // exponents are read exactly as well.
      {"9007199254740993", D, "Ok 0x1p+53"},
      {"123456789012345678901234567890", D, "Ok 0x1.8ee90ff6c373ep+96"},
      {"1e23", D, "Ok 0x1.52d02c7e14af6p+76"},
      {"0e999999999", D, "Ok 0x0p+0"},
      {"0.000e-99999999999", D, "Ok 0x0p+0"},
      // The edges of the range: subnormals are values; what rounds to zero
      // underflows, what rounds past the largest double overflows.
      {"4.9e-324", D, "Ok 0x0.0000000000001p-1022"},
      {"2e-324", D, "Underflow 0x0p+0"},
      {"1e-400", D, "Underflow 0x0p+0"},
      {"0.00001e-99999999999", D, "Underflow 0x0p+0"},
      {"1.7976931348623157e308", D, "Ok 0x1.fffffffffffffp+1023"},
      {"1.8e308", D, "Overflow inf"},
      {"1000e306", D, "Overflow inf"},
      {"1e99999999999", D, "Overflow inf"},
      {"0.001e312", D, "Overflow inf"},
      // Only the unsigned number itself: no sign, words, blanks or prefix.
      {"", D, "Syntax 0x0p+0"},
      {".", D, "Syntax 0x0p+0"},
      {"1..2", D, "Syntax 0x0p+0"},
      {"1.2.3", D, "Syntax 0x0p+0"},
      {"e5", D, "Syntax 0x0p+0"},
      {".e5", D, "Syntax 0x0p+0"},
      {"1e", D, "Syntax 0x0p+0"},
      {"1e+", D, "Syntax 0x0p+0"},
      {"1e5.0", D, "Syntax 0x0p+0"},
      {"+1", D, "Syntax 0x0p+0"},
      {"-1", D, "Syntax 0x0p+0"},
      {" 1", D, "Syntax 0x0p+0"},
      {"1 ", D, "Syntax 0x0p+0"},
      {"inf", D, "Syntax 0x0p+0"},
      {"nan", D, "Syntax 0x0p+0"},
      {"0x1p3", D, "Syntax 0x0p+0"},
      {"1p3", D, "Syntax 0x0p+0"},
      // Hexadecimal mantissas with their required binary exponent.
      {"1p3", H, "Ok 0x1p+3"},
      {"1.8P1", H, "Ok 0x1.8p+1"},
      {"aBp0", H, "Ok 0x1.56p+7"},
      {".8p1", H, "Ok 0x1p+0"},
      {"1p-1074", H, "Ok 0x0.0000000000001p-1022"},
      {"1p-1080", H, "Underflow 0x0p+0"},
      {"1p1024", H, "Overflow inf"},
      {"1", H, "Syntax 0x0p+0"},
      {"1p", H, "Syntax 0x0p+0"},
      {"1e3", H, "Syntax 0x0p+0"},
      {"g1p0", H, "Syntax 0x0p+0"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(showReading(ReadFloat(c.Text, c.Base)), c.Want) << '"' << c.Text << '"' << (c.Base == H ? " hex" : "");
  }
}

TEST(Numbers, ReadIntegers) {
  // -0 reads as 0, and 2^63 fits only with a minus sign. When a text holds both an overflow and a
  // bad byte, whichever comes first from the left is reported.
  const std::pair<const char*, const char*> signedCases[] = {
      {"0", "Ok 0"},
      {"-0", "Ok 0"},
      {"+5", "Ok 5"},
      {"-42", "Ok -42"},
      {"9223372036854775807", "Ok 9223372036854775807"},
      {"-9223372036854775808", "Ok -9223372036854775808"},
      {"9223372036854775808", "Overflow 0"},
      {"-9223372036854775809", "Overflow 0"},
      {"18446744073709551616", "Overflow 0"},
      // The first fault from the left decides.
      {"99999999999999999999x", "Overflow 0"},
      {"x99999999999999999999", "Syntax 0"},
      {"", "Syntax 0"},
      {"-", "Syntax 0"},
      {"+-1", "Syntax 0"},
      {" 1", "Syntax 0"},
      {"1 ", "Syntax 0"},
      {"0x10", "Syntax 0"},
      {"1.0", "Syntax 0"},
  };
  for (const auto& [text, want] : signedCases) EXPECT_EQ(showReading(ReadInt64(text)), want) << '"' << text << '"';

  const std::pair<const char*, const char*> unsignedCases[] = {
      {"0", "Ok 0"},
      {"18446744073709551615", "Ok 18446744073709551615"},
      {"18446744073709551616", "Overflow 0"},
      {"+1", "Syntax 0"},
      {"-1", "Syntax 0"},
      {"", "Syntax 0"},
  };
  for (const auto& [text, want] : unsignedCases) EXPECT_EQ(showReading(ReadUint64(text)), want) << '"' << text << '"';
}

// The three truncations of one value, as "checked saturating zero".
template <class T>
std::string truncations(double d) {
  // Writes the checked result (or none), the saturating result and the zero-on-failure result of
  // one value, in that order.
  const std::optional<T> checked = TruncateChecked<T>(d);
  return (checked ? std::to_string(*checked) : std::string("none")) + " " + std::to_string(TruncateSaturating<T>(d)) +
         " " + std::to_string(TruncateOrZero<T>(d));
}

TEST(Numbers, Truncations) {
  struct TruncCase {
    const char* Name;
    std::string Got;
    const char* Want;
  };
  // Truncation happens before the range check, so 2^31-0.5 and -2^31-0.5 fit int32 and -0.5 fits
  // uint64 as 0, while 2^31 and -2^31-1 do not. 2^64-2048 is the largest double below 2^64 and
  // fits uint64.
  const TruncCase cases[] = {
      {"int32 1.9", truncations<std::int32_t>(1.9), "1 1 1"},
      {"int32 -1.9", truncations<std::int32_t>(-1.9), "-1 -1 -1"},
      {"int32 2^31-0.5", truncations<std::int32_t>(2147483647.5), "2147483647 2147483647 2147483647"},
      {"int32 2^31", truncations<std::int32_t>(0x1p31), "none 2147483647 0"},
      {"int32 -2^31-0.5", truncations<std::int32_t>(-2147483648.5), "-2147483648 -2147483648 -2147483648"},
      {"int32 -2^31-1", truncations<std::int32_t>(-2147483649.0), "none -2147483648 0"},
      {"int32 NaN", truncations<std::int32_t>(kNaN), "none 0 0"},
      {"int32 +Inf", truncations<std::int32_t>(kInf), "none 2147483647 0"},
      {"int32 -Inf", truncations<std::int32_t>(-kInf), "none -2147483648 0"},
      {"int64 -2^63", truncations<std::int64_t>(-0x1p63),
       "-9223372036854775808 -9223372036854775808 -9223372036854775808"},
      {"int64 2^63", truncations<std::int64_t>(0x1p63), "none 9223372036854775807 0"},
      {"int64 1e300", truncations<std::int64_t>(1e300), "none 9223372036854775807 0"},
      {"int64 -1e300", truncations<std::int64_t>(-1e300), "none -9223372036854775808 0"},
      {"uint64 -0.5", truncations<std::uint64_t>(-0.5), "0 0 0"},
      {"uint64 -1", truncations<std::uint64_t>(-1.0), "none 0 0"},
      {"uint64 2^64-2048", truncations<std::uint64_t>(0x1.fffffffffffffp63),
       "18446744073709549568 18446744073709549568 18446744073709549568"},
      {"uint64 2^64", truncations<std::uint64_t>(0x1p64), "none 18446744073709551615 0"},
      {"uint8 255.9", truncations<std::uint8_t>(255.9), "255 255 255"},
      {"uint8 256", truncations<std::uint8_t>(256.0), "none 255 0"},
      {"int8 -128.5", truncations<std::int8_t>(-128.5), "-128 -128 -128"},
      {"int8 -129", truncations<std::int8_t>(-129.0), "none -128 0"},
  };
  for (const TruncCase& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
}

}  // namespace
}  // namespace keel::baseutil::typeUtil
