// The evaluation context handed through an operator tree.
#pragma once

#include "baseutil/xmlUtil/xpath/navigator.h"

namespace keel::baseutil::xmlUtil::xpath::internal::query {

/// Gives the navigator standing on the evaluation context node: the
/// selection's own navigator, or inside a predicate the filter's candidate.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual NodeNavigator& Current() = 0;
};

}  // namespace keel::baseutil::xmlUtil::xpath::internal::query
