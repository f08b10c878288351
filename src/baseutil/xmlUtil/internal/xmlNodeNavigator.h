// The navigator over a loaded node tree.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "baseutil/xmlUtil/xmlUtil.h"
#include "baseutil/xmlUtil/xpath/navigator.h"

namespace keel::baseutil::xmlUtil::internal {

/// A cursor on a node of a tree made by the loader, or on one attribute of
/// an element. It holds only its three positions; the tree must outlive it.
class xmlNodeNavigator final : public xpath::NodeNavigator {
 public:
  xmlNodeNavigator(const Node* root, const Node* curr, std::ptrdiff_t attr)
      : NodeNavigator(&kFamily), root_(root), curr_(curr), attr_(attr) {}

  /// `n` as an xmlNodeNavigator, or null when it is of another kind.
  static const xmlNodeNavigator* From(const xpath::NodeNavigator& n) {
    return n.Family() == &kFamily ? static_cast<const xmlNodeNavigator*>(&n) : nullptr;
  }

  std::unique_ptr<xpath::NodeNavigator> Copy() const override;
  xpath::NodeNavigator* CopyInto(void* buffer, std::size_t size) const override {
    if (size < sizeof(xmlNodeNavigator)) return nullptr;
    return new (buffer) xmlNodeNavigator(root_, curr_, attr_);
  }
  std::string_view LocalName() const override;
  bool MoveTo(const xpath::NodeNavigator& other) override;
  bool MoveToChild() override;
  bool MoveToFirst() override;
  bool MoveToNext() override;
  bool MoveToNextAttribute() override;
  bool MoveToParent() override;
  bool MoveToPrevious() override;
  void MoveToRoot() override;
  /// Throws std::logic_error for a node type the loader never makes.
  xpath::NodeType NodeType() const override;
  std::string_view Prefix() const override;
  std::string Value() const override;
  std::string String() const { return Value(); }
  bool IsSamePosition(const xpath::NodeNavigator& other) const override;

  const Node* Root() const { return root_; }
  /// The node it stands on (the element, while on one of its attributes).
  const Node* Current() const { return curr_; }
  /// The attribute index, or -1 when on the node itself.
  std::ptrdiff_t AttrIndex() const { return attr_; }

 private:
  static constexpr char kFamily = 0;
  const Node* root_;
  const Node* curr_;
  std::ptrdiff_t attr_;
};

}  // namespace keel::baseutil::xmlUtil::internal
