/*
 * Tests the XPath compiler and evaluator end to end. Each case compiles an expression with Build
 * and evaluates it against one small shared document, with the r element as context. The result is
 * rendered as text and compared with an expected string. The parameterized table covers
 * arithmetic, comparisons between numbers, strings, booleans and node-sets, and several functions,
 * including the exact error texts that compiling or evaluating produces. Two further tests call
 * parseNumber and trimSpace directly.
 */
#include "baseutil/xmlUtil/xpath/internal/build/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "baseutil/xmlUtil/xpath/internal/build/build.h"
#include "baseutil/xmlUtil/xpath/internal/build/func.h"
#include "baseutil/xmlUtil/xpath/internal/parse/ast.h"
#include "baseutil/xmlUtil/xpath/internal/xpathTesting.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {
namespace {

using xpath::testing::Load;

// Hands the compiled query one fixed context node: Current always returns the navigator given at
// construction, which must outlive the iterator.
class ContextIterator final : public Iterator {
 public:
  explicit ContextIterator(NodeNavigator& n) : nav(n) {}
  NodeNavigator& Current() override { return nav; }
  NodeNavigator& nav;
};

const xmlUtil::Node* doc() {
  // Parsed on the first call and never freed, so every case shares one document. It holds two e
  // elements (the second with a non-numeric n), three x, one y and two v elements. The v texts 10
  // and 9 order one way as numbers and the other way as strings.
  static auto* d =
      new xmlUtil::Document(Load("<r><e n='7' s='abc' sp='  a  b '/><e n='x'/><x/><x/><y/><x/><v>10</v><v>9</v></r>"));
  return d->get();
}

// The value of `expr` evaluated with the `r` element as context: booleans
// and numbers in text form, strings in quotes, a node-set as "set".
std::string eval(std::string_view expr) {
  auto nav = xmlUtil::CreateXPathNavigator(doc());
  // This moves from the document node to its first child, and the loop then steps over non-element
  // siblings until it stands on r.
  nav->MoveToChild();
  while (nav->NodeType() != NavElement && nav->MoveToNext()) {
  }  // the r element
  ContextIterator it(*nav);
  // Compile failures come back as an error value and get the "build error: " prefix. Evaluation
  // failures are thrown as XPathError and get "error: " below.
  auto q = Build(expr);
  if (!q) return "build error: " + q.error().Message;
  try {
    Value v = (*q)->Evaluate(it);
    switch (query::getValueType(v)) {
      case query::booleanType: return std::get<bool>(v) ? "true" : "false";
      // The table's expected forms come from here, e.g. 7 div 0 gives "+Inf" and 0 div 0 gives
      // "NaN".
      case query::numberType: return parse::FormatNumber(std::get<double>(v));
      case query::stringType: return "'" + std::get<std::string>(v) + "'";
      // A node-set is not listed; it is only reported as "set".
      case query::nodeSetType: return "set";
    }
  } catch (const XPathError& e) {
    return std::string("error: ") + e.what();
  }
  // Reached only when the value type matches none of the four cases.
  return "?";
}

struct ValueCase {
  const char* Name;
  std::string_view Expr;
  std::string Want;
  // Shown by the test runner as the case's name and expression, not as bytes.
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.Name << ": " << c.Expr; }
};

class ValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, Evaluates) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(eval(c.Expr), c.Want) << c.Expr;
}

// "nothing" names no child of r, so it yields an empty node-set. The ModTruncatesFirst case shows
// both operands truncated before mod: 7.9 mod 2.9 becomes 7 mod 2, which is 1.
const ValueCase kValueCases[] = {
    // arithmetic
    {"Plus", "1 + 2", "3"},
    {"Minus", "1 - 2.5", "-1.5"},
    {"Multiply", "3 * 4", "12"},
    {"UnaryMinus", "-(2)", "-2"},
    {"Div", "7 div 2", "3.5"},
    {"DivByZero", "7 div 0", "+Inf"},
    {"NegativeDivByZero", "(0 - 7) div 0", "-Inf"},
    {"ZeroDivZero", "0 div 0", "NaN"},
    {"Mod", "7 mod 3", "1"},
    {"ModNegativeDividend", "(0 - 7) mod 2", "-1"},
    {"ModNegativeDivisor", "7 mod (0 - 2)", "1"},
    {"ModTruncatesFirst", "7.9 mod 2.9", "1"},
    {"ModByMinusOne", "7 mod -1", "0"},
    {"ModByZero", "7 mod 0", "error: xpath: mod by zero"},
    {"ModByFraction", "7 mod 0.5", "error: xpath: mod by zero"},
    {"ModOfInfinity", "(1 div 0) mod 2",
     "error: xpath: the operands of \"mod\" must be finite and within the 64-bit integer range"},
    {"PlusString", "'1' + 1", "error: xpath: the operands of \"+\" must be numbers, not a string"},
    {"PlusNodeSet", "e + 1", "error: xpath: the operands of \"+\" must be numbers, not a node-set"},
    // comparisons of numbers and strings
    {"StringsByBytes", "'10' < '9'", "true"},
    {"NumberAgainstString", "10 < '9'", "false"},
    {"StringAgainstNumber", "'10' > 9", "true"},
    {"StringEquality", "'abc' = 'abc'", "true"},
    {"StringInequality", "'abc' != 'abd'", "true"},
    {"NaNEqualsNothing", "0 div 0 = 0 div 0", "false"},
    {"NaNUnequal", "0 div 0 != 1", "true"},
    {"NumberGe", "2 >= 2", "true"},
    {"StringNotANumber", "'x' = 1", "error: xpath: parsing \"x\": invalid syntax"},
    {"StringWithBlanksNotANumber", "' 1' = 1", "error: xpath: parsing \" 1\": invalid syntax"},
    {"EmptyStringNotANumber", "'' = 0", "error: xpath: parsing \"\": invalid syntax"},
    {"HexString", "'0x1p3' = 8", "true"},
    {"ExponentString", "'-1.5e2' = -150", "true"},
    {"InfinityString", "'-Infinity' < 0", "true"},
    // node-sets
    {"NodeSetAnyMatchesNumber", "e/@n = 7", "true"},
    {"NodeSetValueNotANumber", "e/@n = 8", "error: xpath: parsing \"x\": invalid syntax"},
    {"NodeSetKeepsLeftSide", "e/@n < '8'", "true"},
    {"StringLeftOfNodeSet", "'z' < e/@n", "false"},
    {"NodeSetLeftOfString", "e/@n < 'z'", "true"},
    {"NumberLeftOfNodeSet", "6 < e/@n", "true"},
    {"NodeSetNumbersByValue", "v > 9", "true"},
    {"NodeSetStringsByBytes", "v > '9'", "false"},
    {"EmptyNodeSetNeverEqual", "nothing = 'a'", "false"},
    {"EmptyNodeSetNeverUnequal", "nothing != 'a'", "false"},
    {"TwoNodeSetsNeverEqual", "v = v", "false"},
    {"TwoNodeSetsNeverUnequal", "v != x", "false"},
    {"PathValueIsASet", "e", "set"},
    // booleans compare as in XPath 1.0
    {"BooleanEqualsNumber", "(1 = 1) = 2", "true"},
    {"BooleanEqualsZero", "(1 = 1) = 0", "false"},
    {"BooleanEqualsEmptyString", "(1 = 2) = ''", "true"},
    {"BooleanEqualsNodeSet", "(1 = 1) = e", "true"},
    {"BooleanEqualsEmptyNodeSet", "(1 = 1) = nothing", "false"},
    {"BooleanOrderedAsNumbers", "(1 = 1) > (1 = 2)", "true"},
    {"BooleanLessThanNumber", "(1 = 1) < 2", "true"},
    {"BooleanOrderedWithNodeSet", "(1 = 1) > nothing", "true"},
    {"BooleanOrderedWithString", "(1 = 1) < 'x'", "error: xpath: parsing \"x\": invalid syntax"},
    {"AndOr", "1 = 1 and 2 = 2 or 1 = 2", "true"},
    {"AndReturnsRightValue", "1 = 1 and 'x'", "'x'"},
    {"OrLeftNotBoolean", "1 or 1 = 1", "error: xpath: the left operand of \"or\" must be a boolean, not a number"},
    // functions
    {"Substring", "substring('abcdef', 2)", "'cdef'"},
    {"SubstringWithLength", "substring('abcdef', 1, 3)", "'bcd'"},
    {"SubstringZeroLength", "substring('abcdef', 2, 0)", "'cdef'"},
    {"SubstringNegativeLength", "substring('abcdef', 2, -1)", "'cdef'"},
    {"SubstringToEnd", "substring('abc', 1, 2)", "'bc'"},
    {"SubstringLengthOutOfRange", "substring('abc', 1, 5)",
     "error: substring() function start and length argument out of range"},
    {"SubstringNegativeStart", "substring('abc', -1)",
     "error: substring() function start and length argument out of range"},
    {"SubstringStartBeyondEnd", "substring('abc', 4)",
     "error: substring() function start and length argument out of range"},
    {"SubstringNaNStart", "substring('abc', 0 div 0)",
     "error: substring() function start and length argument out of range"},
    {"SubstringHugeStart", "substring('abc', -99999999999 * 99999999999)",
     "error: substring() function start and length argument out of range"},
    {"SubstringOfNodeSet", "substring(e/@s, 1)", "'bc'"},
    {"SubstringOfEmptyNodeSet", "substring(nothing, 1)", "false"},
    {"SubstringOfNumber", "substring(5, 0)", "''"},
    {"StartsWith", "starts-with('abc', 'ab')", "true"},
    {"StartsWithLonger", "starts-with('a', 'ab')", "false"},
    {"StartsWithNodeSet", "starts-with(e/@s, 'ab')", "true"},
    {"StartsWithEmptyNodeSet", "starts-with(nothing, 'ab')", "false"},
    {"NormalizeSpace", "normalize-space('  a  b ')", "'a  b'"},
    {"NormalizeSpaceNodeSet", "normalize-space(e/@sp)", "'a  b'"},
    {"NormalizeSpaceEmptyNodeSet", "normalize-space(nothing)", "false"},
    {"NormalizeSpaceNumber", "normalize-space(1)", "''"},
    {"NormalizeSpaceUnicode", "normalize-space('\xC2\xA0\xE3\x80\x80x\xE2\x80\x89')", "'x'"},
    {"NameOfContext", "name()", "'r'"},
    {"CountInPath", "r[count(x) = 3]", "set"},
    {"CountNeedsAStep", "count(x)", "build error: xpath: expression must evaluate to node-set"},
};

// Each case is reported under its Name, so names must be unique and usable as test-name
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

// Accepted forms include a sign, a bare leading or trailing dot, hex floats with a p exponent, inf
// or infinity in any case, and underflow to 0. Blanks, partial exponents, hex without an exponent,
// separators and overflow are rejected.
TEST(ParseNumber, ReadsWholeLiteralsOnly) {
  // clang-format off
  struct {
    std::string_view Text;
    double Want;
  } good[] = {{"1", 1},         {"-1.5", -1.5},  {"+2", 2},     {".5", 0.5},  {"5.", 5},
              {"1e3", 1000},    {"1E-1", 0.1},   {"0x10p0", 16}, {"0X.8p1", 1}, {"inf", INFINITY},
              {"-INFINITY", -INFINITY}, {"1e-400", 0}};
  // clang-format on
  for (const auto& c : good) {
    SCOPED_TRACE(c.Text);
    // The doubles are compared exactly; each accepted text must parse to the same double as the
    // matching C++ literal.
    EXPECT_EQ(parseNumber(c.Text), c.Want);
  }
  // NaN is checked on its own because NaN never compares equal, so EXPECT_EQ could not pass for
  // it.
  EXPECT_TRUE(std::isnan(parseNumber("NaN")));
  for (std::string_view bad : {"", " 1", "1 ", "1e", "e1", ".", "+", "--1", "1.2.3", "0x10", "0xp1", "+nan", "nan(1)",
                               "infin", "1_000", "1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseNumber(bad), XPathError);
  }
  // Overflow is reported with its own "value out of range" text, distinct from the "invalid
  // syntax" text that the other bad inputs produce.
  try {
    parseNumber("1e999");
  } catch (const XPathError& e) {
    EXPECT_STREQ(e.what(), "xpath: parsing \"1e999\": value out of range");
  }
}

// Multibyte whitespace at either end is trimmed and inner spaces are kept. Bytes that do not form
// a valid sequence are left in place, even at the ends.
TEST(TrimSpace, KeepsInnerSpaceAndInvalidBytes) {
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(trimSpace("\xE2\x80\x8A a b\xC2\x85"), "a b");
  EXPECT_EQ(trimSpace("\xFF x \xA0"), "\xFF x \xA0");  // bytes that are no code point stay
  EXPECT_EQ(trimSpace("x\xE3\x80"), "x\xE3\x80");      // a cut-off sequence stays
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
