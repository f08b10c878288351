// Tests of first-match selection.
#include "baseutil/xmlUtil/xmlUtil.h"

#include <gtest/gtest.h>

#include "baseutil/xmlUtil/xpath/select.h"

namespace keel::baseutil::xmlUtil {
namespace {

TEST(FindOne, FirstMatchAttributeAndNothing) {
  // The two a elements differ in text and in their k value, so the test can tell which one FindOne
  // returned.
  auto doc = LoadFromString(R"(<root><DEBUG>1</DEBUG><a k="v">x</a><a k="w">y</a></root>)");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message;
  const Node* d = doc->get();

  const Node* debug = FindOne(d, "root/DEBUG");
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->NodeName, "DEBUG");
  EXPECT_EQ(debug->InnerText(), "1");

  const Node* a = FindOne(d, "root/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->InnerText(), "x");  // the first in document order

  // An attribute selects the element that carries it.
  const Node* carrier = FindOne(d, "root/a/@k");
  ASSERT_NE(carrier, nullptr);
  EXPECT_EQ(carrier->NodeName, "a");
  EXPECT_EQ(carrier->SelectAttr("k"), "v");

  EXPECT_EQ(FindOne(d, "root/none"), nullptr);
  EXPECT_EQ(FindOne(d, "Root/DEBUG"), nullptr);  // names are case-sensitive
  // root/a[2] picks the second a, which is the first a's next sibling.
  EXPECT_EQ(d->SelectElement("root/a[2]"), a->NextSibling);
  // SelectElement searches from its own node, so @k on a returns a itself.
  EXPECT_EQ(a->SelectElement("@k"), a);
}

TEST(FindOne, BadExpressionRaises) {
  auto doc = LoadFromString("<root/>");
  ASSERT_TRUE(doc.has_value());
  // The unclosed predicate makes Select throw XPathError, and FindOne passes it on.
  EXPECT_THROW((void)FindOne(doc->get(), "root/["), xpath::XPathError);
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil
