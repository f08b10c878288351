// Selection of nodes by an XPath expression: Select and its NodeIterator.
#pragma once

#include <memory>
#include <string_view>

#include "baseutil/xmlUtil/xpath/internal/error.h"
#include "baseutil/xmlUtil/xpath/navigator.h"

namespace keel::baseutil::xmlUtil::xpath {

namespace internal {
class SelectionState;
}  // namespace internal

/// The nodes selected by one expression, pulled one at a time. Nothing is
/// evaluated before the first MoveNext.
class NodeIterator {
 public:
  explicit NodeIterator(std::unique_ptr<internal::SelectionState> state);
  NodeIterator(NodeIterator&&) noexcept;
  NodeIterator& operator=(NodeIterator&&) noexcept;
  ~NodeIterator();

  /// The navigator standing on the current result: the caller's own
  /// navigator, unless it refused to move onto a result (then a copy).
  NodeNavigator& Current();
  /// Moves to the next selected node; false when there is none. Throws
  /// XPathError when the evaluation fails (a type clash, a bad number).
  bool MoveNext();

 private:
  std::unique_ptr<internal::SelectionState> state_;
};

/// Compiles `expr` and returns the iterator over the nodes it selects from
/// the node under `root`. `root` is kept by reference (not copied) and is
/// moved onto each result, so it must outlive the iterator. Throws
/// XPathError when the expression does not parse or compile.
NodeIterator Select(NodeNavigator& root, std::string_view expr);

}  // namespace keel::baseutil::xmlUtil::xpath
