/*
 * Keeps a reply's headers as ordered name/value pairs and its body as one growing string; header
 * names match regardless of case.
 */
#include "common/webServer/http.h"

#include <strings.h>

namespace keel::common::webServer {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  // The size check comes first: strncasecmp compares only a.size() bytes, so "Host" would
  // otherwise match "Hostname".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers_) {
    if (sameName(n, name)) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void ResponseWriter::Write(std::string_view data) {
  written_ = true;
  body_.append(data);
}

std::optional<std::string_view> ResponseWriter::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace keel::common::webServer
