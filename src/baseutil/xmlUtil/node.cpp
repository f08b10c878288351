// Node operations: inner text and attribute lookup.
#include "baseutil/xmlUtil/xmlUtil.h"

#include "baseutil/xmlUtil/internal/names.h"

namespace keel::baseutil::xmlUtil {

std::string Node::InnerText() const {
  if (Type == TextNode || Type == CommentNode) return NodeName;
  // Walk the subtree in document order through the links (no recursion, so
  // a deeply nested document cannot exhaust the stack).
  std::string out;
  const Node* n = FirstChild;
  while (n != nullptr) {
    if (n->Type == TextNode) out += n->NodeName;
    if (n->Type != CommentNode && n->FirstChild != nullptr) {
      n = n->FirstChild;
      continue;
    }
    while (n != this && n->NextSibling == nullptr) n = n->Parent;
    if (n == this) break;
    n = n->NextSibling;
  }
  return out;
}

std::optional<std::string_view> Node::SelectAttr(std::string_view name) const {
  const internal::QName q = internal::SplitQName(name);
  for (const auto& a : Attr) {
    if (a.Local == q.Local && a.Space == q.Space) return std::string_view(a.Value);
  }
  return std::nullopt;
}

}  // namespace keel::baseutil::xmlUtil
