/*
 * Tests of the query operators: each test compiles an expression with build::Build and pulls nodes
 * from the tree's top operator with Select against one fixed document. The document is r holding
 * p1 (a1, b1, a2), an empty p2 and p3 (a3 holding a4). A ContextIterator hands the fixture's
 * navigator to every operator as the context, so tests move that navigator to set the context and
 * check it afterwards. Nodes are compared through Describe texts.
 */
#include "baseutil/xmlUtil/xpath/internal/query/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baseutil/xmlUtil/xpath/internal/build/build.h"
#include "baseutil/xmlUtil/xpath/internal/xpathTesting.h"

namespace keel::baseutil::xmlUtil::xpath::internal::query {
namespace {

using xpath::testing::Describe;
using xpath::testing::Load;
using Names = std::vector<std::string>;

// The iterator of a selection, over a navigator the test positions.
class ContextIterator final : public Iterator {
 public:
  explicit ContextIterator(NodeNavigator& n) : nav(n) {}
  NodeNavigator& Current() override { return nav; }
  NodeNavigator& nav;
};

// A failed build is reported as a test failure and returns an empty Compiled, so later checks in
// the test fail on their own.
build::Compiled build(std::string_view expr) {
  auto q = build::Build(expr);
  EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Message);
  return q ? std::move(*q) : build::Compiled();
}

// The limit stops an operator that keeps yielding from looping forever.
Names drain(Query& q, Iterator& t, std::size_t limit = 100) {
  Names out;
  while (out.size() < limit) {
    NodeNavigator* n = q.Select(t);
    if (n == nullptr) break;
    out.push_back(Describe(*n));
  }
  return out;
}

class QueryTest : public ::testing::Test {
 protected:
  QueryTest()
      : doc_(Load("<r><p id='p1'><a id='a1'/><b id='b1'/><a id='a2'/></p><p id='p2'/>"
                  "<p id='p3'><a id='a3'><a id='a4'/></a></p></r>")),
        nav_(xmlUtil::CreateXPathNavigator(doc_.get())),
        it_(*nav_) {}

  xmlUtil::Document doc_;
  std::unique_ptr<NodeNavigator> nav_;
  ContextIterator it_;
};

TEST_F(QueryTest, ContextYieldsOnceUntilReArmed) {
  ContextQuery q(false);
  ASSERT_TRUE(nav_->MoveToChild() && nav_->MoveToNext());  // r
  EXPECT_EQ(drain(q, it_), Names{"r"});
  EXPECT_EQ(q.Select(it_), nullptr);
  Value v = q.Evaluate(it_);
  EXPECT_EQ(std::get<Query*>(v), &q);
  EXPECT_EQ(drain(q, it_), Names{"r"});

  ContextQuery root(true);
  EXPECT_EQ(drain(root, it_), Names{"/"});
  EXPECT_EQ(Describe(*nav_), "r");  // a copy moved, not the context
}

// posit grows only for children that pass the test, so b1 takes no position and a2 is 2. The walk
// from p3 restarts the count at 1 for a3.
TEST_F(QueryTest, ChildPositionsCountMatchingChildrenPerParent) {
  auto q = build("r/p/a");
  NodeNavigator* n = nullptr;
  std::vector<std::int64_t> positions;
  Names names;
  while ((n = q->Select(it_)) != nullptr) {
    names.push_back(Describe(*n));
    positions.push_back(q->position());
  }
  // p2 has no children: its walk yields nothing and the same Select goes
  // on to p3.
  EXPECT_EQ(names, (Names{"a#a1", "a#a2", "a#a3"}));
  EXPECT_EQ(positions, (std::vector<std::int64_t>{1, 2, 1}));
}

// Evaluate re-arms the whole chain: ContextQuery's count returns to 0 and each walk drops its
// pending state, so the pending a2 is discarded and the drain starts again at a1.
TEST_F(QueryTest, EvaluateRestartsAPathFromTheContext) {
  auto q = build("r/p/a");
  ASSERT_NE(q->Select(it_), nullptr);  // a1, walk pending
  Value v = q->Evaluate(it_);
  EXPECT_EQ(std::get<Query*>(v), q.get());
  EXPECT_EQ(drain(*q, it_), (Names{"a#a1", "a#a2", "a#a3"}));
}

TEST_F(QueryTest, DescendantWalkStaysInsideEachSubtree) {
  auto q = build("r/p/descendant::*");
  EXPECT_EQ(drain(*q, it_), (Names{"a#a1", "b#b1", "a#a2", "a#a3", "a#a4"}));
  auto overlapping = build("r/p/a/descendant-or-self::a");
  EXPECT_EQ(drain(*overlapping, it_), (Names{"a#a1", "a#a2", "a#a3", "a#a4"}));
}

// Every input node starts its own ancestor walk, so a3 and a4 both yield p3 and no duplicate is
// removed.
TEST_F(QueryTest, WalksYieldOverlappingNodesAgain) {
  auto q = build("r/p/a/descendant-or-self::*/ancestor::p");
  EXPECT_EQ(drain(*q, it_), (Names{"p#p1", "p#p1", "p#p3", "p#p3"}));
}

TEST_F(QueryTest, ComparisonSelectsTheContextOncePerEvaluate) {
  auto q = build("1 = 1");
  EXPECT_EQ(drain(*q, it_), Names{"/"});
  EXPECT_EQ(q->Select(it_), nullptr);
  EXPECT_EQ(std::get<bool>(q->Evaluate(it_)), true);
  EXPECT_EQ(drain(*q, it_), Names{"/"});
}

// The first Select gathers the whole list: a1 and a2 from the left side, then a1, a2 and a3 from
// the right. It also takes a1. Evaluate throws without touching gathered or index, so the drain
// returns the remaining four, and the list is never rebuilt.
TEST_F(QueryTest, UnionGathersOnceAndKeepsItsList) {
  auto q = build("r/p[1]/a | r/p/a");
  ASSERT_NE(q->Select(it_), nullptr);
  EXPECT_THROW(q->Evaluate(it_), XPathError);  // a node-set is no boolean
  EXPECT_EQ(drain(*q, it_), (Names{"a#a2", "a#a1", "a#a2", "a#a3"}));
  EXPECT_EQ(q->Select(it_), nullptr);
}

TEST_F(QueryTest, NonNodeSetOperatorsSelectNothing) {
  for (std::string_view e : {"1 + 1", "'x'", "substring('ab', 1)", "r/p[name()]/a[position()]"}) {
    SCOPED_TRACE(e);
    auto q = build(e);
    // Both predicates are true for every node: name() gives a non-empty string and position()
    // equals the position, so all three a nodes pass.
    if (e[0] == 'r') {
      EXPECT_EQ(drain(*q, it_).size(), 3u);
    } else {
      EXPECT_EQ(q->Select(it_), nullptr);
    }
  }
}

TEST_F(QueryTest, OperatorsLeaveTheContextWhereTheyFoundIt) {
  ASSERT_TRUE(nav_->MoveToChild() && nav_->MoveToNext() && nav_->MoveToChild());  // p1
  ASSERT_TRUE(nav_->MoveToChild() && nav_->MoveToNext());                         // b1
  for (std::string_view e :
       {"../a[last()] | ../a[position()=1]", "following::a[1]", "preceding-sibling::a[2 > 1]", "ancestor::*[a[2]]"}) {
    SCOPED_TRACE(e);
    auto q = build(e);
    EXPECT_FALSE(drain(*q, it_).empty());
    EXPECT_EQ(Describe(*nav_), "b#b1");
  }
}

TEST_F(QueryTest, FollowingAndPrecedingWalks) {
  ASSERT_TRUE(nav_->MoveToChild() && nav_->MoveToNext() && nav_->MoveToChild());  // p1
  ASSERT_TRUE(nav_->MoveToChild());                                               // a1
  EXPECT_EQ(drain(*build("following::*"), it_), (Names{"b#b1", "a#a2", "p#p2", "p#p3", "a#a3", "a#a4"}));
  EXPECT_EQ(drain(*build("following::a"), it_), (Names{"a#a2", "a#a3", "a#a4"}));
  EXPECT_EQ(drain(*build("preceding::*"), it_), Names{});
  ASSERT_TRUE(nav_->MoveToParent() && nav_->MoveToNext() && nav_->MoveToNext());  // p3
  // The preceding walk goes backward over siblings, but each sibling's subtree is walked forward,
  // so p1 comes before its own children.
  EXPECT_EQ(drain(*build("preceding::*"), it_), (Names{"p#p2", "p#p1", "a#a1", "b#b1", "a#a2"}));
  EXPECT_EQ(drain(*build("a/a/preceding::p"), it_), (Names{"p#p2", "p#p1"}));
  // a4, a3 and p3 are each the last among their siblings, so the walk climbs to the top without
  // finding anything.
  EXPECT_EQ(drain(*build("a/a/following::*"), it_), Names{});
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil::xpath::internal::query
