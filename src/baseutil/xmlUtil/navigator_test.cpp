// Tests of the navigator over a loaded tree.
#include "baseutil/xmlUtil/xmlUtil.h"

#include <gtest/gtest.h>

#include "baseutil/xmlUtil/internal/xmlNodeNavigator.h"

namespace keel::baseutil::xmlUtil {
namespace {

using xpath::NodeNavigator;

// On a load error the failure is recorded and null is returned, so callers that dereference the
// result then crash rather than pass.
Document load(std::string_view text) {
  auto doc = LoadFromString(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message;
  return doc.has_value() ? *doc : nullptr;
}

TEST(Navigator, DocumentNode) {
  Document doc = load("<?xml version=\"1.0\"?><root>t<!--c--></root>");
  auto nav = CreateXPathNavigator(doc.get());
  EXPECT_EQ(nav->NodeType(), xpath::NavRoot);
  EXPECT_EQ(nav->LocalName(), "");
  EXPECT_EQ(nav->Value(), "");  // the document's value is empty, not its text
  // The document node has no parent, no siblings and an empty Attr, so each of these moves fails.
  EXPECT_FALSE(nav->MoveToParent());
  EXPECT_FALSE(nav->MoveToNext());
  EXPECT_FALSE(nav->MoveToNextAttribute());

  // Down to the declaration (still reported as the root kind), then across.
  ASSERT_TRUE(nav->MoveToChild());
  // The first child is the declaration node, which NodeType maps to NavRoot like the document.
  EXPECT_EQ(nav->NodeType(), xpath::NavRoot);
  EXPECT_EQ(nav->Value(), "");
  // The declaration carries its pseudo-attributes.
  ASSERT_TRUE(nav->MoveToNextAttribute());
  // Still NavRoot, because only an element's attribute gives NavAttribute.
  EXPECT_EQ(nav->NodeType(), xpath::NavRoot);
  EXPECT_EQ(nav->LocalName(), "version");
  // Value takes its default branch for the declaration, so even a pseudo-attribute's value is
  // empty.
  EXPECT_EQ(nav->Value(), "");
  // Leaving the attribute returns to the declaration, whose next sibling is the root element.
  ASSERT_TRUE(nav->MoveToParent());
  ASSERT_TRUE(nav->MoveToNext());
  EXPECT_EQ(nav->NodeType(), xpath::NavElement);
  EXPECT_EQ(nav->LocalName(), "root");
  // The inner text of root is "t" alone, because the comment is left out.
  EXPECT_EQ(nav->Value(), "t");

  ASSERT_TRUE(nav->MoveToChild());
  EXPECT_EQ(nav->NodeType(), xpath::NavText);
  // A text node keeps its text in NodeName, so its local name and its value are the same.
  EXPECT_EQ(nav->LocalName(), "t");
  EXPECT_EQ(nav->Value(), "t");
  ASSERT_TRUE(nav->MoveToNext());
  EXPECT_EQ(nav->NodeType(), xpath::NavComment);
  EXPECT_EQ(nav->Value(), "c");
  // A comment node has no children.
  EXPECT_FALSE(nav->MoveToChild());

  nav->MoveToRoot();
  EXPECT_EQ(nav->NodeType(), xpath::NavRoot);
  EXPECT_FALSE(nav->MoveToParent());
}

TEST(Navigator, Attributes) {
  Document doc = load(R"(<root><e a="1" b="2" c="3">in<x>ner</x></e><n/></root>)");
  // The document's last child is root, after the declaration, and root's first child is e.
  const Node* e = doc->LastChild->FirstChild;
  // The navigator's root is e, not the document.
  auto nav = CreateXPathNavigator(e);
  ASSERT_TRUE(nav->MoveToNextAttribute());
  EXPECT_EQ(nav->NodeType(), xpath::NavAttribute);
  EXPECT_EQ(nav->LocalName(), "a");
  EXPECT_EQ(nav->Value(), "1");
  // On an attribute the element-only moves fail and leave it in place.
  EXPECT_FALSE(nav->MoveToChild());
  EXPECT_FALSE(nav->MoveToNext());
  EXPECT_FALSE(nav->MoveToPrevious());
  EXPECT_FALSE(nav->MoveToFirst());
  EXPECT_EQ(nav->LocalName(), "a");
  ASSERT_TRUE(nav->MoveToNextAttribute());
  ASSERT_TRUE(nav->MoveToNextAttribute());
  EXPECT_EQ(nav->LocalName(), "c");
  EXPECT_FALSE(nav->MoveToNextAttribute());  // never wraps
  EXPECT_EQ(nav->LocalName(), "c");
  EXPECT_EQ(nav->Value(), "3");
  ASSERT_TRUE(nav->MoveToParent());
  EXPECT_EQ(nav->NodeType(), xpath::NavElement);
  EXPECT_EQ(nav->LocalName(), "e");
  // The inner text joins e's own text "in" with the text "ner" of its child x.
  EXPECT_EQ(nav->Value(), "inner");
  // MoveToRoot leaves the attribute too.
  ASSERT_TRUE(nav->MoveToNextAttribute());
  nav->MoveToRoot();
  // MoveToRoot returns to e, the top the navigator was created with.
  EXPECT_EQ(nav->NodeType(), xpath::NavElement);
  EXPECT_EQ(nav->LocalName(), "e");

  auto bare = CreateXPathNavigator(e->NextSibling);
  // With no attributes the first try already falls outside the empty list.
  EXPECT_FALSE(bare->MoveToNextAttribute());
  EXPECT_EQ(bare->NodeType(), xpath::NavElement);
}

TEST(Navigator, SiblingMoves) {
  Document doc = load("<root><a/><b/><c/></root>");
  auto nav = CreateXPathNavigator(doc.get());
  ASSERT_TRUE(nav->MoveToChild());  // declaration
  ASSERT_TRUE(nav->MoveToNext());   // root
  ASSERT_TRUE(nav->MoveToChild());  // a
  // a is the first child already, so MoveToFirst reports no move.
  EXPECT_FALSE(nav->MoveToFirst());
  EXPECT_FALSE(nav->MoveToPrevious());
  ASSERT_TRUE(nav->MoveToNext());
  ASSERT_TRUE(nav->MoveToNext());
  EXPECT_EQ(nav->LocalName(), "c");
  EXPECT_FALSE(nav->MoveToNext());
  EXPECT_EQ(nav->LocalName(), "c");
  ASSERT_TRUE(nav->MoveToPrevious());
  EXPECT_EQ(nav->LocalName(), "b");
  ASSERT_TRUE(nav->MoveToNext());
  // From c this walks back over b to a in a single call.
  ASSERT_TRUE(nav->MoveToFirst());
  EXPECT_EQ(nav->LocalName(), "a");
  ASSERT_TRUE(nav->MoveToParent());
  EXPECT_EQ(nav->LocalName(), "root");
  // root's parent is the document node, which reports NavRoot.
  ASSERT_TRUE(nav->MoveToParent());
  EXPECT_EQ(nav->NodeType(), xpath::NavRoot);
}

TEST(Navigator, CopyAndMoveTo) {
  Document doc = load("<root><a/><b k=\"v\"/></root>");
  auto nav = CreateXPathNavigator(doc.get());
  auto copy = nav->Copy();
  // The path is the declaration, root, a, b, then b's attribute k.
  ASSERT_TRUE(copy->MoveToChild());
  ASSERT_TRUE(copy->MoveToNext());
  ASSERT_TRUE(copy->MoveToChild());
  ASSERT_TRUE(copy->MoveToNext());
  ASSERT_TRUE(copy->MoveToNextAttribute());
  EXPECT_EQ(nav->NodeType(), xpath::NavRoot);  // the original stays

  // Both navigators share the document as root, so the move is accepted and brings the attribute
  // index with it.
  ASSERT_TRUE(nav->MoveTo(*copy));
  EXPECT_EQ(nav->NodeType(), xpath::NavAttribute);
  EXPECT_EQ(nav->LocalName(), "k");

  // Another document, or the same tree walked from another root: refused.
  Document other = load("<root/>");
  auto foreign = CreateXPathNavigator(other.get());
  EXPECT_FALSE(nav->MoveTo(*foreign));
  EXPECT_EQ(nav->LocalName(), "k");
  // subtree walks the same tree but from root, so its root differs from nav's.
  auto subtree = CreateXPathNavigator(doc->LastChild);
  EXPECT_FALSE(subtree->MoveTo(*nav));
  EXPECT_EQ(subtree->LocalName(), "root");
}

TEST(Navigator, Prefix) {
  Document doc = load(R"(<root xmlns:p="urn:p"><p:e a="1"/><plain/></root>)");
  auto nav = CreateXPathNavigator(doc->LastChild->FirstChild);
  // Prefix reports the namespace name "urn:p" that p was bound to, not the prefix "p".
  EXPECT_EQ(nav->Prefix(), "urn:p");
  EXPECT_EQ(nav->LocalName(), "e");
  ASSERT_TRUE(nav->MoveToNextAttribute());
  EXPECT_EQ(nav->Prefix(), "urn:p");  // the element's namespace, also on its attribute
  ASSERT_TRUE(nav->MoveToParent());
  ASSERT_TRUE(nav->MoveToNext());
  // plain has no prefix and no default namespace is declared, so its namespace is empty.
  EXPECT_EQ(nav->Prefix(), "");
}

TEST(Navigator, UnknownNodeTypeIsReported) {
  Node n;
  // 9 matches no enumerator, so NodeType cannot return and must throw.
  n.Type = static_cast<NodeType>(9);
  auto nav = CreateXPathNavigator(&n);
  try {
    (void)nav->NodeType();
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown XML node type: 9");
  }
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil
