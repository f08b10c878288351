/*
 * Checks the splitter's piece rules (empty pieces dropped except the last, earliest and then
 * longest separator, empty or missing separators), that pieces point into the caller's text,
 * Base64 round trips and error offsets, and the emoji table that Init builds. The table-driven
 * tests loop over their cases under SCOPED_TRACE, so a failure names its input. The emoji test
 * calls Init itself and then checks that a second call leaves the table the same size.
 */
#include "baseutil/stringUtil/stringUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keel::baseutil::stringUtil {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Split, WithSeparatorList) {
  struct Case {
    const char* Text;
    Pieces Want;
  };
  // "/" and "///" each give a single empty piece: the empty pieces before each "/" are dropped,
  // and the kept last piece is the empty one after the final "/".
  const Case cases[] = {
      {"/Api/User/Login", {"Api", "User", "Login"}},
      {"/Api/User/", {"Api", "User", ""}},
      {"a//b", {"a", "b"}},
      {"/", {""}},
      {"", {""}},
      {"abc", {"abc"}},
      {"///", {""}},
      {"a/b?x=/y", {"a", "b?x=", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // The braced list picks the initializer_list overload, which forwards to the span form.
    EXPECT_EQ(Split(c.Text, {"/"}), c.Want);
  }
}

TEST(Split, WithDefaultSeparators) {
  struct Case {
    const char* Text;
    Pieces Want;
  };
  // ",a," gives "a" and "": the leading empty piece is dropped and the trailing one is kept as the
  // last piece; "a/b" stays whole because "/" is not a default separator.
  const Case cases[] = {
      {"a||b", {"a", "b"}},
      {"a,b;c:d", {"a", "b", "c", "d"}},
      {"a|b||c", {"a", "b", "c"}},
      {",a,", {"a", ""}},
      {"a/b", {"a/b"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Split(c.Text), c.Want);
  }
}

TEST(Split, SeparatorChoice) {
  // The earliest occurrence wins; at the same place the longest.
  EXPECT_EQ(Split("1bc2abc3x", {"bc", "abc", "x"}), (Pieces{"1", "2", "3", ""}));
  // Both "a" and "ab" start at index 1; with "a" the piece "b2" would appear, so "1", "2", "3"
  // shows that "ab" won.
  EXPECT_EQ(Split("1ab2a3", {"a", "ab"}), (Pieces{"1", "2", "3"}));
  EXPECT_EQ(Split("1-2+3-4", {"+", "-"}), (Pieces{"1", "2", "3", "4"}));
  // "~" never occurs and does not change the result.
  EXPECT_EQ(Split("k1=v1&k2=v2", {"=", "&", "~"}), (Pieces{"k1", "v1", "k2", "v2"}));
  // More separators than fit the fixed buffer.
  EXPECT_EQ(Split("a1b2c3d4e5f6g7h8i9j", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
            (Pieces{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
}

TEST(Split, EmptyListAndEmptySeparators) {
  // An empty span gives the whole text as one piece.
  EXPECT_EQ(Split("a,b", std::span<const std::string_view>()), (Pieces{"a,b"}));
  EXPECT_EQ(Split("a,b", {""}), (Pieces{"a,b"}));
  // The empty separator is skipped, but "," still splits.
  EXPECT_EQ(Split("a,b", {"", ","}), (Pieces{"a", "b"}));
}

TEST(Split, PiecesAreViewsIntoTheText) {
  std::string text = "/Api/User/Login";
  Pieces p = Split(text, {"/"});
  ASSERT_EQ(p.size(), 3u);
  // "/Api/User/" is 10 bytes long, so "Login" must start at offset 10 of the same buffer, not in a
  // copy.
  EXPECT_EQ(p[2].data(), text.data() + 10);
}

TEST(Base64, EncodeAndDecode) {
  const Base64Coder& c = Coder();
  struct Case {
    std::string Plain;
    const char* Encoded;
  };
  // Inputs of 0, 1, 2, 3 and 6 bytes cover two, one and no "=" padding; the three-byte string is
  // given with an explicit length so that its zero byte is kept.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Encoded);
    EXPECT_EQ(c.Encode(k.Plain), k.Encoded);
    auto d = c.Decode(k.Encoded);
    ASSERT_TRUE(d.has_value()) << d.error().Message;
    EXPECT_EQ(*d, k.Plain);
  }
  // The CR LF in the middle is skipped; value_or turns a failure into "?" so that the comparison
  // fails instead of throwing.
  EXPECT_EQ(c.Decode("Zm9v\r\nYmFy").value_or("?"), "foobar");
  struct Bad {
    const char* Text;
    const char* Want;
  };
  // N is the zero-based index of the offending byte ("-" at 2 in "Zm-v", data after padding at 4
  // in "Zg==Zg=="), or the input length when the text ends short ("Zm9", "Zg", "Zg=").
  for (const Bad& b :
       {Bad{"Zm9", "illegal base64 data at input byte 3"}, Bad{"Zg", "illegal base64 data at input byte 2"},
        Bad{"Z===", "illegal base64 data at input byte 1"}, Bad{"Zg=a", "illegal base64 data at input byte 3"},
        Bad{"Zg==Zg==", "illegal base64 data at input byte 4"}, Bad{"Zm-v", "illegal base64 data at input byte 2"},
        Bad{"Zg=", "illegal base64 data at input byte 3"}}) {
    SCOPED_TRACE(b.Text);
    auto d = c.Decode(b.Text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message, b.Want);
  }
}

TEST(EmojiData, BuiltByInit) {
  Init();
  const auto& m = EmojiData();
  // Code points expected in the table; each maps to itself.
  for (char32_t c : {U'\u00A9', U'\u00AE', U'\u203C', U'\u2049', U'\u2122', U'\u2139', U'\u2194', U'\u2199',
                     U'\U0001F9D0', U'\U0001F9E6', U'\U0001F600'}) {
    auto it = m.find(c);
    ASSERT_NE(it, m.end()) << static_cast<unsigned>(c);
    EXPECT_EQ(it->second, c);
  }
  // Each absent code point sits one step outside a present one (U+2193 below U+2194, U+219A above
  // U+2199, U+1F9E7 above U+1F9E6), checking the edges of the ranges.
  for (char32_t c : {U'\u00A8', U'\u2193', U'\u219A', U'\U0001F9CF', U'\U0001F9E7', U'A'}) {
    EXPECT_EQ(m.count(c), 0u) << static_cast<unsigned>(c);
  }
  // lo starts at the top code point and hi at zero, so the first key sets both.
  char32_t lo = U'\U0010FFFF', hi = 0;
  for (const auto& [k, v] : m) {
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  // The table's keys span U+00A9 to U+1F9E6; U+1F600 lies inside that span.
  EXPECT_EQ(lo, U'\u00A9');
  EXPECT_EQ(hi, U'\U0001F9E6');
  std::size_t size = m.size();
  Init();  // running it again rebuilds the same table
  EXPECT_EQ(EmojiData().size(), size);
}

}  // namespace
}  // namespace keel::baseutil::stringUtil
