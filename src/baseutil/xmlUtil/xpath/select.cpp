// Selection of nodes by an XPath expression.
#include "baseutil/xmlUtil/xpath/select.h"

#include <string>
#include <utility>

#include "baseutil/xmlUtil/xpath/internal/build/build.h"
#include "baseutil/xmlUtil/xpath/internal/query/query.h"

namespace keel::baseutil::xmlUtil::xpath {

namespace internal {

// The iterator passed through the whole operator tree: its Current is the
// caller's navigator, moved onto each result.
class SelectionState final : public query::Iterator {
 public:
  SelectionState(NodeNavigator& root, build::Compiled q) : node(&root), query(std::move(q)) {}

  NodeNavigator& Current() override { return *node; }

  bool MoveNext() {
    if (!started) {
      // Operators move the context navigator onto copies of itself (to
      // evaluate predicates); one that refuses them is replaced by a copy
      // for the whole selection, so that predicates still see their nodes.
      started = true;
      query::NavSlot probe;
      probe.place(*node);
      if (!node->MoveTo(*probe)) {
        owned = node->Copy();
        node = owned.get();
      }
    }
    NodeNavigator* n = query->Select(*this);
    if (n == nullptr) return false;
    if (!node->MoveTo(*n)) {
      owned = n->Copy();
      node = owned.get();
    }
    return true;
  }

 private:
  NodeNavigator* node;
  bool started = false;
  std::unique_ptr<NodeNavigator> owned;  // set once the caller's navigator refused a result
  build::Compiled query;
};

}  // namespace internal

NodeIterator::NodeIterator(std::unique_ptr<internal::SelectionState> state) : state_(std::move(state)) {}
NodeIterator::NodeIterator(NodeIterator&&) noexcept = default;
NodeIterator& NodeIterator::operator=(NodeIterator&&) noexcept = default;
NodeIterator::~NodeIterator() = default;

NodeNavigator& NodeIterator::Current() { return state_->Current(); }

bool NodeIterator::MoveNext() { return state_->MoveNext(); }

NodeIterator Select(NodeNavigator& root, std::string_view expr) {
  auto built = internal::build::Build(expr);
  if (!built) throw XPathError(built.error().Message);
  return NodeIterator(std::make_unique<internal::SelectionState>(root, std::move(*built)));
}

}  // namespace keel::baseutil::xmlUtil::xpath
