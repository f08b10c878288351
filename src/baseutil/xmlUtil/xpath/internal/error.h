// The exception that the XPath engine raises for a bad expression or a type
// clash during evaluation.
#pragma once

#include <stdexcept>

namespace keel::baseutil::xmlUtil::xpath {

/// Raised by the scanner, the parser, the compiler and the evaluation; its
/// message is the text shown to the caller.
class XPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace keel::baseutil::xmlUtil::xpath
