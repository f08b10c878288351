// Scanner that cuts an XPath expression into items.
#include "baseutil/xmlUtil/xpath/internal/parse/scanner.h"

#include <string>

#include "baseutil/typeUtil/numbers.h"
#include "baseutil/xmlUtil/xpath/internal/error.h"

namespace keel::baseutil::xmlUtil::xpath::internal::parse {

namespace {

// Failure texts of the scanner.
constexpr std::string_view kInvalidToken = " has an invalid token.";           // after the text
constexpr std::string_view kUnknownItem = "unknown item: ";                    // + character code
constexpr std::string_view kInvalidQName = " has an invalid qualified name.";  // after the text
constexpr std::string_view kUnclosedString = "xpath: scanString got unclosed string";
constexpr std::string_view kScanNumberError = "xpath: scanNumber parse float got error: ";
constexpr std::string_view kScanFractionError = "xpath: scanFraction parse float got error: ";

// Only ASCII '0' to '9' count as digits; other bytes never start or continue a number.
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Decimal reading of digits with an optional fraction (no sign, no
// exponent). Only overflow fails; a value too small for a double reads as 0.
bool readDecimal(std::string_view s, double& out, std::string& err) {
  // An underflowing value is accepted with whatever value ReadFloat returns, so a long fraction
  // such as "." followed by 400 zeros and "1" reads as 0, as scanner_test shows. Overflow and bad
  // syntax are the only failures.
  const typeUtil::NumberReading<double> r = typeUtil::ReadFloat(s);
  switch (r.Status) {
    case typeUtil::NumberStatus::Ok:
    case typeUtil::NumberStatus::Underflow: out = r.Value; return true;
    case typeUtil::NumberStatus::Overflow: err = "parsing \"" + std::string(s) + "\": value out of range"; return false;
    case typeUtil::NumberStatus::Syntax: break;
  }
  // Reached only for a Syntax status, through the break above.
  err = "parsing \"" + std::string(s) + "\": invalid syntax";
  return false;
}

}  // namespace

bool isSpace(char32_t c) {
  // Bytes are compared one at a time, so 0x85 and 0xA0 count as blanks as single bytes, without
  // any UTF-8 decoding.
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

bool isName(char32_t c) {
  // '-', '.' and '*' continue a name once it has started, so "a-b" and "a*2" are single names.
  // None of them can start one, because nextItem handles those characters in its own cases, and
  // digits are checked before isName.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '*' || c == 0xB7 || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0xFF);
}

scanner::scanner(std::string_view expr) : text(expr) {
  // curr must hold the first byte before nextItem runs, so the first item is ready as soon as
  // construction ends.
  nextChar();
  nextItem();
}

void scanner::fail(std::string message) const { throw XPathError(message); }

void scanner::nextChar() {
  if (pos < static_cast<std::int64_t>(text.size())) {
    currPos_ = pos;
    // Going through unsigned char keeps bytes of 0x80 and above positive, so they can match
    // isName's Latin-1 ranges. A NUL byte inside the text becomes curr 0 and is then treated
    // exactly like the end.
    curr = static_cast<unsigned char>(text[static_cast<std::size_t>(pos)]);
    ++pos;
  } else {
    currPos_ = static_cast<std::int64_t>(text.size());
    curr = 0;
  }
}

void scanner::skipSpace() {
  while (isSpace(curr)) nextChar();
}

bool scanner::nextItem() {
  skipSpace();
  // The offset is taken after the blanks are skipped, so it points at the item's first byte: 3 for
  // "/" in "ab / 'x'".
  itemPos = currPos_;
  switch (curr) {
    // curr stays 0 once the end is reached, so every later call also returns false with itemEof.
    case 0: typ = itemEof; return false;
    case '!':
      typ = itemBang;
      nextChar();
      // One character of look-ahead turns "!" into "!=" when the next byte is '='; a lone "!"
      // stays itemBang.
      if (curr == '=') {
        typ = itemNe;
        nextChar();
      }
      break;
    case '"':
    case '\'':
      typ = itemString;
      scanString();
      break;
    // clang-format off
    case '#':
      // The message carries the decimal character code, so "a#" fails with "unknown item: 35".
      fail(std::string(kUnknownItem) + std::to_string(static_cast<std::uint32_t>(curr)));
    case '$': typ = itemDollar; nextChar(); break;
    case '(': typ = itemLParens; nextChar(); break;
    case ')': typ = itemRParens; nextChar(); break;
    case '*': typ = itemStar; nextChar(); break;
    case '+': typ = itemPlus; nextChar(); break;
    case ',': typ = itemComma; nextChar(); break;
    case '-': typ = itemMinus; nextChar(); break;
    case '=': typ = itemEq; nextChar(); break;
    case '@': typ = itemAt; nextChar(); break;
    case '[': typ = itemLBracket; nextChar(); break;
    case ']': typ = itemRBracket; nextChar(); break;
    case '|': typ = itemUnion; nextChar(); break;
    // clang-format on
    case '.':
      typ = itemDot;
      nextChar();
      if (curr == '.') {
        typ = itemDotDot;
        nextChar();
      } else if (isDigit(curr)) {
        typ = itemNumber;
        scanFraction();
      }
      break;
    case '/':
      typ = itemSlash;
      nextChar();
      if (curr == '/') {
        typ = itemSlashSlash;
        nextChar();
      }
      break;
    case '<':
      typ = itemLt;
      nextChar();
      if (curr == '=') {
        typ = itemLe;
        nextChar();
      }
      break;
    case '>':
      typ = itemGt;
      nextChar();
      if (curr == '=') {
        typ = itemGe;
        nextChar();
      }
      break;
    default:
      // Digits are tested before names, so a number is never read as a name; digits only continue
      // a name that has already started.
      if (isDigit(curr)) {
        typ = itemNumber;
        scanNumber();
      } else if (isName(curr)) {
        typ = itemName;
        scanNameItem();
      } else {
        // The message repeats the whole expression, not the offending byte.
        fail(std::string(text) + std::string(kInvalidToken));
      }
  }
  return true;
}

void scanner::scanNumber() {
  // Reads digits, an optional '.', then more digits, with no exponent. "5." reads as 5, and "1e5"
  // stops before 'e', which leaves "e5" as the next item.
  std::int64_t start = currPos_;
  while (isDigit(curr)) nextChar();
  if (curr == '.') {
    nextChar();
    while (isDigit(curr)) nextChar();
  }
  std::int64_t end = currPos_;
  std::string err;
  if (!readDecimal(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), numval, err)) {
    fail(std::string(kScanNumberError) + err);
  }
}

void scanner::scanFraction() {
  // curr is the first digit after the "."
  std::int64_t start = currPos_ - 1;
  while (isDigit(curr)) nextChar();
  std::int64_t end = currPos_;
  std::string err;
  if (!readDecimal(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), numval, err)) {
    fail(std::string(kScanFractionError) + err);
  }
}

void scanner::scanString() {
  // There are no escapes: the string ends at the next byte equal to the opening quote, so the
  // other quote kind may appear inside.
  char32_t quote = curr;
  nextChar();
  std::int64_t start = currPos_;
  while (curr != quote) {
    // A NUL byte or the end of text before the closing quote is reported as an unclosed string.
    if (curr == 0) fail(std::string(kUnclosedString));
    nextChar();
  }
  std::int64_t end = currPos_;
  // strval views the text between the quotes, so it is only valid while text is.
  strval = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  nextChar();
}

std::string_view scanner::scanName() {
  std::int64_t start = currPos_;
  while (isName(curr)) nextChar();
  std::int64_t end = currPos_;
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

void scanner::scanNameItem() {
  name = scanName();
  // The prefix is cleared here and set only for qualified names, so an unqualified name never
  // keeps the prefix of an earlier name.
  prefix = {};
  if (curr == ':') {
    nextChar();
    // "name::" makes an axis item whose name is the axis; a single colon makes name the prefix of
    // a qualified name.
    if (curr == ':') {
      nextChar();
      typ = itemAxe;
    } else {
      prefix = name;
      // The '*' test must come before isName, since '*' is also a name character: "p:*" gives
      // prefix "p" and name "*".
      if (curr == '*') {
        nextChar();
        name = "*";
      } else if (isName(curr)) {
        name = scanName();
      } else {
        fail(std::string(text) + std::string(kInvalidQName));
      }
    }
  } else {
    // Blanks are allowed before "::" ("child :: a"), but a lone colon after a blank, as in "a :b",
    // fails as an invalid qualified name.
    skipSpace();
    if (curr == ':') {
      nextChar();
      if (curr == ':') {
        nextChar();
        typ = itemAxe;
      } else {
        fail(std::string(text) + std::string(kInvalidQName));
      }
    }
  }
  skipSpace();
  // curr is left on the '(' without consuming it, so the next item is still itemLParens; the
  // blanks skipped here are already gone when nextItem runs again.
  canBeFunc = curr == '(';
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
