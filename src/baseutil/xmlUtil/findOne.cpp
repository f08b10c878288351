// First-match selection over a loaded tree.
#include "baseutil/xmlUtil/xmlUtil.h"

#include "baseutil/xmlUtil/internal/xmlNodeNavigator.h"
#include "baseutil/xmlUtil/xpath/select.h"

namespace keel::baseutil::xmlUtil {

const Node* FindOne(const Node* top, std::string_view expr) {
  internal::xmlNodeNavigator nav(top, top, -1);
  xpath::NodeIterator it = xpath::Select(nav, expr);
  if (!it.MoveNext()) return nullptr;
  // The current navigator is ours or a copy of one of ours; on an attribute
  // it still stands on the element that carries it.
  const auto* at = internal::xmlNodeNavigator::From(it.Current());
  return at != nullptr ? at->Current() : nullptr;
}

const Node* Node::SelectElement(std::string_view name) const { return FindOne(this, name); }

}  // namespace keel::baseutil::xmlUtil
