// Compiler from the syntax tree of an expression to its operator tree.
#pragma once

#include <memory>
#include <string_view>

#include "baseutil/typeUtil/error.h"
#include "baseutil/xmlUtil/xpath/internal/query/query.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {

/// Most syntax-tree nodes one build dispatches.
inline constexpr int kMaxDispatched = 1024;

/// Parses and compiles `expr` into a fresh operator tree. Syntax errors are
/// thrown (XPathError); compile errors (unknown axis or function, a missing
/// argument, a too large expression) are returned.
keel::Expected<std::unique_ptr<query::Query>> Build(std::string_view expr);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
