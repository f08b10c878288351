// The cursor interface through which the XPath engine walks a tree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace keel::baseutil::xmlUtil::xpath {

/// The kind of position a navigator stands on.
enum NodeType : int {
  NavRoot = 0,
  NavElement = 1,
  NavAttribute = 2,
  NavText = 3,
  NavComment = 4,
};

/// A cursor on one node of a tree, or on one attribute of an element. Move
/// operations return whether the navigator moved; a failed move leaves it
/// where it was. Navigators share the tree and never change it.
class NodeNavigator {
 public:
  virtual ~NodeNavigator() = default;

  /// A new, independent navigator at the same position.
  virtual std::unique_ptr<NodeNavigator> Copy() const = 0;
  /// The local name of the element or attribute; for text and comment nodes
  /// their text; empty for the root.
  virtual std::string_view LocalName() const = 0;
  /// Takes `other`'s position when it walks the same tree with the same
  /// root; otherwise returns false and does not move.
  virtual bool MoveTo(const NodeNavigator& other) = 0;
  virtual bool MoveToChild() = 0;
  virtual bool MoveToFirst() = 0;
  virtual bool MoveToNext() = 0;
  virtual bool MoveToNextAttribute() = 0;
  virtual bool MoveToParent() = 0;
  virtual bool MoveToPrevious() = 0;
  virtual void MoveToRoot() = 0;
  virtual xpath::NodeType NodeType() const = 0;
  /// The namespace of the element (also while on one of its attributes).
  virtual std::string_view Prefix() const = 0;
  /// The string value of the position.
  virtual std::string Value() const = 0;

  /// Whether `other` stands on the very same position (node and attribute)
  /// of the same tree. The engine uses it to reuse work done for a node it
  /// has seen before; a navigator that cannot tell answers false, which
  /// only costs that reuse.
  virtual bool IsSamePosition(const NodeNavigator& other) const {
    (void)other;
    return false;
  }

  /// Like Copy, but builds the copy in the `size` bytes at `buffer` (aligned
  /// for any object) and returns it, or returns null when it does not fit or
  /// the navigator cannot do it. The caller ends the copy's life with its
  /// destructor, not with delete.
  virtual NodeNavigator* CopyInto(void* buffer, std::size_t size) const {
    (void)buffer;
    (void)size;
    return nullptr;
  }

 protected:
  NodeNavigator() = default;
  /// `family` identifies the implementation (one address per class), so
  /// that MoveTo and IsSamePosition can recognise their own kind without a
  /// dynamic_cast.
  explicit NodeNavigator(const void* family) : family_(family) {}
  NodeNavigator(const NodeNavigator&) = default;
  NodeNavigator& operator=(const NodeNavigator&) = default;

 public:
  const void* Family() const { return family_; }

 private:
  const void* family_ = nullptr;
};

}  // namespace keel::baseutil::xmlUtil::xpath
