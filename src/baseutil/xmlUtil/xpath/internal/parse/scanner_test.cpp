/*
 * Checks the scanner by turning every item of an expression into a short string (the numeric kind,
 * plus a value for names, strings and numbers) and comparing the whole list with an expected one.
 * Rejected inputs are run through the same walk and must raise XPathError with an exact message.
 * Separate tests cover underflow to zero, the itemPos offset of each item, and the fact that value
 * fields keep their last contents while items of other kinds are scanned.
 */
#include "baseutil/xmlUtil/xpath/internal/parse/scanner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "baseutil/xmlUtil/xpath/internal/error.h"

namespace keel::baseutil::xmlUtil::xpath::internal::parse {
namespace {

// Every item of `expr` as "kind" or "kind:value" (names as prefix:name,
// numbers in shortest form), up to and including itemEof.
std::vector<std::string> items(std::string_view expr) {
  std::vector<std::string> out;
  scanner s(expr);
  // The guard stops after 100 items, so a scanner that never reaches itemEof fails the comparison
  // instead of looping.
  for (int guard = 0; guard < 100; ++guard) {
    // The kind prints as its enum number, so an expected list is written with K, which builds the
    // same form.
    std::string it = std::to_string(s.typ);
    switch (s.typ) {
      case itemName:
      case itemAxe:
        it += ":" + (s.prefix.empty() ? "" : std::string(s.prefix) + ":") + std::string(s.name);
        // "()" is added when canBeFunc is set, so "count (x)" shows the name as count() even with
        // a blank before the parenthesis.
        if (s.canBeFunc) it += "()";
        break;
      case itemString:
        // An empty string literal prints as the bare kind, which is why EmptyString expects
        // K(itemString) with no value.
        if (!s.strval.empty()) it += ":" + std::string(s.strval);
        break;
      case itemNumber: {
        char buf[64];
        // %g prints the shortest form, so "1.50" shows as 1.5 and "5." shows as 5.
        std::snprintf(buf, sizeof buf, "%g", s.numval);
        it += std::string(":") + buf;
        break;
      }
      default: break;
    }
    out.push_back(it);
    if (s.typ == itemEof) break;
    s.nextItem();
  }
  return out;
}

// K builds the same "kind" or "kind:value" text as items, with the value left off when it is
// empty.
std::string K(itemType t, std::string v = "") { return std::to_string(t) + (v.empty() ? "" : ":" + v); }

struct ScanCase {
  const char* Name;
  std::string_view Expr;
  std::vector<std::string> Items;
  // Shown by the test runner as the case's name and expression, not as bytes.
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.Name << ": " << c.Expr; }
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, GivesItsItems) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(items(c.Expr), c.Items) << c.Expr;
}

// NoExponent shows that 'e' is not part of a number. NulByteEndsText needs an explicit length of 3
// so the NUL byte is part of the view. The Latin-1 and 0xA0 cases check isName and isSpace byte by
// byte.
const ScanCase kScanCases[] = {
    {"Empty", "", {K(itemEof)}},
    {"OnlyBlanks", " \t\r\n", {K(itemEof)}},
    {"Path", "a/b", {K(itemName, "a"), K(itemSlash), K(itemName, "b"), K(itemEof)}},
    {"SlashSlash", "a//b", {K(itemName, "a"), K(itemSlashSlash), K(itemName, "b"), K(itemEof)}},
    {"Axis", "child::a", {K(itemAxe, "child"), K(itemName, "a"), K(itemEof)}},
    {"AxisWithBlanks", "child :: a", {K(itemAxe, "child"), K(itemName, "a"), K(itemEof)}},
    {"Prefixed", "p:b", {K(itemName, "p:b"), K(itemEof)}},
    {"PrefixedStar", "p:*", {K(itemName, "p:*"), K(itemEof)}},
    {"FunctionName",
     "count (x)",
     {K(itemName, "count()"), K(itemLParens), K(itemName, "x"), K(itemRParens), K(itemEof)}},
    {"SingleQuotedHoldsDouble", "'a\"b'", {K(itemString, "a\"b"), K(itemEof)}},
    {"DoubleQuotedHoldsSingle", "\"a'b\"", {K(itemString, "a'b"), K(itemEof)}},
    {"EmptyString", "''", {K(itemString), K(itemEof)}},
    {"Fraction", ".5", {K(itemNumber, "0.5"), K(itemEof)}},
    {"DotDotNumber", "..5", {K(itemDotDot), K(itemNumber, "5"), K(itemEof)}},
    {"TrailingDot", "5.", {K(itemNumber, "5"), K(itemEof)}},
    {"Decimal", "1.50", {K(itemNumber, "1.5"), K(itemEof)}},
    {"NoExponent", "1e5", {K(itemNumber, "1"), K(itemName, "e5"), K(itemEof)}},
    {"Ne", "!=", {K(itemNe), K(itemEof)}},
    {"Bang", "!", {K(itemBang), K(itemEof)}},
    {"Relational", "<<=>>=", {K(itemLt), K(itemLe), K(itemGt), K(itemGe), K(itemEof)}},
    {"Punctuation",
     "$()*+,-=@[]|",
     {K(itemDollar), K(itemLParens), K(itemRParens), K(itemStar), K(itemPlus), K(itemComma), K(itemMinus), K(itemEq),
      K(itemAt), K(itemLBracket), K(itemRBracket), K(itemUnion), K(itemEof)}},
    {"OperatorCharsContinueNames",
     "a-b a.b a*2",
     {K(itemName, "a-b"), K(itemName, "a.b"), K(itemName, "a*2"), K(itemEof)}},
    {"BlanksSplitOperators", "a - b", {K(itemName, "a"), K(itemMinus), K(itemName, "b"), K(itemEof)}},
    {"DotAndDotDot", "./..", {K(itemDot), K(itemSlash), K(itemDotDot), K(itemEof)}},
    {"Latin1Bytes", "\xC0\xD8\xF8\xB7x", {K(itemName, "\xC0\xD8\xF8\xB7x"), K(itemEof)}},
    {"NulByteEndsText", std::string_view("a\0b", 3), {K(itemName, "a"), K(itemEof)}},
    {"NonBreakingSpaceByte", "a\xA0/b", {K(itemName, "a"), K(itemSlash), K(itemName, "b"), K(itemEof)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, ::testing::ValuesIn(kScanCases),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

// A 1 followed by 400 zeros is above the range of a double, so reading it overflows.
const std::string kHugeNumber = "1" + std::string(400, '0');

struct BadScan {
  const char* Name;
  std::string Expr;
  std::string Message;
  // Shown by the test runner as the case's name and expression, not as bytes.
  friend void PrintTo(const BadScan& c, std::ostream* os) { *os << c.Name << ": " << c.Expr; }
};

class ScanErrorTest : public ::testing::TestWithParam<BadScan> {};

TEST_P(ScanErrorTest, RaisesItsMessage) {
  const BadScan& c = GetParam();
  try {
    items(c.Expr);
    FAIL() << "accepted: " << c.Expr;
  } catch (const XPathError& e) {
    EXPECT_EQ(e.what(), c.Message);
  }
}

// In NonNameUtf8Byte, 0xC3 is a name byte but 0xA9 is neither a name byte nor a blank, so the scan
// fails on the second byte and reports the whole text. DecimalOutOfRange uses scanNumber's prefix
// because the number starts with a digit.
const BadScan kBadScans[] = {
    {"InvalidToken", "a%b", "a%b has an invalid token."},
    {"InvalidTokenFirst", "^", "^ has an invalid token."},
    {"Hash", "a#", "unknown item: 35"},
    {"PrefixAtEnd", "a:", "a: has an invalid qualified name."},
    {"ColonAfterBlank", "a :b", "a :b has an invalid qualified name."},
    {"PrefixThenDigitStart", "a:/", "a:/ has an invalid qualified name."},
    {"UnclosedSingle", "'abc", "xpath: scanString got unclosed string"},
    {"UnclosedDouble", "x = \"abc'", "xpath: scanString got unclosed string"},
    {"NumberOutOfRange", kHugeNumber,
     std::string("xpath: scanNumber parse float got error: parsing \"") + kHugeNumber + "\": value out of range"},
    {"DecimalOutOfRange", kHugeNumber + ".5",
     std::string("xpath: scanNumber parse float got error: parsing \"") + kHugeNumber + ".5\": value out of range"},
    {"NonNameUtf8Byte", "\xC3\xA9", "\xC3\xA9 has an invalid token."},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanErrorTest, ::testing::ValuesIn(kBadScans),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

TEST(Scanner, TinyFractionReadsAsZero) {
  // A 1 after 400 zeros is below the smallest double, so the underflow is accepted and reads as 0.
  std::string expr = "." + std::string(400, '0') + "1";
  scanner s(expr);
  EXPECT_EQ(s.typ, itemNumber);
  EXPECT_EQ(s.numval, 0.0);
}

TEST(Scanner, KeepsTheOffsetOfEachItem) {
  // Offsets are 0 for "ab", 3 for "/" and 5 for the string, since leading blanks are skipped
  // before itemPos is set.
  scanner s("ab / 'x'");
  EXPECT_EQ(s.itemPos, 0);
  s.nextItem();
  EXPECT_EQ(s.itemPos, 3);
  s.nextItem();
  EXPECT_EQ(s.itemPos, 5);
  EXPECT_FALSE(s.nextItem());
  EXPECT_EQ(s.typ, itemEof);
  // The end is sticky: calling nextItem again still returns false.
  EXPECT_FALSE(s.nextItem());
}

// Only an item of the same kind overwrites a value field, so the prefix "p" survives the string
// and number items, and strval survives the number.
TEST(Scanner, ValueFieldsSurviveOtherItems) {
  scanner s("p:a / 'x' 2");
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.prefix, "p");
  s.nextItem();  // "/"
  s.nextItem();  // 'x'
  EXPECT_EQ(s.prefix, "p");
  EXPECT_EQ(s.strval, "x");
  s.nextItem();  // 2
  EXPECT_EQ(s.strval, "x");
  EXPECT_EQ(s.numval, 2);
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
