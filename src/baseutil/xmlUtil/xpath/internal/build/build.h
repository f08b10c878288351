// Compiler from the syntax tree of an expression to its operator tree.
#pragma once

#include <memory>
#include <string_view>

#include "baseutil/typeUtil/error.h"
#include "baseutil/xmlUtil/xpath/internal/query/query.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {

/// Most syntax-tree nodes one build dispatches.
inline constexpr int kMaxDispatched = 1024;

/// A compiled expression: its operator tree and the arena that holds the
/// operators and their names (the tree is dropped before the arena).
class Compiled {
 public:
  Compiled() = default;
  Compiled(Compiled&&) noexcept = default;
  Compiled& operator=(Compiled&&) = delete;

  query::Query* get() const { return root_.get(); }
  query::Query* operator->() const { return root_.get(); }
  query::Query& operator*() const { return *root_; }
  explicit operator bool() const { return root_ != nullptr; }

 private:
  friend keel::Expected<Compiled> Build(std::string_view expr);
  Arena arena_;
  query::QueryPtr root_;
};

/// Parses and compiles `expr` into a fresh operator tree. Syntax errors are
/// thrown (XPathError); compile errors (unknown axis or function, a missing
/// argument, a too large expression) are returned.
keel::Expected<Compiled> Build(std::string_view expr);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
