/*
 * Tests for the JSON encoder and decoder, each checking exact output text or decoded values
 * against tables, pseudo-random inputs or the C library's `strtod`. Marshal tests cover scalar,
 * float, string and container encodings, non-finite errors, appending to existing text, and
 * escaping at every offset in both web-safe and minimal modes. Unmarshal tests cover values,
 * correct rounding of numbers, error messages and the nesting-depth limit. A final test encodes
 * decoded documents and expects the original text back.
 */
#include "baseutil/jsonUtil/jsonUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "baseutil/typeUtil/format.h"

namespace keel::baseutil::jsonUtil {
namespace {

using typeUtil::List;
using typeUtil::MapData;
using typeUtil::PlainInt;
using typeUtil::Record;

// The UTF-8 bytes of U+FFFD, the replacement character that decoding puts in place of bad bytes
// and lone surrogates.
constexpr const char* kFFFD = "\xEF\xBF\xBD";

// On error this records a non-fatal failure with the encoder's message and returns an empty
// string, so the test goes on and the caller's comparison fails as well.
std::string mustMarshal(const AnyValue& v) {
  auto r = Marshal(v);
  if (!r) {
    ADD_FAILURE() << r.error().Message;
    return "";
  }
  return *r;
}

// Like mustMarshal, but an error yields a null AnyValue.
AnyValue mustUnmarshal(std::string_view text) {
  auto r = Unmarshal(text);
  if (!r) {
    ADD_FAILURE() << r.error().Message;
    return AnyValue();
  }
  return *r;
}

TEST(Marshal, Encodings) {
  struct Case {
    AnyValue Value;
    const char* Want;
  };
  const Case cases[] = {
      {AnyValue(), "null"},
      {true, "true"},
      {false, "false"},
      {std::int8_t{-5}, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {PlainInt{0}, "0"},
      // floats
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {123456789.0, "123456789"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-3.0, "-3"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {123456792.0f, "123456790"},
      {0.1f, "0.1"},
      {1.5e-300, "1.5e-300"},
      {-2.5, "-2.5"},
      // strings
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      // clang-format off
      {"\n\r\t\b\f\x01\x1f\x7f", R"("\n\r\t\u0008\u000c\u0001\u001f)" "\x7f\""},
      // clang-format on
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"中文 \xF0\x9F\x98\x80", "\"中文 \xF0\x9F\x98\x80\""},
      // clang-format off
      {"a\xFF" "b", R"("a\ufffdb")"},
      // clang-format on
      {"cut\xE4\xB8", R"("cut\ufffd\ufffd")"},
      {"sur\xED\xA0\x80", R"("sur\ufffd\ufffd\ufffd")"},
      {"over\xC0\x80", R"("over\ufffd\ufffd")"},
      {"big\xF4\x90\x80\x80", R"("big\ufffd\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
      // containers
      {List{}, "[]"},
      {List{PlainInt{1}, "a", AnyValue(), List{true}}, R"([1,"a",null,[true]])"},
      {MapData{}, "{}"},
      {MapData{{"b", PlainInt{2}}, {"a", PlainInt{1}}, {"B", 0.5}, {"\xC3\xA9", 0.0}},
       "{\"B\":0.5,\"a\":1,\"b\":2,\"\xC3\xA9\":0}"},
      {Record{"ResponseObject",
              {{"Code", std::int64_t{-7}},
               {"Status", std::int32_t{0}},
               {"Message", "OnlySupportPOST"},
               {"Value", AnyValue()}}},
       R"({"Code":-7,"Status":0,"Message":"OnlySupportPOST","Value":null})"},
      {Record{"Empty", {}}, "{}"},
      {Record{"R", {{"Z", MapData{{"k<", List{}}}}, {"A", Record{"In", {{"X", 1.0}}}}}},
       R"({"Z":{"k\u003c":[]},"A":{"X":1}})"},
  };
  for (const Case& c : cases) {
    // The wanted text names the failing case in the report.
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(mustMarshal(c.Value), c.Want);
  }
}

// Short decimals take a fast path; it must give exactly the shortest
// round-trip text that the general float formatter gives, for values near
// its limits (2^50 after scaling, 1e-6, many fractional digits) as well.
TEST(Marshal, FloatsMatchShortestForm) {
  // clang-format off
  std::vector<double> values = {
      12.5,    8.25,         -3.75,    0.1,        0.3,
      0.1 + 0.2, 123.456,    1e-6,     9.99e-7,    1.0000001e-6,
      0.000123, 1e15 + 0.5,  1125899906842623.5,   4503599627370495.5,
      9007199254740991.0,    2.5e-5,   1234567.891, 0.30000000000000004,
      5e-324,  1.7976931348623157e308, 100.01,
  };
  // clang-format on
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // A shift-and-xor generator with a fixed nonzero seed, so every run checks the same values.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t r = next();
    // Decimals with up to 9 fractional digits, of every magnitude up to 1e12,
    const double scale = std::pow(10.0, static_cast<int>(r % 10));
    values.push_back(static_cast<double>(static_cast<std::int64_t>(next() % 1000000000000ULL)) / scale *
                     ((r >> 8) & 1 ? 1 : -1));
    // and arbitrary bit patterns of finite doubles.
    double d;
    const std::uint64_t bits = next();
    // memcpy reinterprets the 64 random bits as a double; NaN and infinity are skipped because
    // Marshal refuses them.
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    std::string want;
    typeUtil::AppendFloat(want, d, false, typeUtil::FloatForm::Json);
    ASSERT_EQ(mustMarshal(d), want) << std::hexfloat << d;
    // The reference text must also read back to the same double, so the comparison is against a
    // true round-trip form.
    ASSERT_EQ(std::strtod(want.c_str(), nullptr), d) << want;
  }
}

// NaN and the infinities are errors, and a float infinity reads like a double one; one bad value
// deep inside a list fails the whole call.
TEST(Marshal, NonFiniteFloatsAreErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    AnyValue Value;
    const char* Want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
      {List{PlainInt{1}, MapData{{"x", inf}}}, "json: unsupported value: +Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    auto r = Marshal(c.Value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message, c.Want);
  }
}

TEST(Marshal, AppendsToExistingText) {
  std::string out = "prefix:";
  // The text already in `out` is kept, and the JSON follows it.
  ASSERT_TRUE(AppendJson(out, List{"x"}).has_value());
  EXPECT_EQ(out, R"(prefix:["x"])");
}

// Escapes write more bytes than they read: long texts made only of them
// must grow the output correctly wherever they start.
TEST(Marshal, LongEscapedTexts) {
  // Each repetition turns 5 input bytes into 18 output bytes, so 700 of them grow 3500 bytes to
  // 12600; the plain prefixes of 0, 1, 250 and 5000 bytes move where that run starts.
  for (std::size_t plain : {0, 1, 250, 5000}) {
    std::string in(plain, 'a');
    std::string want = "[\"" + in;
    for (int i = 0; i < 700; ++i) {
      in += "<\xFF\xE2\x80\xA8";
      want += "\\u003c\\ufffd\\u2028";
    }
    want += "\",1.5]";
    auto got = Marshal(List{in, 1.5});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << plain;
  }
}

// Texts are scanned many bytes at a time: every byte that needs care must
// be found at every position of a long run, and nothing else touched. The
// minimal escape (the profiler's trace) leaves all but what JSON requires.
TEST(Marshal, EscapesAtEveryPosition) {
  // Out is the default web-safe result; Minimal is the result with StringEscape::Minimal.
  struct Special {
    std::string In, Out, Minimal;
  };
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\n", "\\n", "\\n"},
      {"\r", "\\r", "\\r"},
      {"\t", "\\t", "\\t"},
      {"\b", "\\u0008", "\\u0008"},
      {"\x7f", "\x7f", "\x7f"},
      {" ", " ", " "},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\\ufffd", "\xFF"},
      {"\xE2\x80\xA8", "\\u2028", "\xE2\x80\xA8"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Special& sp : specials) {
    // The filler always totals 40 bytes, so the special byte sequence is tried at each of 41
    // offsets, from first to last.
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'z');
      SCOPED_TRACE(sp.Out + " at " + std::to_string(at));
      const std::string in = before + sp.In + after;
      EXPECT_EQ(mustMarshal(in), "\"" + before + sp.Out + after + "\"");
      std::string webSafe = "x", minimal = "x";
      AppendJsonString(webSafe, in);
      // Minimal mode still escapes quotes, backslashes and control bytes, but leaves <, >, &,
      // U+2028 and even an invalid byte such as \xFF as they are.
      AppendJsonString(minimal, in, StringEscape::Minimal);
      EXPECT_EQ(webSafe, "x\"" + before + sp.Out + after + "\"");
      EXPECT_EQ(minimal, "x\"" + before + sp.Minimal + after + "\"");
    }
  }
}

// Many short strings appended to one growing text, as the trace builds its
// reply: each lands after the last, and the text holds nothing else.
TEST(Marshal, AppendJsonStringGrowsOneText) {
  std::string out, want;
  // With this much reserved, the string grows inside spare capacity rather than by reallocation.
  out.reserve(1 << 16);
  for (int i = 0; i < 5000; ++i) {
    // Every seventh name (i % 7 == 0) ends in a newline, so escaped names fall between plain ones.
    const std::string name = "/t" + std::to_string(i) + (i % 7 == 0 ? "\n" : "");
    AppendJsonString(out, name, StringEscape::Minimal);
    out.push_back(',');
    want += "\"/t" + std::to_string(i) + (i % 7 == 0 ? "\\n" : "") + "\",";
  }
  EXPECT_EQ(out, want);
}

// Every number decodes to a double (1 becomes 1.0), a repeated key keeps its last value, 2^53+1
// rounds to 2^53, and 1e-400 underflows to 0 without error. Lone or broken surrogates become
// U+FFFD, while an escaped backslash before "u" is not read as an escape.
TEST(Unmarshal, Values) {
  struct Case {
    const char* Text;
    AnyValue Want;
  };
  const Case cases[] = {
      {"null", AnyValue()},
      {" \t\r\n[1, \"2\", true, null] \n", List{1.0, "2", true, AnyValue()}},
      {"{}", MapData{}},
      {"[]", List{}},
      {R"({"b":[{}],"a":-1.5e2})", MapData{{"a", -150.0}, {"b", List{MapData{}}}}},
      {R"({"a":1,"a":2})", MapData{{"a", 2.0}}},
      {"9007199254740993", 9007199254740992.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \u4e2d")", "esc \" \\ / \b \f \n \r \t \xC3\xA9 中"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", kFFFD},
      {R"("\udc00x")", std::string(kFFFD) + "x"},
      {R"("\ud800\u0041")", std::string(kFFFD) + "A"},
      {R"("\ud800\ud83d\ude00")", std::string(kFFFD) + "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"(["\\", "\ud800"])", List{"\\", kFFFD}},
      {R"(["\\\ud800", "\\\\ud800"])", List{"\\" + std::string(kFFFD), "\\\\ud800"}},
      {R"({"b":1,"a":2,"c":{"y":[],"x":-0.5}})",
       MapData{{"a", 2.0}, {"b", 1.0}, {"c", MapData{{"x", -0.5}, {"y", List{}}}}}},
      // clang-format off
      {"\"a\xFF" "b\"", std::string("a") + kFFFD + "b"},
      // clang-format on
      {"\"\xE4\xB8\"", std::string(kFFFD) + kFFFD},
      {"{\"k\xFF\":true}", MapData{{std::string("k") + kFFFD, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    AnyValue got = mustUnmarshal(c.Text);
    // On mismatch the decoded kind is named in the report.
    EXPECT_EQ(got, c.Want) << typeUtil::KindName(static_cast<int>(got.kind()));
  }
  // -0.0 compares equal to 0.0, so only the sign bit shows whether "-0" kept its sign.
  EXPECT_TRUE(std::signbit(mustUnmarshal("-0").AsFloat()));
}

// Short numbers are read on a fast path; every number must still come out
// as the correctly rounded double of its text.
TEST(Unmarshal, NumbersAreExactlyRounded) {
  // Fixed cases near rounding ties and range edges, such as 9007199254740993 (halfway between two
  // doubles) and 1e23.
  std::vector<std::string> texts = {"12.5",
                                    "8.25",
                                    "-3",
                                    "0.1",
                                    "-0.0",
                                    "-0e5",
                                    "0e-400",
                                    "1.5e22",
                                    "9007199254740993",
                                    "9007199254740991.5",
                                    "1e23",
                                    "1e-22",
                                    "123456789012345678901",
                                    "4.35",
                                    "0.000001",
                                    "17.9e-10"};
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t = next() & 1 ? "-" : "";
    // One to 20 digits; a point goes before digit `point` only when it is above 0 and below
    // `digits`, so 3 digits with point 1 give "d.dd".
    const int digits = 1 + static_cast<int>(next() % 20);
    const int point = static_cast<int>(next() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) t += '.';
      // The first digit is nonzero unless it is alone or stands before the point, so no text
      // starts with a leading zero such as "01", which JSON refuses.
      t += static_cast<char>('0' + (d == 0 && digits > 1 && point != 1 ? 1 + next() % 9 : next() % 10));
    }
    // One text in three gets an exponent from -30 to 30.
    if (next() % 3 == 0) t += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    auto got = Unmarshal(t);
    ASSERT_TRUE(got.has_value()) << t << ": " << got.error().Message;
    const double want = std::strtod(t.c_str(), nullptr);
    ASSERT_EQ(got->AsFloat(), want) << t;
    // The sign bit is compared separately because "-0.0" must decode to negative zero.
    ASSERT_EQ(std::signbit(got->AsFloat()), std::signbit(want)) << t;
  }
}

// Offsets count bytes from the start of the text; overflow past the double range is an error,
// unlike underflow.
TEST(Unmarshal, Errors) {
  struct Case {
    const char* Text;
    const char* Want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n ", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"[x]", "invalid character 'x' at offset 1"},
      {"1e400", "number 1e400 is out of range of a float64 number"},
      {"[-1.5e400]", "number -1.5e400 is out of range of a float64 number"},
      {"\"a\nb\"", "invalid character '\\n' at offset 2"},
      {"[1e99999999999999999999]", "number 1e99999999999999999999 is out of range of a float64 number"},
      {"[1e400, 0]", "number 1e400 is out of range of a float64 number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto r = Unmarshal(c.Text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message, c.Want);
  }
  // A huge number is shown shortened.
  auto huge = Unmarshal("1" + std::string(400, '0'));
  ASSERT_FALSE(huge.has_value());
  // The number in the message is cut to its first 64 characters followed by "...".
  EXPECT_EQ(huge.error().Message, "number 1" + std::string(63, '0') + "... is out of range of a float64 number");

  // Malformed texts of other shapes are refused too.
  for (const char* bad : {"[1,]", "{\"a\"}", "{a:1}", "01", "nul", "\"\\x\"", "[1 2]", "+1", ".5", "\"\\u12\"",
                          "/* c */ 1", "\xEF\xBB\xBF[]"}) {
    SCOPED_TRACE(bad);
    auto r = Unmarshal(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Message.empty());
  }
}

TEST(Unmarshal, DepthLimit) {
  // Depth counts open brackets, so nested(n) is n arrays, each holding the next.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = Unmarshal(nested(10000));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message;
  // Walk down without recursion to check the shape.
  const AnyValue* v = &ok.value();
  std::size_t depth = 0;
  // The 20000 cap keeps a malformed result from looping without end.
  while (v->kind() == typeUtil::Kind::Slice && depth < 20000) {
    ++depth;
    if (v->AsList().empty()) break;
    v = &v->AsList()[0];
  }
  EXPECT_EQ(depth, 10000u);

  auto deep = Unmarshal(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message, "exceeded max depth of 10000");

  std::string objects;
  // Objects are counted against the same limit as arrays.
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10001, '}');
  EXPECT_FALSE(Unmarshal(objects).has_value());
  // The second argument sets the limit; "[[[1]]]" is three deep, so a limit of 3 passes and 2
  // fails.
  EXPECT_TRUE(Unmarshal("[[[1]]]", 3).has_value());
  EXPECT_FALSE(Unmarshal("[[[1]]]", 2).has_value());
}

TEST(Marshal, DeepValuesAndRoundTrip) {
  // Marshal must also handle the deepest value that Unmarshal accepts.
  std::string text = std::string(10000, '[') + std::string(10000, ']');
  AnyValue deep = mustUnmarshal(text);
  EXPECT_EQ(mustMarshal(deep), text);

  const char* doc = R"({"a":[1,2.5,"x\u003cy",null,true,{"z":{}}],"b":1e-7,"c":"\u2028"})";
  EXPECT_EQ(mustMarshal(mustUnmarshal(doc)), doc);
}

}  // namespace
}  // namespace keel::baseutil::jsonUtil
