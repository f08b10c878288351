// XML document model: the node tree, its loaders, the XPath navigator over it
// and first-match selection.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/typeUtil/error.h"
#include "baseutil/xmlUtil/xpath/navigator.h"

namespace keel::baseutil::xmlUtil {

/// The kind of a node of a loaded tree.
enum NodeType : unsigned {
  DocumentNode = 0,     // the document itself, root of every tree
  DeclarationNode = 1,  // the XML declaration
  ElementNode = 2,
  TextNode = 3,  // character data, also the content of CDATA sections
  CommentNode = 4,
};

/// An attribute of an element, or a pseudo-attribute of the declaration.
/// `Space` is the namespace name the tokenizer resolved (empty when none).
struct Attr {
  std::string Space;
  std::string Local;
  std::string Value;

  bool operator==(const Attr&) const = default;
};

/// A node of a loaded tree. The document node owns the whole tree; the links
/// point into it and stay valid while a handle to the document is held. A
/// loaded tree is never changed, so it can be read from several threads.
struct Node {
  const Node* Parent = nullptr;
  const Node* FirstChild = nullptr;
  const Node* LastChild = nullptr;
  const Node* PrevSibling = nullptr;
  const Node* NextSibling = nullptr;
  NodeType Type = DocumentNode;
  /// Elements: the local name; text and comment nodes: their text; empty for
  /// the document and the declaration.
  std::string NodeName;
  /// Elements: the resolved namespace name; empty for the other kinds.
  std::string Namespace;
  /// Elements: their attributes in document order; the declaration: its
  /// pseudo-attributes.
  std::vector<xmlUtil::Attr> Attr;
  /// The loader's depth when the node was made: 0 for the document node and
  /// nodes before the declaration, 1 for the declaration and the top-level
  /// nodes after it, one more than the parent's for every other node.
  int level = 0;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  /// Text and comment nodes: their own text. Any other node: the text of
  /// all its descendants in document order, comments left out.
  std::string InnerText() const;

  /// The value of the first attribute named `name`, or nothing. A name with
  /// a colon after its first character is matched as namespace part and
  /// local name; any other name as a local name with no namespace part.
  std::optional<std::string_view> SelectAttr(std::string_view name) const;

  /// The first node that the XPath expression `name` selects from this node
  /// (FindOne), or null. Throws xpath::XPathError if `name` is not a valid
  /// expression.
  const Node* SelectElement(std::string_view name) const;
};

/// A loaded document: a handle to its document node that keeps the tree
/// alive.
using Document = std::shared_ptr<const Node>;

/// Reads the whole file and loads it with LoadFromByte. A file that cannot
/// be opened or read gives the file system's error.
Expected<Document> LoadFromFile(const std::string& filePath);

/// LoadFromString of the bytes taken as text.
Expected<Document> LoadFromByte(std::span<const std::uint8_t> data);

/// Removes every run of blanks, tabs, line feeds and carriage returns that
/// stands directly before a "<", then loads the result.
Expected<Document> LoadFromString(std::string_view doc);

/// Builds the tree from the XML text read from `r` (UTF-8 only). Errors: the
/// tokenizer's (with line and column), "xml: document is invalid" for a
/// processing instruction other than the leading XML declaration, a read
/// error of the stream. No tree is returned on any error.
Expected<Document> LoadFromReader(std::istream& r);

/// A navigator whose root and current node are `top`. The navigator does not
/// own the tree: keep the document alive while it is used.
std::unique_ptr<xpath::NodeNavigator> CreateXPathNavigator(const Node* top);

/// The first position that `expr` selects from `top`: its node, or null
/// when nothing is selected. For an attribute, the element that carries it.
/// Throws xpath::XPathError if `expr` is not a valid expression.
const Node* FindOne(const Node* top, std::string_view expr);

}  // namespace keel::baseutil::xmlUtil
