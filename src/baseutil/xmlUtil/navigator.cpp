// The XPath navigator over a loaded node tree.
#include "baseutil/xmlUtil/xmlUtil.h"

#include <stdexcept>

#include "baseutil/xmlUtil/internal/messages.h"
#include "baseutil/xmlUtil/internal/xmlNodeNavigator.h"

namespace keel::baseutil::xmlUtil {

namespace internal {

// The copy starts at the same node and attribute under the same root but moves on its own; both
// point into the same tree, which neither owns.
std::unique_ptr<xpath::NodeNavigator> xmlNodeNavigator::Copy() const {
  return std::make_unique<xmlNodeNavigator>(root_, curr_, attr_);
}

// An attr_ of -1 means the navigator stands on the node itself; any other value indexes
// curr_->Attr, so on a declaration this gives a pseudo-attribute's name.
std::string_view xmlNodeNavigator::LocalName() const {
  if (attr_ != -1) return curr_->Attr[static_cast<std::size_t>(attr_)].Local;
  return curr_->NodeName;
}

bool xmlNodeNavigator::MoveTo(const xpath::NodeNavigator& other) {
  const auto* o = From(other);
  // Navigators with a different root are refused even when they walk the same tree, and on refusal
  // the position stays unchanged.
  if (o == nullptr || o->root_ != root_) return false;
  curr_ = o->curr_;
  attr_ = o->attr_;
  return true;
}

bool xmlNodeNavigator::IsSamePosition(const xpath::NodeNavigator& other) const {
  const auto* o = From(other);
  // Roots are not compared, so two navigators from different tops that stand on the same node and
  // attribute count as the same position.
  return o != nullptr && o->curr_ == curr_ && o->attr_ == attr_;
}

bool xmlNodeNavigator::MoveToChild() {
  if (attr_ != -1 || curr_->FirstChild == nullptr) return false;
  curr_ = curr_->FirstChild;
  return true;
}

bool xmlNodeNavigator::MoveToFirst() {
  // Returns false when the node already has no previous sibling, although it is then already
  // first.
  if (attr_ != -1 || curr_->PrevSibling == nullptr) return false;
  while (curr_->PrevSibling != nullptr) curr_ = curr_->PrevSibling;
  return true;
}

bool xmlNodeNavigator::MoveToNext() {
  if (attr_ != -1 || curr_->NextSibling == nullptr) return false;
  curr_ = curr_->NextSibling;
  return true;
}

bool xmlNodeNavigator::MoveToNextAttribute() {
  // From -1 the first call tries index 0, so a node with no attributes fails at once; with 3
  // attributes the index stops at 2 and never wraps.
  if (attr_ + 1 >= static_cast<std::ptrdiff_t>(curr_->Attr.size())) return false;
  ++attr_;
  return true;
}

bool xmlNodeNavigator::MoveToParent() {
  // Leaving an attribute returns to the node that carries it, not to that node's parent.
  if (attr_ != -1) {
    attr_ = -1;
    return true;
  }
  if (curr_->Parent == nullptr) return false;
  curr_ = curr_->Parent;
  return true;
}

bool xmlNodeNavigator::MoveToPrevious() {
  if (attr_ != -1 || curr_->PrevSibling == nullptr) return false;
  curr_ = curr_->PrevSibling;
  return true;
}

void xmlNodeNavigator::MoveToRoot() {
  // root_ is the top the navigator was created with, which need not be the document node.
  curr_ = root_;
  attr_ = -1;
}

xpath::NodeType xmlNodeNavigator::NodeType() const {
  switch (curr_->Type) {
    case DocumentNode:
    case DeclarationNode: return xpath::NavRoot;
    // An attribute of the declaration is still reported as NavRoot; only an element's attributes
    // give NavAttribute.
    case ElementNode: return attr_ != -1 ? xpath::NavAttribute : xpath::NavElement;
    case TextNode: return xpath::NavText;
    case CommentNode: return xpath::NavComment;
  }
  // Reached only for a Type with no enumerator; the message ends with the decimal value, such as
  // 9.
  throw std::logic_error(std::string(messages::kUnknownNodeType) + std::to_string(static_cast<unsigned>(curr_->Type)));
}

// Returns the resolved namespace name, not the written prefix, and the element's value also while
// standing on one of its attributes.
std::string_view xmlNodeNavigator::Prefix() const { return curr_->Namespace; }

std::string xmlNodeNavigator::Value() const {
  switch (curr_->Type) {
    case ElementNode:
      if (attr_ != -1) return curr_->Attr[static_cast<std::size_t>(attr_)].Value;
      return curr_->InnerText();
    case TextNode:
    case CommentNode: return curr_->NodeName;
    // The document and the declaration give an empty value, even while standing on a declaration
    // pseudo-attribute.
    default: return {};
  }
}

}  // namespace internal

std::unique_ptr<xpath::NodeNavigator> CreateXPathNavigator(const Node* top) {
  // The root and the current node are both top, and -1 places the navigator on the node rather
  // than on an attribute.
  return std::make_unique<internal::xmlNodeNavigator>(top, top, -1);
}

}  // namespace keel::baseutil::xmlUtil
