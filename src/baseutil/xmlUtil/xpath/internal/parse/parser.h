// Recursive-descent parser that turns an XPath expression into a syntax
// tree.
#pragma once

#include <string_view>

#include "baseutil/xmlUtil/xpath/internal/parse/ast.h"

namespace keel::baseutil::xmlUtil::xpath::internal::parse {

/// Deepest nesting of expressions (groups, predicates, arguments, the whole
/// expression included) that the parser accepts.
inline constexpr int kMaxDepth = 200;

/// Parses one Expression from the start of `expr`; the text after it is
/// scanned for one more item and otherwise ignored. Throws XPathError on a
/// syntax error.
Tree Parse(std::string_view expr);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
