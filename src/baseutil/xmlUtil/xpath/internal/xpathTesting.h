// Test helpers for the XPath engine: documents from text and selection
// results as short texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "baseutil/xmlUtil/xmlUtil.h"
#include "baseutil/xmlUtil/xpath/select.h"

namespace keel::baseutil::xmlUtil::xpath::testing {

/// Loads a document or fails the test.
inline xmlUtil::Document Load(std::string_view xml) {
  auto doc = xmlUtil::LoadFromString(xml);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message);
  return doc ? *doc : nullptr;
}

/// A node as a short text: an element as its name with "#id" when it has an
/// id attribute, an attribute as "@name=value", text as 'text', a comment as
/// <!--text-->, the root as "/".
inline std::string Describe(const NodeNavigator& n) {
  switch (n.NodeType()) {
    case NavRoot: return "/";
    case NavElement: {
      std::string s(n.LocalName());
      auto c = n.Copy();
      while (c->MoveToNextAttribute()) {
        if (c->LocalName() == "id") return s + "#" + c->Value();
      }
      return s;
    }
    case NavAttribute: return "@" + std::string(n.LocalName()) + "=" + n.Value();
    case NavText: return "'" + n.Value() + "'";
    case NavComment: return "<!--" + n.Value() + "-->";
  }
  return "?";
}

/// Every node `expr` selects from `top` (at most `limit`), described.
inline std::vector<std::string> SelectAll(const xmlUtil::Node* top, std::string_view expr, std::size_t limit = 1000) {
  auto nav = xmlUtil::CreateXPathNavigator(top);
  NodeIterator it = Select(*nav, expr);
  std::vector<std::string> out;
  while (out.size() < limit && it.MoveNext()) out.push_back(Describe(it.Current()));
  return out;
}

/// The message of the XPathError that selecting every node of `expr`
/// raises, or "" when none is raised.
inline std::string SelectError(const xmlUtil::Node* top, std::string_view expr) {
  try {
    SelectAll(top, expr);
  } catch (const XPathError& e) {
    return e.what();
  }
  return "";
}

}  // namespace keel::baseutil::xmlUtil::xpath::testing
