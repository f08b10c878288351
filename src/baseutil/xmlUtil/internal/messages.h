// The texts of the XML document module.
#pragma once

#include <string_view>

namespace keel::baseutil::xmlUtil::internal::messages {

// A processing instruction other than the leading XML declaration.
inline constexpr std::string_view kDocumentInvalid = "xml: document is invalid";
// Tokenizer errors: line, column (from 1), what is wrong.
inline constexpr std::string_view kSyntaxError = "XML syntax error on line %d, column %d: %s";
inline constexpr std::string_view kUndefinedEntity = "undefined entity &%s;";
inline constexpr std::string_view kUnsupportedEncoding =
    "unsupported document encoding \"%s\" (only UTF-8 documents are read)";
// File and stream errors: path, the system's reason.
inline constexpr std::string_view kOpenError = "open %s: %s";
inline constexpr std::string_view kReadError = "read %s: %s";
inline constexpr std::string_view kNotRegularFile = "not a regular file";  // a FIFO, device or socket
inline constexpr std::string_view kStreamReadError = "xml: error reading the input";
// A node type the loader never makes, followed by its number.
inline constexpr std::string_view kUnknownNodeType = "unknown XML node type: ";

}  // namespace keel::baseutil::xmlUtil::internal::messages
