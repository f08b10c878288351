/*
 * Tests Select against a small fixed document. Table-driven cases compare the full ordered list of
 * selected nodes for each expression, and a second table compares the message raised by
 * expressions that fail to compile or to evaluate. Separate tests check how the iterator drives
 * the caller's navigator: it is moved onto each result, the context is taken at the first
 * MoveNext, and a navigator that refuses results is replaced by a copy. Helpers from the shared
 * testing header (Load, SelectAll, SelectError, Describe) turn the nodes into short strings such
 * as "a#a1" for comparison.
 */
#include "baseutil/xmlUtil/xpath/select.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "baseutil/xmlUtil/xpath/internal/xpathTesting.h"

namespace keel::baseutil::xmlUtil::xpath {
namespace {

using testing::Load;
using testing::SelectAll;
using testing::SelectError;
using Names = std::vector<std::string>;

// Every element carries an id so the expected lists can tell same-named nodes apart, for example
// the four b elements b1 to b4. The b4 nested in b3, the comment, and the mixed text inside d give
// the axis and node-test cases distinct shapes.
constexpr std::string_view kDoc = R"(<?xml version="1.0" encoding="UTF-8"?>
<root>
  <a id="a1" n="1"><b id="b1"/><c id="c1">x</c><b id="b2"/></a>
  <a id="a2" n="2"><b id="b3"><b id="b4"/></b></a>
  <!--note-->
  <d id="d1">text<e id="e1"/>tail</d>
</root>)";

// Parsed once on first use and kept for the whole run, so every test reads the same tree without
// reloading it.
const xmlUtil::Node* doc() {
  static auto* d = new xmlUtil::Document(Load(kDoc));
  return d->get();
}

// One selection case: Want lists the results in the order the iterator yields them, with
// duplicates included.
struct SelectCase {
  const char* Name;
  std::string_view Expr;
  Names Want;
  // Shown by the test runner as the case's name and expression, not as bytes.
  friend void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.Name << ": " << c.Expr; }
};

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

// Comparing whole vectors checks order and repeats too, not just which nodes were found.
TEST_P(SelectTest, SelectsInOrder) {
  const SelectCase& c = GetParam();
  EXPECT_EQ(SelectAll(doc(), c.Expr), c.Want) << c.Expr;
}

// The expected lists pin the selection's behaviour as it stands. Results are not merged, so
// root/a/b/.. yields a#a1 once per b child. A predicate number counts per parent, so //b[1] yields
// b1, b3 and b4. A true comparison selects the context node once, a false one selects nothing, and
// a number selects nothing.
const SelectCase kSelectCases[] = {
    // paths and the descendant shortcut
    {"ChildPath", "root/a", {"a#a1", "a#a2"}},
    {"Absolute", "/root/a/b", {"b#b1", "b#b2", "b#b3"}},
    {"Descendants", "//b", {"b#b1", "b#b2", "b#b3", "b#b4"}},
    {"DescendantsOfEach", "//a//b", {"b#b1", "b#b2", "b#b3", "b#b4"}},
    {"PositionPerParent", "//b[1]", {"b#b1", "b#b3", "b#b4"}},
    {"SecondPerParent", "//b[2]", {"b#b2"}},
    {"DescendantAxis", "root/a/descendant::b", {"b#b1", "b#b2", "b#b3", "b#b4"}},
    {"DescendantOrSelf", "root/a/b/descendant-or-self::b", {"b#b1", "b#b2", "b#b3", "b#b4"}},
    {"DotFromDocumentIsNotElement", "./root", {}},
    {"DotAfterStep", "root/.", {"root"}},
    {"RootSlash", "/", {"/"}},
    // axes
    {"Attributes", "root/a/@id", {"@id=a1", "@id=a2"}},
    {"AllAttributes", "root/a/attribute::*", {"@id=a1", "@n=1", "@id=a2", "@n=2"}},
    {"AttributeHasNoAttributes", "root/a/@id/@*", {}},
    {"ParentAgainForEachChild", "root/a/b/..", {"a#a1", "a#a1", "a#a2"}},
    {"Ancestors", "//b/ancestor::a", {"a#a1", "a#a1", "a#a2", "a#a2"}},
    {"AncestorsNearestFirst", "root/d/e/ancestor::*", {"d#d1", "root"}},
    {"AncestorOrSelf", "root/a/b/ancestor-or-self::b", {"b#b1", "b#b2", "b#b3"}},
    {"AncestorSkipsNonMatchingParent", "root/a/b/b/ancestor::a", {"a#a2"}},
    {"FollowingSiblings", "root/a/following-sibling::*", {"a#a2", "d#d1", "d#d1"}},
    {"PrecedingSiblingsReversed", "root/d/preceding-sibling::*", {"a#a2", "a#a1"}},
    {"Following", "root/a/c/following::*", {"b#b2", "a#a2", "b#b3", "b#b4", "d#d1", "e#e1"}},
    {"FollowingSkipsOwnChildren", "root/a/following::b", {"b#b3", "b#b4"}},
    {"Preceding", "root/d/preceding::*", {"a#a2", "b#b3", "b#b4", "a#a1", "b#b1", "c#c1", "b#b2"}},
    {"SelfAxis", "root/a/self::a", {"a#a1", "a#a2"}},
    // node tests
    {"TextNodes", "root/d/text()", {"'text'", "'tail'"}},
    {"NodeTestIsElementsOnly", "root/d/node()", {"e#e1"}},
    {"Comments", "root/comment()", {"<!--note-->"}},
    {"Wildcard", "root/*", {"a#a1", "a#a2", "d#d1"}},
    {"ProcessingInstructionTestMatchesElementName", "root/processing-instruction('d')", {"d#d1"}},
    // predicates
    {"NumberPredicate", "root/a[2]/b", {"b#b3"}},
    {"TruncatedNumber", "root/a[2.9]", {"a#a2"}},
    {"ZeroPosition", "root/a[0]", {}},
    {"NegativePosition", "root/a[-1]", {}},
    {"NaNPosition", "root/a[0 div 0]", {}},
    {"StringPredicate", "root/a['false']", {"a#a1", "a#a2"}},
    {"EmptyStringPredicate", "root/a['']", {}},
    {"NodeSetPredicate", "root/a[c]", {"a#a1"}},
    {"AttributeString", "root/a[attribute::id='a2']", {"a#a2"}},
    {"AttributeNumber", "root/a[@n=2]", {"a#a2"}},
    {"AttributeLeftOfLess", "root/a[@n<'2']", {"a#a1"}},
    {"AttributeLeftOfGreater", "root/a[@n>1]", {"a#a2"}},
    {"Last", "root/a[last()]", {"a#a2"}},
    {"LastCountsMatchingSiblingsOnly", "root/*[last()]", {"d#d1"}},
    {"PositionFunction", "root/a[position()=2]", {"a#a2"}},
    {"LastEqualsPosition", "root/a[last()=position()]", {"a#a2"}},
    {"PositionThenContextRead", "root/a[position()=2 and @id='a2']", {"a#a2"}},
    {"NestedFilterThenContextRead", "root/a[b[1]/@id='b3' and @n=2]", {"a#a2"}},
    {"Count", "root/a[count(b)=2]", {"a#a1"}},
    {"NameFunction", "root/*[name()='d']", {"d#d1"}},
    {"StartsWith", "root/a[starts-with(@id,'a')]", {"a#a1", "a#a2"}},
    {"StartsWithMissingAttribute", "root/a[starts-with(@code,'a')]", {}},
    {"NormalizeSpace", "root/a[normalize-space(@id)='a1']", {"a#a1"}},
    {"Substring", "root/a[substring(@id,1)='2']", {"a#a2"}},
    {"OrOfComparisons", "root/a[@id='a1' or @id='a2']", {"a#a1", "a#a2"}},
    {"AndShortCircuits", "root/a[@id='zz' and substring('abc',1,5)='x']", {}},
    {"OrShortCircuits", "root/a[@id!='zz' or substring('abc',1,5)='x']", {"a#a1", "a#a2"}},
    {"FilterOverUnionCountsPositionOne", "(root/a|root/d)[1]", {"a#a1", "a#a2", "d#d1"}},
    {"FilterOverPathUsesChildPositions", "(root/a)[2]", {"a#a2"}},
    {"ShortcutStillAppliesAfterFilter", "root/a[1]//b", {"b#b1", "b#b2"}},
    {"ShortcutIncludesTheStartNode", "//root", {"root"}},
    {"FilteredStepMissesChildOfDocument", "//root[1]", {}},
    {"WrittenOutShortcut", "root/descendant-or-self::node()/c", {"c#c1"}},
    {"NamedDescendantOrSelfKeepsItsTest", "root/descendant-or-self::a/b", {"b#b1", "b#b2", "b#b3"}},
    {"TextDescendantOrSelfHasNoChildren", "root/descendant-or-self::text()/e", {}},
    {"IgnoredArgumentsAreNotBuilt", "root/a[name(foo::x)='a' and substring(@id,1,2,foo::x)='1']", {"a#a1"}},
    // unions and selections of non-node-sets
    {"Union", "root/a | root/d", {"a#a1", "a#a2", "d#d1"}},
    {"UnionKeepsDuplicates", "root/d | //d", {"d#d1", "d#d1"}},
    {"AndSelectsWhenBothSidesDo", "root/d and root/a", {"d#d1", "a#a1", "a#a2"}},
    {"AndSelectsNothingWhenOneSideIsEmpty", "root/d and root/x", {}},
    {"ComparisonSelectsContextOnce", "root/a/@n = 2", {"/"}},
    {"FalseComparisonSelectsNothing", "1 = 2", {}},
    {"NumberSelectsNothing", "1 + 2", {}},
    {"FunctionAsStepInput", "substring('abc',1)/a", {}},
    {"MultiplyAndUnaryMinus", "root/a[position() * -1 = -2]", {"a#a2"}},
};

// Each case's Name becomes the test's name, so names must be unique and use only letters, digits
// and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Cases, SelectTest, ::testing::ValuesIn(kSelectCases),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

// Expr is an owned string because some expressions are built at run time by manyNodes.
struct BadCase {
  const char* Name;
  std::string Expr;
  std::string Message;
  // Shown by the test runner as the case's name and expression, not as bytes.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.Name << ": " << c.Expr; }
};

class SelectErrorTest : public ::testing::TestWithParam<BadCase> {};

// SelectError gives the message of the XPathError raised, whether by Select or while iterating; an
// empty string means none was raised, which the cap test below relies on.
TEST_P(SelectErrorTest, RaisesItsMessage) {
  const BadCase& c = GetParam();
  EXPECT_EQ(SelectError(doc(), c.Expr), c.Message) << c.Expr;
}

// Builds a[1+1+...+1] with `ones` operands; for example, ones = 3 gives a[1+1+1]. The sum has
// 2·ones − 1 nodes, so each extra operand adds two.
std::string manyNodes(int ones) {
  std::string s = "a[1";
  for (int i = 1; i < ones; ++i) s += "+1";
  return s + "]";
}

// Compile errors come from Select itself, and evaluation errors appear while iterating over the
// fixed document. Messages are compared verbatim, wording included. TooManyNodes has 520 operands,
// so 2 + 1039 = 1041 nodes.
const BadCase kBadCases[] = {
    // compile errors
    {"CountAsWholeExpression", "count(b)", "xpath: expression must evaluate to node-set"},
    {"CountWithoutArgument", "a[count()]", "xpath: count(node-sets) function must with have parameters node-sets"},
    {"SubstringOneArgument", "a[substring('x')]", "xpath: substring function must have at least two parameter"},
    {"NormalizeSpaceNoArgument", "a[normalize-space()]",
     "xpath: normalize-space function must have at least one parameter"},
    {"StartsWithOneArgument", "a[starts-with('x')]", "xpath: starts-with function must have two parameters"},
    {"UnknownFunction", "a[contains(b,'x')]", "not yet support this function contains()"},
    {"FunctionNamesAreCaseSensitive", "a[Last()]", "not yet support this function Last()"},
    {"UnknownAxis", "foo::a", "unknown axe type: foo"},
    {"NamespaceAxis", "namespace::a", "xpath: the namespace axis is not supported"},
    {"Variable", "a[$v]", "xpath: variable references are not supported: $v"},
    {"TooManyNodes", manyNodes(520), "the xpath expressions is too complex"},
    {"SyntaxError", "a[1", "a[1 has an invalid token"},
    {"EmptyPredicate", "a[]", "expression must evaluate to a node-set"},
    // evaluation errors
    {"NonNumericAttribute", "root/a[@id=1]", "xpath: parsing \"a1\": invalid syntax"},
    {"ModByZero", "root/a[7 mod 0]", "xpath: mod by zero"},
    {"AndOfNodeSets", "root/a[b and c]", "xpath: the left operand of \"and\" must be a boolean, not a node-set"},
    {"UnionAsValue", "root/a[count(b|c)]", "xpath: the left operand of \"|\" must be a boolean, not a node-set"},
    {"SubstringRange", "root/a[substring('abc',1,5)]", "substring() function start and length argument out of range"},
    {"SubstringStartType", "root/a[substring('abc','x')]", "substring() function first argument type must be int"},
    {"SubstringLengthType", "root/a[substring('abc',1,'x')]", "substring() function second argument type must be int"},
    {"StartsWithNodeSetSecond", "root/a[starts-with('abc', @id)]",
     "starts-with() function argument type must be string"},
    {"StartsWithNumberFirst", "root/a[starts-with(1, 'a')]", "starts-with() function argument type must be string"},
    {"ArithmeticOnString", "root/a['1' + 1]", "xpath: the operands of \"+\" must be numbers, not a string"},
    {"UnaryMinusOnNodeSet", "root/a[-@n = -1]", "xpath: the operands of \"*\" must be numbers, not a node-set"},
    {"CountOfNumber", "root/a[count(1)]", "xpath: count() function argument must be a node-set, not a number"},
};

// Named the same way as the selection cases, under the same uniqueness rule.
INSTANTIATE_TEST_SUITE_P(Cases, SelectErrorTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

TEST(Select, JustBelowTheNodeCapBuilds) {
  // a[1+1+...]: the step, the filter and 2k-1 operand and operator nodes.
  EXPECT_EQ(SelectError(doc(), manyNodes(511)), "");                                      // 1023 nodes
  EXPECT_EQ(SelectError(doc(), manyNodes(512)), "the xpath expressions is too complex");  // 1025
}

// Select only compiles. The first MoveNext evaluates and moves the caller's own navigator onto
// each result, so Current is that very navigator. Once exhausted, MoveNext keeps returning false
// and the navigator stays on the last result, b#b3.
TEST(Select, MovesTheCallersNavigator) {
  auto nav = xmlUtil::CreateXPathNavigator(doc());
  NodeIterator it = Select(*nav, "root/a/b");
  EXPECT_EQ(nav->NodeType(), NavRoot);  // nothing evaluated yet
  ASSERT_TRUE(it.MoveNext());
  EXPECT_EQ(&it.Current(), nav.get());
  EXPECT_EQ(testing::Describe(*nav), "b#b1");
  ASSERT_TRUE(it.MoveNext());
  EXPECT_EQ(testing::Describe(*nav), "b#b2");
  ASSERT_TRUE(it.MoveNext());
  ASSERT_FALSE(it.MoveNext());
  EXPECT_FALSE(it.MoveNext());
  EXPECT_EQ(testing::Describe(*nav), "b#b3");
}

// The context is wherever the caller's navigator stands at the first MoveNext, not at Select.
// Moving it onto a#a1 in between makes "b" select a#a1's first b child.
TEST(Select, ContextIsTheNodeAtTheFirstMoveNext) {
  auto nav = xmlUtil::CreateXPathNavigator(doc());
  NodeIterator it = Select(*nav, "b");
  ASSERT_TRUE(nav->MoveToChild() && nav->MoveToNext());  // the root element
  ASSERT_TRUE(nav->MoveToChild());                       // a#a1
  ASSERT_TRUE(it.MoveNext());
  EXPECT_EQ(testing::Describe(it.Current()), "b#b1");
}

// A navigator that takes positions only from its own kind; its copies are
// plain tree navigators. Results of a selection over it are therefore
// refused by it.
class StubbornNavigator final : public NodeNavigator {
 public:
  // Copy hands out plain tree navigators, and MoveTo fails for anything that is not a
  // StubbornNavigator, so every navigator the selection derives by copying is refused.
  explicit StubbornNavigator(std::unique_ptr<NodeNavigator> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<NodeNavigator> Copy() const override { return inner_->Copy(); }
  std::string_view LocalName() const override { return inner_->LocalName(); }
  bool MoveTo(const NodeNavigator& other) override {
    // dynamic_cast yields null for any other dynamic type, and that null is the refusal.
    const auto* o = dynamic_cast<const StubbornNavigator*>(&other);
    return o != nullptr && inner_->MoveTo(*o->inner_);
  }
  bool MoveToChild() override { return inner_->MoveToChild(); }
  bool MoveToFirst() override { return inner_->MoveToFirst(); }
  bool MoveToNext() override { return inner_->MoveToNext(); }
  bool MoveToNextAttribute() override { return inner_->MoveToNextAttribute(); }
  bool MoveToParent() override { return inner_->MoveToParent(); }
  bool MoveToPrevious() override { return inner_->MoveToPrevious(); }
  void MoveToRoot() override { inner_->MoveToRoot(); }
  xpath::NodeType NodeType() const override { return inner_->NodeType(); }
  std::string_view Prefix() const override { return inner_->Prefix(); }
  std::string Value() const override { return inner_->Value(); }

 private:
  std::unique_ptr<NodeNavigator> inner_;
};

// Results arrive through a copy: Current is a different object, the caller's navigator stays on
// the document root, and the union still yields both of its parts in turn.
TEST(Select, CopiesWhenTheNavigatorRefusesAResult) {
  StubbornNavigator nav(xmlUtil::CreateXPathNavigator(doc()));
  NodeIterator it = Select(nav, "root/a[@n=2] | root/d");
  ASSERT_TRUE(it.MoveNext());
  EXPECT_NE(&it.Current(), &nav);
  EXPECT_EQ(testing::Describe(it.Current()), "a#a2");
  EXPECT_EQ(nav.NodeType(), NavRoot);  // the caller's navigator stayed put
  ASSERT_TRUE(it.MoveNext());
  EXPECT_EQ(testing::Describe(it.Current()), "d#d1");
  EXPECT_FALSE(it.MoveNext());
}

// The moved-to iterator takes over the whole state, including the compiled expression, and selects
// the single e.
TEST(Select, IteratorIsMovable) {
  auto nav = xmlUtil::CreateXPathNavigator(doc());
  NodeIterator a = Select(*nav, "//e");
  NodeIterator b = std::move(a);
  ASSERT_TRUE(b.MoveNext());
  EXPECT_EQ(testing::Describe(b.Current()), "e#e1");
  EXPECT_FALSE(b.MoveNext());
}

TEST(Select, PrefixesCompareExactly) {
  // The same namespace is bound to two prefixes, p on r and q on y. The lists record which
  // elements an unprefixed test, a namespace-named test and a prefixed wildcard select.
  auto d = Load(R"(<r xmlns:p="ns"><p:x id="px"/><x id="x"/><q:y xmlns:q="ns" id="qy"/></r>)");
  EXPECT_EQ(SelectAll(d.get(), "r/x"), (Names{"x#x"}));
  EXPECT_EQ(SelectAll(d.get(), "r/ns:x"), (Names{"x#px"}));
  EXPECT_EQ(SelectAll(d.get(), "r/p:*"), (Names{"x#px", "x#x", "y#qy"}));
  EXPECT_EQ(SelectAll(d.get(), "r/ns:y"), (Names{"y#qy"}));
}

TEST(Select, PositionsCountOnlySiblingsOfTheStep) {
  // Positions count only the nodes that pass the step's test. With y between them, x[2] is x#3,
  // while *[3] counts y and also lands on x#3.
  auto d = Load("<r><x id='1'/><y id='2'/><x id='3'/><x id='4'/></r>");
  EXPECT_EQ(SelectAll(d.get(), "r/x[2]"), (Names{"x#3"}));
  EXPECT_EQ(SelectAll(d.get(), "r/x[position()=2]"), (Names{"x#3"}));
  EXPECT_EQ(SelectAll(d.get(), "r/x[last()]"), (Names{"x#4"}));
  EXPECT_EQ(SelectAll(d.get(), "r/*[3]"), (Names{"x#3"}));
  EXPECT_EQ(SelectAll(d.get(), "r/x[position() > 1][1]"), (Names{"x#3", "x#4"}));
}

// last() and position() keep counts between calls; every sibling set must
// still get its own: groups of different sizes, an empty one, other
// siblings between the matches, nested and reversed walks.
TEST(Select, PositionsAndLastPerSiblingSet) {
  // Groups of three, one, none and two x (with a y between them) give each sibling set a different
  // last(). For example, in x[last()-1], g1 has last 3 and gives x#2; g2 has last 1, so position 0
  // matches nothing; g4 has last 2 and gives x#5.
  auto d = Load(
      "<r><g id='g1'><x id='1'/><x id='2'/><x id='3'/></g><g id='g2'><x id='4'/></g><g id='g3'/>"
      "<g id='g4'><x id='5'/><y id='y'/><x id='6'/></g></r>");
  const std::pair<std::string_view, Names> cases[] = {
      {"r/g/x[last()]", {"x#3", "x#4", "x#6"}},
      {"r/g/x[last()-1]", {"x#2", "x#5"}},
      {"r/g/*[last()]", {"x#3", "x#4", "x#6"}},
      {"r/g/x[last()-2]", {"x#1"}},
      {"r/g/x[last()-last()+1]", {"x#1", "x#4", "x#5"}},
      {"r/g/x[last()][1]", {"x#3", "x#4", "x#6"}},
      {"r/g/x['s']", {"x#1", "x#2", "x#3", "x#4", "x#5", "x#6"}},
      {"r/g/x[last() > 1]", {"x#1", "x#2", "x#3", "x#5", "x#6"}},
      {"r/g/x[position()=last()]", {"x#3", "x#4", "x#6"}},
      {"r/g/x[position()>1]", {"x#2", "x#3", "x#6"}},
      {"r/g/x[position()=1 or position()=last()]", {"x#1", "x#3", "x#4", "x#5", "x#6"}},
      {"r/g/*[position()=2]", {"x#2", "y#y"}},
      {"r/g[last()]/x[1]", {"x#5"}},
      {"r/g[x[last()]/@id='3']", {"g#g1"}},
      {"r/g[x[2]]", {"g#g1", "g#g4"}},
      {"r/g/x[2]", {"x#2", "x#6"}},
      {"r/g/x[1]", {"x#1", "x#4", "x#5"}},
      {"r/g[2]/x", {"x#4"}},
      {"//x[last()]", {"x#3", "x#4", "x#6"}},
      {"//x[2]", {"x#2", "x#6"}},
      {"r/g/x[2]/preceding-sibling::*[position()=1]", {"x#1", "x#5"}},
      {"r/g/x[3]/preceding-sibling::x[last()=3]", {"x#2", "x#1"}},
      {"(r/g[4]/x | r/g[1]/x)[position()=1]", {"x#5", "x#1"}},
  };
  // Each failure is tagged with its expression, since one test covers all the cases.
  for (const auto& [expr, want] : cases) EXPECT_EQ(SelectAll(d.get(), expr), want) << expr;
}

// Element names must match including their case, so Root and A find nothing.
TEST(Select, NamesAreCaseSensitive) {
  EXPECT_EQ(SelectAll(doc(), "Root/a"), Names{});
  EXPECT_EQ(SelectAll(doc(), "root/A"), Names{});
}

TEST(Select, RootOfTheNavigatorIsItsTop) {
  // A navigator made for an element has that element as its root: "/"
  // goes there, not to the document.
  const xmlUtil::Node* a2 = xmlUtil::FindOne(doc(), "root/a[2]");
  ASSERT_NE(a2, nullptr);
  // With a2 as the top, /b picks its child b3 and //b also reaches b4 nested inside b3, but never
  // the b elements under a1.
  EXPECT_EQ(SelectAll(a2, "/b"), (Names{"b#b3"}));
  EXPECT_EQ(SelectAll(a2, "//b"), (Names{"b#b3", "b#b4"}));
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil::xpath
