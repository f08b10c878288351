/*
 * Table tests for the ASCII helpers. EqualFold is checked in both argument orders, and only A-Z
 * may fold; HexValue is checked over all 256 byte values, so exactly the 22 hex digit bytes map to
 * 0-15.
 */
#include "baseutil/stringUtil/ascii/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace keel::baseutil::stringUtil::ascii {
namespace {

TEST(Ascii, EqualFold) {
  struct Case {
    std::string_view A, B;
    bool Want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"UTF-8", "utf-8", true},
      {"iNfInItY", "INFINITY", true},
      {"inf", "infinity", false},
      {"abc", "abd", false},
      // Only A-Z fold: the bytes next to them in the table, and bytes from
      // 0x80 on, must match exactly.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.A, c.B), c.Want) << '"' << c.A << "\" \"" << c.B << '"';
    // The swapped call checks that the result does not depend on argument order.
    EXPECT_EQ(EqualFold(c.B, c.A), c.Want) << '"' << c.B << "\" \"" << c.A << '"';
  }
}

TEST(Ascii, HexValue) {
  std::string digits;
  // Scans every byte value, so any byte wrongly accepted as a digit shows up in digits.
  for (int c = 0; c < 256; ++c) {
    const int v = HexValue(static_cast<char>(c));
    if (v < 0) continue;
    EXPECT_EQ(v, static_cast<int>(std::string_view("0123456789abcdef").find(ToLower(static_cast<char>(c))))) << c;
    digits.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
}

}  // namespace
}  // namespace keel::baseutil::stringUtil::ascii
