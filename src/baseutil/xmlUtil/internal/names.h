// Splitting of "space:local" names shared by the loader and attribute lookup.
#pragma once

#include <string_view>

namespace keel::baseutil::xmlUtil::internal {

struct QName {
  std::string_view Space;
  std::string_view Local;
};

/// Splits at the first colon when it is not the first character; otherwise
/// the whole name is the local name and the namespace part is empty.
inline QName SplitQName(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

}  // namespace keel::baseutil::xmlUtil::internal
