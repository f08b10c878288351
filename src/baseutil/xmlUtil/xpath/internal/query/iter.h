// The evaluation context handed through an operator tree.
#pragma once

#include <cstddef>
#include <memory>

#include "baseutil/xmlUtil/xpath/navigator.h"

namespace keel::baseutil::xmlUtil::xpath::internal::query {

/// Gives the navigator standing on the evaluation context node: the
/// selection's own navigator, or inside a predicate the filter's candidate.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual NodeNavigator& Current() = 0;
};

/// A navigator an operator keeps for itself: repositioned with MoveTo when
/// it can be, otherwise replaced by a copy, built inside the slot when the
/// navigator fits (no heap allocation for the document's own navigator).
class NavSlot {
 public:
  NavSlot() = default;
  NavSlot(const NavSlot&) = delete;
  NavSlot& operator=(const NavSlot&) = delete;
  ~NavSlot() { reset(); }

  /// Puts the slot's navigator on the position of `at`.
  void place(const NodeNavigator& at) {
    if (nav_ != nullptr && nav_->MoveTo(at)) return;
    reset();
    nav_ = at.CopyInto(buffer_, sizeof buffer_);
    if (nav_ != nullptr) {
      inline_ = true;
    } else {
      nav_ = at.Copy().release();
      inline_ = false;
    }
  }
  void reset() {
    if (nav_ == nullptr) return;
    if (inline_) {
      nav_->~NodeNavigator();
    } else {
      delete nav_;
    }
    nav_ = nullptr;
  }
  explicit operator bool() const { return nav_ != nullptr; }
  NodeNavigator* get() const { return nav_; }
  NodeNavigator* operator->() const { return nav_; }
  NodeNavigator& operator*() const { return *nav_; }

 private:
  alignas(std::max_align_t) unsigned char buffer_[48];
  NodeNavigator* nav_ = nullptr;
  bool inline_ = false;
};

}  // namespace keel::baseutil::xmlUtil::xpath::internal::query
