/*
 * Checks the recursive-descent parser by parsing expressions and comparing a text dump of each
 * resulting tree with an expected string, and by checking that bad expressions raise XPathError
 * with an exact message. dump walks the tree recursively and prints each step's Input chain in
 * braces, so the last step of a path comes first and its inputs nest inward. Parameterised tables
 * hold the accepted and rejected cases. Separate tests pin the exact depth limit, show that long
 * flat chains parse without deep recursion, and show that a tree stays usable after the caller's
 * text is gone.
 */
#include "baseutil/xmlUtil/xpath/internal/parse/parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "baseutil/xmlUtil/xpath/internal/error.h"

namespace keel::baseutil::xmlUtil::xpath::internal::parse {
namespace {

// The whole tree with every Input shown, so that chains can be compared:
// a step prints as its text form followed by {its input}.
std::string dump(const Node* n) {
  // A missing child prints as "-", so an absent operand or input shows up in the expected string
  // instead of crashing the dump.
  if (n == nullptr) return "-";
  switch (n->Type()) {
    case NodeRoot: return "Root(" + n->String() + ")";
    case NodeAxis: {
      const auto* a = static_cast<const AxisNode*>(n);
      // A step with an input prints as step{input}, so "a/b" reads child::b{child::a}: the
      // outermost node is the last step and earlier steps nest inside it.
      return a->String() + (a->Input ? "{" + dump(a->Input) + "}" : "");
    }
    case NodeFilter: {
      const auto* f = static_cast<const FilterNode*>(n);
      return "Filter(" + dump(f->Input) + "," + dump(f->Condition) + ")";
    }
    case NodeFunction: {
      const auto* f = static_cast<const FunctionNode*>(n);
      // The colon appears only when the prefix is non-empty, so "x:text()" prints Fn(x:text) and
      // "last()" prints Fn(last).
      std::string s = "Fn(" + (f->Prefix.empty() ? "" : std::string(f->Prefix) + ":") + std::string(f->FuncName);
      for (const Node* a : f->Args) s += "," + dump(a);
      return s + ")";
    }
    case NodeOperator: {
      const auto* o = static_cast<const OperatorNode*>(n);
      return "Op(" + dump(o->Left) + " " + std::string(o->Op) + " " + dump(o->Right) + ")";
    }
    case NodeVariable: return "$" + n->String();
    case NodeConstantOperand: {
      const auto* o = static_cast<const OperandNode*>(n);
      // The tag comes from which alternative Val holds, so the number 1 (n:1) and the string '1'
      // (s:1) give different dumps.
      return (std::holds_alternative<double>(o->Val) ? "n:" : "s:") + o->String();
    }
  }
  // Reached only when Type() returns a kind none of the cases above handle.
  return "?";
}

struct ParseCase {
  const char* Name;
  std::string_view Expr;
  std::string Tree;
  // Shown by the test runner as the case's name and expression, not as bytes.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.Name << ": " << c.Expr; }
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, BuildsItsTree) {
  const ParseCase& c = GetParam();
  Tree t = Parse(c.Expr);
  // The expression is streamed with the failure so that a mismatch shows its input next to the two
  // dumps.
  EXPECT_EQ(dump(t.Root()), c.Tree) << c.Expr;
}

// Several rows record how this parser reads its input: unary minus becomes multiplication by -1
// and pairs of minus signs cancel; '-' inside "a-1" belongs to the name; only the first predicate
// of "a[1][2]" appears; text after the first item ("a b") is dropped; and 1000000 dumps in
// exponent form.
const ParseCase kParseCases[] = {
    {"ChildChain", "a/b/c", "child::c{child::b{child::a}}"},
    {"DoubleSlashStart", "//a", "child::a{descendant-or-self::{Root(//)}}"},
    {"SlashAlone", "/", "Root(/)"},
    {"SlashThenStep", "/a", "child::a{Root(/)}"},
    {"DoubleSlashInside", "a//b", "child::b{descendant-or-self::{child::a}}"},
    {"SecondPredicateIgnored", "a[1][2]", "Filter(child::a,n:1)"},
    {"TrailingItemIgnored", "a b", "child::a"},
    {"Attribute", "@id", "attribute::id"},
    {"AttributeStar", "@*", "attribute::"},
    {"PrefixedStar", "p:*", "child::p:"},
    {"PrefixedStarThenAnd", "p:* and q", "Op(child::p: and child::q)"},
    {"TextTest", "text()", "child::/text()"},
    {"PrefixedNodeTypeIsFunction", "x:text()", "Fn(x:text)"},
    {"NodeTypeWordWithoutParens", "text", "child::text"},
    {"ProcessingInstruction", "processing-instruction('x')", "child::x/processing-instruction()"},
    {"ProcessingInstructionEmpty", "processing-instruction()", "child::/processing-instruction()"},
    {"UnaryMinus", "-1", "Op(n:1 * n:-1)"},
    {"DoubleMinus", "--1", "n:1"},
    {"Subtraction", "1-1", "Op(n:1 - n:1)"},
    {"MinusInsideName", "a-1", "child::a-1"},
    {"UnaryMinusOverUnion", "-a|b", "Op(Op(child::a | child::b) * n:-1)"},
    {"FunctionArgs", "count(a, 'x')", "Fn(count,child::a,s:x)"},
    {"FunctionNoArgs", "last()", "Fn(last)"},
    {"Precedence", "1 + 2 * 3 = 7 and 2 < 3 or 0",
     "Op(Op(Op(Op(n:1 + Op(n:2 * n:3)) = n:7) and Op(n:2 < n:3)) or n:0)"},
    {"LeftAssociative", "8 - 4 - 2", "Op(Op(n:8 - n:4) - n:2)"},
    {"DivModWords", "6 div 3 mod 2", "Op(Op(n:6 div n:3) mod n:2)"},
    {"DivModAsNames", "div/mod", "child::mod{child::div}"},
    {"StarIsWildcardAfterSlash", "a/*", "child::{child::a}"},
    {"StarIsMultiplyAfterOperand", "2*3", "Op(n:2 * n:3)"},
    {"Group", "(a)/b", "child::b{child::a}"},
    {"FilterExprThenDoubleSlash", "(a)//b", "child::b{descendant-or-self::{child::a}}"},
    {"FilterExprPredicate", "(a|b)[1]", "Filter(Op(child::a | child::b),n:1)"},
    {"Variable", "$p:v", "$p:v"},
    {"Axes", "ancestor-or-self::a/following-sibling::b", "following-sibling::b{ancestor-or-self::a}"},
    {"AnyAxisNameParses", "foo::a", "foo::a"},
    {"DotAndDotDot", "./..", "parent::{self::}"},
    {"PredicateOnStep", "a[@id='7']/b", "child::b{Filter(child::a,Op(attribute::id = s:7))}"},
    {"PredicatePathsStartAtContext", "a[b/c]", "Filter(child::a,child::c{child::b})"},
    {"NumberForms", "0.5 + 1000000", "Op(n:0.5 + n:1e+06)"},
    {"RelationalOps", "a<=1!=b>=2", "Op(Op(child::a <= n:1) != Op(child::b >= n:2))"},
};

// Each case is named after its Name field, so a failure names the row instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

struct BadExpr {
  const char* Name;
  std::string Expr;
  std::string Message;
  // Shown by the test runner as the case's name and expression, not as bytes.
  friend void PrintTo(const BadExpr& c, std::ostream* os) { *os << c.Name << ": " << c.Expr; }
};

class ParseErrorTest : public ::testing::TestWithParam<BadExpr> {};

TEST_P(ParseErrorTest, RaisesItsMessage) {
  const BadExpr& c = GetParam();
  try {
    (void)Parse(c.Expr);
    // Reaching this line means Parse returned normally, so the case fails with the accepted
    // expression shown.
    FAIL() << "accepted: " << c.Expr;
  } catch (const XPathError& e) {
    // The message is compared in full. Some expected texts end with a period and some do not,
    // because they come from different failure paths.
    EXPECT_EQ(e.what(), c.Message);
  }
}

// Wraps "a" in n parentheses. With the whole expression counted as one level, nested(199) stays
// within kMaxDepth and nested(200) exceeds it.
std::string nested(int n) { return std::string(n, '(') + "a" + std::string(n, ')'); }

const BadExpr kBadExprs[] = {
    {"Empty", "", "expression must evaluate to a node-set"},
    {"TrailingSlash", "a/", "expression must evaluate to a node-set"},
    {"Bang", "!a", "expression must evaluate to a node-set"},
    {"ScannerFailureAfterExpression", "a %", "a % has an invalid token."},
    {"MissingComma", "count(a 'x')", "count(a 'x') has an invalid token"},
    {"UnclosedGroup", "(1", "(1 has an invalid token"},
    {"VariableNumber", "$1", "$1 has an invalid token"},
    {"UnclosedPredicate", "a[1", "a[1 has an invalid token"},
    {"ProcessingInstructionName", "processing-instruction(a)", "processing-instruction(a) has an invalid token"},
    {"NodeTypeUnclosed", "text(", "text( has an invalid token"},
    {"TooDeep", nested(200), "the xpath query is too complex(depth > 200)"},
    {"TooDeepPredicates",
     [] {
       std::string s;
       // Builds 200 nested predicates, "a[a[...a[1]...]]", so the depth limit is reached through
       // predicates rather than groups.
       for (int i = 0; i < 200; ++i) s += "a[";
       return s + "1" + std::string(200, ']');
     }(),
     "the xpath query is too complex(depth > 200)"},
    {"EndlessOpenParens", std::string(100000, '('), "the xpath query is too complex(depth > 200)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseErrorTest, ::testing::ValuesIn(kBadExprs),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

TEST(Parser, AcceptsTheDeepestNesting) {
  // 199 groups are accepted, and the groups add no nodes, so the tree is just the inner step.
  Tree t = Parse(nested(199));
  EXPECT_EQ(dump(t.Root()), "child::a");
}

TEST(Parser, LongFlatExpressionsDoNotRecurse) {
  // Chains of steps and operators are loops in the parser and a flat list
  // in the tree; neither parsing nor dropping them recurses per element.
  std::string steps = "a";
  std::string sum = "1";
  for (int i = 0; i < 100000; ++i) {
    steps += "/a";
    sum += "+1";
  }
  EXPECT_EQ(Parse(steps).Root()->Type(), NodeAxis);
  EXPECT_EQ(Parse(sum).Root()->Type(), NodeOperator);
  // An even number of minus signs cancels in pairs, as in DoubleMinus, leaving the plain constant
  // 1.
  std::string minus(100000, '-');
  EXPECT_EQ(dump(Parse(minus + "1").Root()), "n:1");
}

TEST(Parser, TreeOutlivesTheCallersText) {
  // text is destroyed when the lambda returns. The dump afterwards shows the names and strings in
  // the tree do not point into the caller's buffer.
  Tree t = [] {
    std::string text = "abc[@d='e']";
    return Parse(text);
  }();
  EXPECT_EQ(dump(t.Root()), "Filter(child::abc,Op(attribute::d = s:e))");
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
